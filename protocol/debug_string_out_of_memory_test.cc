// Message renderings for the log, written straight as text: the same text
// the JSON tree prints, and running out of memory at any allocation midway
// throws std::bad_alloc to the caller. A JSON tree dropped while that
// unwinds allocated inside its noexcept destructor, which ended the
// process. This program replaces the global operator new to refuse
// allocation N, for every N a rendering makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundations/allocator.h"
#include "protocol/gen/component_diff.pbio.h"
#include "protocol/gen/coordinates.pbio.h"
#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/to_worker.pbio.h"
#include "protocol/testing/message.h"
#include "schema_object/pbio_json.h"

namespace {

// Allocations counted while armed; number `refuse_at` is refused.
bool armed = false;
std::int64_t counted = 0;
std::int64_t refuse_at = -1;

void* Allocate(std::size_t size) {
  if (armed && ++counted == refuse_at) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* LibraryAllocate(std::size_t size, void*) {
  if (armed && ++counted == refuse_at) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void LibraryDeallocate(void* block, std::size_t, void*) { std::free(block); }

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Nested `levels` deep in field 1, below unknown field 99.
std::string Deep(int levels) {
  std::string inner = VarintField(1, 5);
  for (int i = 0; i < levels; ++i) inner = LengthField(1, inner);
  return LengthField(99, inner);
}

// A component update of entity 7, component 1000, with `state` as its data.
std::string ComponentUpdate(const std::string& state) {
  return LengthField(8, VarintField(1, 7) + VarintField(2, 1000) +
                            LengthField(3, LengthField(2, LengthField(1000, state))));
}

// One message, made before the allocations are counted: rendering parses
// nested records on first read, so each rendering gets a fresh one.
class Rendered {
 public:
  virtual ~Rendered() = default;
  virtual std::string Text() const = 0;
  virtual std::string Tree() const = 0;

 protected:
  template <typename M>
  static std::string TreeOf(const M& message) {
    Json json;
    message.ToJson(json);
    return std::string(::quendalith::pbio::lib::DumpCompactAscii(json));
  }
};

template <typename M>
class FromWire : public Rendered {
 public:
  explicit FromWire(const std::string& wire) : parsed_(wire) {}
  std::string Text() const override { return std::string(parsed_->DebugString()); }
  std::string Tree() const override { return TreeOf(*parsed_); }

 private:
  Parsed<M> parsed_;
};

class FromCoordinates : public Rendered {
 public:
  explicit FromCoordinates(double x) {
    root_->set_x(x);
    root_->set_y(0.1);
    root_->set_z(-1e300);
  }
  std::string Text() const override { return std::string(root_->DebugString()); }
  std::string Tree() const override { return TreeOf(*root_); }

 private:
  PbioRoot<common::Coordinates> root_;
};

struct Case {
  const char* name;
  std::function<std::unique_ptr<Rendered>()> make;
};

template <typename M>
Case WireCase(const char* name, std::string wire) {
  return {name, [wire] { return std::unique_ptr<Rendered>(new FromWire<M>(wire)); }};
}

Case CoordinatesCase(const char* name, double x) {
  return {name, [x] { return std::unique_ptr<Rendered>(new FromCoordinates(x)); }};
}

std::vector<Case> Cases() {
  return {
      WireCase<proto::ToWorker>("empty", ""),
      WireCase<proto::ToWorker>("component update", ComponentUpdate(LengthField(1, "x"))),
      WireCase<proto::ToWorker>("updates and unknown numbers",
                                ComponentUpdate(VarintField(2, 3) + VarintField(2, 4)) +
                                    ComponentUpdate("") + VarintField(10, 5) +
                                    VarintField(200, 1) + VarintField(3000, 2)),
      WireCase<proto::ToWorker>("non-ASCII and invalid UTF-8",
                                LengthField(99, "h\xc3\xa9llo \xff\xfe \xf0\x9f\x98\x80 \"q\"\n") +
                                    LengthField(98, std::string("\x01\x02", 2))),
      WireCase<proto::ToWorker>("nested past the depth cap", Deep(101)),
      WireCase<proto::FromWorker>("from worker, unknown nested", Deep(3) + VarintField(5, 1)),
      WireCase<proto::OpaqueComponentUpdate>(
          "malformed map entries", std::string("\x22\x00\x22\x02\x08\x03\x22\x05\x08\x04\x12\x01"
                                               "\x09\x30\x01",
                                               15)),
      CoordinatesCase("finite doubles", 2.5),
      CoordinatesCase("NaN", std::numeric_limits<double>::quiet_NaN()),
      CoordinatesCase("infinity", std::numeric_limits<double>::infinity()),
  };
}

TEST(DebugString, TextIsWhatTheTreePrints) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto message = c.make();
    EXPECT_EQ(message->Text(), message->Tree());
  }
}

// A refusal either throws or leaves out what it could not render (an
// unknown field without room to parse it); the process goes on.
TEST(DebugString, EachRefusedAllocationThrowsBadAllocAndNothingWorse) {
  ::quendalith::Allocator::SetUnderlyingAllocator({&LibraryAllocate, &LibraryDeallocate, nullptr});
  std::int64_t refusals = 0;
  std::int64_t thrown = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string whole = c.make()->Text();
    for (std::int64_t n = 1;; ++n) {
      const auto message = c.make();
      counted = 0;
      refuse_at = n;
      armed = true;
      std::string text;
      try {
        text = message->Text();
      } catch (const std::bad_alloc&) {
        ++thrown;
      }
      armed = false;
      if (counted < n) {
        // Past the last allocation: the whole text again.
        EXPECT_EQ(text, whole);
        break;
      }
      ++refusals;
      ASSERT_LT(n, 100000) << "no end to the allocations";
    }
  }
  EXPECT_GT(refusals, 100);
  EXPECT_GT(thrown, 0);
}

}  // namespace
