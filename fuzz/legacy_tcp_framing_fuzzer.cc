// The legacy TCP transport's LEB128 length prefixes over an arbitrary byte
// stream: a complete prefix never claims more bytes than it read, its value
// re-encodes to the same bytes when they were the shortest form, and a
// too-large verdict only ever comes from a fifth byte above 0x0F.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "shunt/legacy/leb128.h"

using namespace quendalith::shunt::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    const Leb128Prefix prefix = DecodeLeb128(rest);
    if (prefix.state == Leb128Prefix::State::kIncomplete) {
      if (rest.size() >= kMaxLeb128Size) std::abort();
      break;
    }
    if (prefix.state == Leb128Prefix::State::kTooLarge) {
      if (rest.size() < kMaxLeb128Size || rest[kMaxLeb128Size - 1] <= 0x0F) std::abort();
      break;
    }
    if (prefix.size == 0 || prefix.size > kMaxLeb128Size || prefix.size > rest.size()) std::abort();
    std::uint8_t again[kMaxLeb128Size];
    const std::size_t length = EncodeLeb128(prefix.value, again);
    const bool shortest = prefix.size == 1 || rest[prefix.size - 1] != 0;
    if (shortest && (length != prefix.size || std::memcmp(again, rest.data(), length) != 0)) {
      std::abort();
    }
    // Skip the payload as the receiver would.
    const std::size_t whole = prefix.size + prefix.value;
    if (whole > rest.size() || whole < prefix.size) break;
    rest = rest.subspan(whole);
  }
  return 0;
}
