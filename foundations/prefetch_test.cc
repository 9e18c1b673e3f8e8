#include "foundations/prefetch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quendalith {
namespace {

// Eviction is only a hint: whatever range it is given, the bytes keep their
// values, including the lines at either end of an unaligned range.
TEST(EvictLines, LeavesEveryByteAsItWas) {
  std::vector<std::uint8_t> bytes(4 * kCacheLine + 7);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  const std::vector<std::uint8_t> before = bytes;
  EvictLines(bytes.data(), 0);
  EvictLines(bytes.data() + 3, 1);
  EvictLines(bytes.data() + 5, 2 * kCacheLine);
  EvictLines(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, before);
}

}  // namespace
}  // namespace quendalith
