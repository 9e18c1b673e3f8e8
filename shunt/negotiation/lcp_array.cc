#include "shunt/negotiation/lcp_array.h"

#include <algorithm>

namespace quendalith::diff {

void BuildPermutedLcpArray(const std::uint8_t* old, std::uint32_t n, const std::uint8_t* neu,
                           std::uint32_t m, const std::uint32_t* sa, std::uint32_t* plcp) {
  const std::uint32_t total = n + m + 1;
  constexpr std::uint32_t kFirst = UINT32_MAX;
  // Predecessor in suffix order of each position, overwritten in place by
  // the LCP with it (entry p is read just before it is written).
  std::uint32_t* const phi = plcp;
  phi[sa[0]] = kFirst;
  // Scattered writes: ask for each line well before it is written.
  constexpr std::uint32_t kAhead = 32;
  for (std::uint32_t k = 1; k < total; ++k) {
    if (k + kAhead < total) __builtin_prefetch(&phi[sa[k + kAhead]], 1);
    phi[sa[k]] = sa[k - 1];
  }
  // Where the bytes of a suffix start and how many there are before the
  // separator or the end. Chosen without a branch: whether the suffix
  // before a position is old or new comes in no pattern.
  const std::uintptr_t old_base = reinterpret_cast<std::uintptr_t>(old);
  const std::uintptr_t new_base = reinterpret_cast<std::uintptr_t>(neu) - (n + 1);
  auto bytes = [&](std::uint32_t p) {
    const std::uintptr_t in_old = 0 - static_cast<std::uintptr_t>(p < n);
    return reinterpret_cast<const std::uint8_t*>((((old_base ^ new_base) & in_old) ^ new_base) +
                                                 p);
  };
  auto room = [&](std::uint32_t p) {
    const std::uint32_t in_old = 0 - static_cast<std::uint32_t>(p < n);
    return (((n ^ total) & in_old) ^ total) - p;
  };
  std::uint32_t h = 0;
  for (std::uint32_t p = 0; p < total; ++p) {
    const std::uint32_t prev = phi[p];
    if (prev == kFirst || p == n || prev == n) {
      phi[p] = 0;
      h = 0;
      continue;
    }
    const std::uint32_t limit = std::min(room(p), room(prev));
    const std::uint8_t* a = bytes(p);
    const std::uint8_t* b = bytes(prev);
    while (h < limit && a[h] == b[h]) ++h;
    phi[p] = h;
    if (h > 0) --h;
  }
}

}  // namespace quendalith::diff
