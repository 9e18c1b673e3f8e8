// The registry's rules, each on a registry of its own (the process registry
// is exercised by internal_metrics_test, in its own program).
#include "foundations/metric_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "foundations/internal_metrics.h"

namespace quendalith::detail {
namespace {

using Gauge = GaugeMetricDescriptor<GaugeMetricImpl<double>>;
using Counter = GaugeMetricDescriptor<GaugeMetricImpl<unsigned long>>;
using Rate = GaugeMetricDescriptor<RateMetricImpl>;

// Empty types used only for their tags: TagOf yields a different static address for each, which is
// what lets both register the same full name.
struct OwnerA {};
struct OwnerB {};

// Adding the suffix without a null check relies on Register, which stores an empty string when no
// suffix is given.
std::string FullNameAt(const MetricRegistry& r, std::size_t i) {
  const DescriptorView v = ViewOf(r.slot(i));
  return std::string(v.name) + v.suffix;
}

// Registries are large; keep them off the stack of death-test children too.
std::unique_ptr<MetricRegistry> NewRegistry() { return std::make_unique<MetricRegistry>(); }

TEST(MetricRegistry, KeepsSlotsSortedAndFreezingAssignsIdsInThatOrder) {
  auto r = NewRegistry();
  // 99 is a value the freeze cannot assign to three descriptors, so an untouched id is easy to
  // tell from a written one.
  std::uint64_t a = 99, b = 99, c = 99;
  r->Register<Gauge>(&b, "b", TagOf<OwnerA>());
  r->Register<Gauge>(&a, "a", TagOf<OwnerA>());
  r->Register<Gauge>(&c, "c", TagOf<OwnerA>());
  ASSERT_EQ(r->count(), 3u);
  EXPECT_EQ(FullNameAt(*r, 0), "a");
  EXPECT_EQ(FullNameAt(*r, 1), "b");
  EXPECT_EQ(FullNameAt(*r, 2), "c");
  EXPECT_EQ(a, 99u);  // ids are written only by the freeze
  // Constructing InternalMetrics is what freezes the registry here; the ids are then written
  // through the stored pointers, so a, b and c must still be alive.
  InternalMetrics metrics(*r);
  EXPECT_TRUE(r->frozen());
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
}

TEST(MetricRegistry, OrdersByStrcmpOfTheFullName) {
  auto r = NewRegistry();
  std::uint64_t ids[6];
  const char* names[] = {"send_rate", "send", "Send", "send_", "sen", "send_queue"};
  for (int i = 0; i < 6; ++i) r->Register<Counter>(&ids[i], names[i], TagOf<OwnerA>());
  std::vector<std::string> got;
  for (std::size_t i = 0; i < r->count(); ++i) got.push_back(FullNameAt(*r, i));
  // Upper case sorts before lower case in ASCII, a prefix sorts before its extensions, and q
  // precedes r after the underscore.
  std::vector<std::string> want = {"Send", "sen", "send", "send_", "send_queue", "send_rate"};
  EXPECT_EQ(got, want);
}

TEST(MetricRegistry, ACounterAndItsRateTwinTakeTwoSlots) {
  auto r = NewRegistry();
  std::uint64_t total, rate, other;
  r->Register<Counter>(&total, "x", TagOf<OwnerA>());
  r->Register<Rate>(&rate, "x", TagOf<OwnerA>(), "_rate");
  r->Register<Rate>(&other, "x_a", TagOf<OwnerA>());  // between "x" and "x_rate"
  ASSERT_EQ(r->count(), 3u);
  EXPECT_EQ(FullNameAt(*r, 0), "x");
  EXPECT_EQ(FullNameAt(*r, 1), "x_a");
  EXPECT_EQ(FullNameAt(*r, 2), "x_rate");
  // The variant index gives the kind: 1 is the unsigned gauge and 2 the rate.
  EXPECT_EQ(r->slot(0).index(), 1u);
  EXPECT_EQ(r->slot(2).index(), 2u);
  r->Freeze();
  EXPECT_EQ(total, 0u);
  // The twin is not simply the next id after its total: x_a took slot 1, so an id has to be read
  // from its own variable.
  EXPECT_EQ(rate, 2u);
}

TEST(MetricRegistry, SameNameForTwoOwnersIsOrderedByTagAddress) {
  auto r = NewRegistry();
  std::uint64_t ia, ib;
  r->Register<Gauge>(&ia, "shared", TagOf<OwnerA>());
  r->Register<Gauge>(&ib, "shared", TagOf<OwnerB>());
  ASSERT_EQ(r->count(), 2u);
  // Where the two tags lie in memory is not fixed by the language, so the expected order is
  // computed. std::less gives a total order even for pointers to unrelated objects.
  const bool a_first = std::less<const void*>()(TagOf<OwnerA>(), TagOf<OwnerB>());
  EXPECT_EQ(ViewOf(r->slot(0)).tag, a_first ? TagOf<OwnerA>() : TagOf<OwnerB>());
  EXPECT_EQ(ViewOf(r->slot(1)).tag, a_first ? TagOf<OwnerB>() : TagOf<OwnerA>());
}

TEST(MetricRegistry, AcceptsAFullNameOf128Characters) {
  auto r = NewRegistry();
  static const std::string name(120, 'n');
  std::uint64_t id;
  r->Register<Rate>(&id, name.c_str(), TagOf<OwnerA>(), "_suffix");  // 127
  // Exactly kMaxFullName, which the name buffer holds with one more byte for the terminator. The
  // string is static because the slot keeps only the pointer.
  static const std::string exact(128, 'm');
  r->Register<Gauge>(&id, exact.c_str(), TagOf<OwnerA>());
  EXPECT_EQ(r->count(), 2u);
}

TEST(MetricRegistry, RegistrationAllocatesNothing) {
  testing_support::CountingAllocator counter;
  auto r = NewRegistry();
  std::uint64_t ids[40];
  static const double bounds[] = {1, 10, 100};
  for (int i = 0; i < 40; ++i) {
    static std::string names[40];
    // 7919 leaves 39 when divided by 40, so the numbers run 0, 39, 38 and down to 1: all 40 names
    // differ, and most insertions have to shift slots. The fixed array keeps each string in place
    // while the slots point into it.
    names[i] = "metric_" + std::to_string((i * 7919) % 40);
    r->Register<HistogramMetricDescriptor<double>>(&ids[i], names[i].c_str(), bounds,
                                                   TagOf<OwnerA>());
  }
  r->Freeze();
  EXPECT_EQ(counter.allocations(), 0);
}

using MetricRegistryDeathTest = ::testing::Test;

// Each case is a captureless lambda, so it converts to a plain function pointer, and it builds its
// own registry. Steps before the last must obey the rules, since any earlier abort would also
// count as the expected death.
TEST_F(MetricRegistryDeathTest, AbortsOnEveryBrokenRule) {
  struct Case {
    const char* what;
    void (*run)();
  } cases[] = {
      {"same name and tag twice",
       [] {
         auto r = NewRegistry();
         std::uint64_t id;
         r->Register<Gauge>(&id, "dup", TagOf<OwnerA>());
         r->Register<Counter>(&id, "dup", TagOf<OwnerA>());  // kind does not matter
       }},
      {"same full name through a suffix",
       [] {
         auto r = NewRegistry();
         std::uint64_t id;
         r->Register<Counter>(&id, "x_rate", TagOf<OwnerA>());
         // x followed by _rate equals the name already registered, and the comparison sees only
         // the joined text and the tag.
         r->Register<Rate>(&id, "x", TagOf<OwnerA>(), "_rate");
       }},
      {"registration after the freeze",
       [] {
         auto r = NewRegistry();
         std::uint64_t id;
         r->Register<Gauge>(&id, "a", TagOf<OwnerA>());
         // Built only for its side effect: the constructor freezes the registry, so the next
         // registration aborts.
         InternalMetrics freeze(*r);
         r->Register<Gauge>(&id, "b", TagOf<OwnerA>());
       }},
      {"full name of 129 characters",
       [] {
         auto r = NewRegistry();
         static const std::string name(129, 'n');
         std::uint64_t id;
         r->Register<Gauge>(&id, "a", TagOf<OwnerA>());
         r->Register<Gauge>(&id, name.c_str(), TagOf<OwnerA>());
       }},
      {"129 characters through a suffix, into an empty table",
       [] {
         auto r = NewRegistry();
         static const std::string name(124, 'n');
         std::uint64_t id;
         // 124 characters and the 5 of the suffix make 129. With no slots to compare against, only
         // the explicit length check in Insert can catch this.
         r->Register<Rate>(&id, name.c_str(), TagOf<OwnerA>(), "_rate");
       }},
      {"the 257th registration",
       [] {
         auto r = NewRegistry();
         static std::string names[257];
         std::uint64_t id;
         // The first 256 distinct names fill the table; the last aborts on the capacity check,
         // before its name is looked at.
         for (int i = 0; i < 257; ++i) {
           names[i] = "m" + std::to_string(i);
           r->Register<Gauge>(&id, names[i].c_str(), TagOf<OwnerA>());
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT_DEATH runs the case in a child process, so the abort does not end this one. The
    // pattern is empty because std::abort is called without a message; the trace tells which case
    // failed.
    EXPECT_DEATH(c.run(), "");
  }
}

TEST(MetricRegistry, The256thRegistrationSucceeds) {
  auto r = NewRegistry();
  static std::string names[256];
  std::uint64_t ids[256];
  for (int i = 0; i < 256; ++i) {
    // Names are registered from m255 down to m0, yet the result is in strcmp order, not numeric
    // order: m10 comes before m9.
    names[i] = "m" + std::to_string(255 - i);
    r->Register<Gauge>(&ids[i], names[i].c_str(), TagOf<OwnerA>());
  }
  EXPECT_EQ(r->count(), 256u);
  for (std::size_t i = 1; i < 256; ++i) {
    // Comparing names alone is enough because every suffix here is empty, and the strict
    // comparison also rules out duplicates.
    EXPECT_LT(std::strcmp(ViewOf(r->slot(i - 1)).name, ViewOf(r->slot(i)).name), 0);
  }
}

}  // namespace
}  // namespace quendalith::detail
