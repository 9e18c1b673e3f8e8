#include "foundations/mapped_blocks.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace quendalith {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = kKiB * kKiB;

// Whether the page holding `address` is mapped in this process.
bool Mapped(const void* address) {
  const auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{4095};
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(page), 4096, &resident) == 0;
}

void Fill(unsigned char* block, std::size_t size) {
  for (std::size_t at = 0; at < size; at += 4096) block[at] = static_cast<unsigned char>(at >> 12);
  block[size - 1] = 0xee;
}

// A kept block made to the next payload's length keeps its bytes (the
// pages it already faulted in) up to the shorter length, starts on a huge
// page boundary when long enough, and leaves no pages behind.
TEST(MappedBlocks, ResizeKeepsThePagesAndLeavesNothingBehind) {
  const struct {
    std::size_t from;
    std::size_t to;
  } cases[] = {
      {3 * kMiB + 5, kMiB},             // cut: stays where it is
      {6 * kMiB, 4 * kMiB + 12345},     // cut inside a huge page
      {300 * kKiB, 700 * kKiB},         // grows below a huge page
      {700 * kKiB, 5 * kMiB},           // grows past one: moves to a boundary
      {4 * kMiB, 9 * kMiB + 4096},      // grows on its boundary
      {4 * kMiB + 1, 4 * kMiB + 4095},  // same pages
  };
  for (const auto& c : cases) {
    const std::size_t live_before = mapped_blocks::LiveBytes();
    auto* block = static_cast<unsigned char*>(mapped_blocks::Map(c.from));
    ASSERT_NE(block, nullptr);
    Fill(block, c.from);
    auto* resized = static_cast<unsigned char*>(mapped_blocks::Resize(block, c.from, c.to));
    ASSERT_NE(resized, nullptr) << c.from << " -> " << c.to;
    if (c.to >= mapped_blocks::kHugePage) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(resized) % mapped_blocks::kHugePage, 0u);
    }
    const std::size_t kept = c.from < c.to ? c.from : c.to;
    for (std::size_t at = 0; at < kept; at += 4096) {
      if (at == c.from - 1) continue;  // the last byte's mark
      ASSERT_EQ(resized[at], static_cast<unsigned char>(at >> 12)) << c.from << " -> " << c.to;
    }
    if (c.to > c.from) {
      EXPECT_EQ(resized[c.from - 1], 0xee);
      EXPECT_EQ(resized[c.to - 1], 0);  // fresh pages read as zero
    }
    resized[c.to - 1] = 1;  // the whole length is writable
    if (resized != block) {
      EXPECT_FALSE(Mapped(block));
    }
    const std::size_t pages = (c.to + 4095) / 4096 * 4096;
    EXPECT_EQ(mapped_blocks::LiveBytes() - live_before, pages);
    if ((c.from + 4095) / 4096 * 4096 > pages) {
      EXPECT_FALSE(Mapped(resized + pages));  // the cut tail went back
    }
    mapped_blocks::Unmap(resized, c.to);
    EXPECT_EQ(mapped_blocks::LiveBytes(), live_before);
    EXPECT_FALSE(Mapped(resized));
  }
}

}  // namespace
}  // namespace quendalith
