// RakNet::uint24_t: the 24-bit sequence numbers of the wire (message,
// datagram, ordering and sequencing numbers), held in 32 bits; arithmetic
// wraps modulo 2^24. Plain comparisons are not wrap-aware.
#ifndef QUENDALITH_RAKNET_UINT24_H_
#define QUENDALITH_RAKNET_UINT24_H_

#include <cstdint>

namespace RakNet {

struct uint24_t {
  static constexpr std::uint32_t kMask = 0xFFFFFF;
  std::uint32_t val = 0;

  constexpr uint24_t() = default;
  constexpr uint24_t(std::uint32_t v) : val(v & kMask) {}  // NOLINT: implicit by design
  constexpr operator std::uint32_t() const { return val; }

  uint24_t& operator++() {
    val = (val + 1) & kMask;
    return *this;
  }
  uint24_t operator++(int) {
    const uint24_t before = *this;
    ++*this;
    return before;
  }
  uint24_t& operator+=(std::uint32_t n) {
    val = (val + n) & kMask;
    return *this;
  }
  friend constexpr bool operator==(uint24_t a, uint24_t b) { return a.val == b.val; }
  friend constexpr uint24_t operator+(uint24_t a, std::uint32_t b) { return uint24_t(a.val + b); }
  friend constexpr uint24_t operator-(uint24_t a, std::uint32_t b) { return uint24_t(a.val - b); }
  friend constexpr uint24_t operator+(uint24_t a, int b) {
    return uint24_t(a.val + static_cast<std::uint32_t>(b));
  }
  friend constexpr uint24_t operator-(uint24_t a, int b) {
    return uint24_t(a.val - static_cast<std::uint32_t>(b));
  }
  friend constexpr std::uint32_t Difference(uint24_t later, uint24_t earlier) {
    return (later.val - earlier.val) & kMask;
  }
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_UINT24_H_
