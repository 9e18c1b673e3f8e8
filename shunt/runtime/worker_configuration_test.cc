// The worker configuration as the runtime hands it out.
#include "shunt/negotiation/worker_configuration.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quendalith::shunt {
namespace {

// Checks that moving a configuration, by construction and then by assignment, carries every value
// over and leaves texts and containers empty, and that flag keys hash to fixed values.
TEST(WorkerConfiguration, MoveEmptiesTextsAndKeepsTheEntityId) {
  WorkerConfiguration a;
  a.worker_entity_id = 42;
  a.worker_id = "worker-1";
  a.worker_layers = {"physics", "ai"};
  a.worker_flags.emplace("mode", "fast");
  // Taken before the first move, since that empties the source; both move targets are compared
  // with it.
  WorkerConfiguration copy = a;
  WorkerConfiguration b = std::move(a);
  EXPECT_EQ(b, copy);
  // The moved-from object is read on purpose: moving an integer only copies it, so 42 stays
  // behind.
  EXPECT_EQ(a.worker_entity_id, 42);
  EXPECT_TRUE(a.worker_id.empty());
  EXPECT_TRUE(a.worker_layers.empty());
  EXPECT_TRUE(a.worker_flags.empty());
  WorkerConfiguration c;
  c = std::move(b);
  EXPECT_EQ(c, copy);
  EXPECT_EQ(b.worker_entity_id, 42);
  EXPECT_TRUE(b.worker_flags.empty());
  EXPECT_EQ(c.worker_flags.find(std::string_view("mode"))->second, "fast");
}

TEST(WorkerConfiguration, FlagsHashWithTheLibraryStringHash) {
  // h ^= (h << 6) + (h >> 2) + 0x9e3779b9 + c, bytes taken as signed.
  struct Case {
    std::string_view text;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0x9e3779b9u + 'a'},
      {"ab", [] {
         // From h = 0 the shifts add nothing, so "a" gives 0x9e3779b9 + 97 = 0x9e377a1a, the start
         // for 'b'; 64 bits keep what the left shift pushes past bit 31.
         std::uint64_t h = 0x9e3779b9u + 'a';
         h ^= (h << 6) + (h >> 2) + 0x9e3779b9u + 'b';
         return h;
       }()},
      {"\xff", 0x9e3779b9u - 1},  // a byte above 127 counts as negative
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qsl::HashString(c.text), c.hash) << c.text;
    EXPECT_EQ(WorkerFlagMap::hasher{}(c.text), static_cast<std::size_t>(c.hash));
  }
}

}  // namespace
}  // namespace quendalith::shunt
