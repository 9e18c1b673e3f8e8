// The suffix sorter on two inputs cut from the data: the result must be a
// permutation of the positions with each suffix smaller than the next
// (symbols byte + 1, 0 for the separator, a proper prefix first). The first
// byte picks the cut; the second, when below 0x40, folds the bytes onto a
// small alphabet, where runs, repeats and recursion are common; from 0x40
// to 0x5f, the second input is the first again with a few bytes changed
// (old and new values nearly alike, as the diff sorts them).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shunt/negotiation/induced_suffix_sort.h"

namespace {

void* Allocate(std::size_t size) { return std::malloc(size); }
void Deallocate(void* pointer, std::size_t) { std::free(pointer); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  std::vector<std::uint8_t> text(data + 2, data + size);
  if (data[1] < 0x40) {
    const int alphabet = 1 + data[1] % 4;
    for (auto& v : text) v = static_cast<std::uint8_t>(v % alphabet);
  }
  if (data[1] >= 0x40 && data[1] < 0x60) {
    const std::size_t first = text.size();
    for (std::size_t i = 0; i < first; ++i) {
      const std::uint8_t c = text[i];
      text.push_back(c % 29 == data[1] % 29 ? static_cast<std::uint8_t>(c + 1) : c);
    }
  }
  const std::size_t a = text.empty() ? 0
                        : (data[1] >= 0x40 && data[1] < 0x60) ? text.size() / 2
                                                              : data[0] % (text.size() + 1);
  const std::size_t b = text.size() - a;
  std::vector<std::int32_t> sa(text.size() + 1, -1);
  if (quendalith::diff::divsufsort(text.data(), a, text.data() + a, b, sa.data(), &Allocate,
                                   &Deallocate) != 0) {
    std::abort();
  }
  std::vector<int> symbols;
  for (std::size_t i = 0; i < a; ++i) symbols.push_back(text[i] + 1);
  symbols.push_back(0);
  for (std::size_t i = a; i < text.size(); ++i) symbols.push_back(text[i] + 1);
  const auto n = static_cast<std::int32_t>(symbols.size());
  std::vector<bool> seen(symbols.size());
  for (std::int32_t p : sa) {
    if (p < 0 || p >= n || seen[static_cast<std::size_t>(p)]) std::abort();
    seen[static_cast<std::size_t>(p)] = true;
  }
  for (std::size_t i = 1; i < sa.size(); ++i) {
    if (!std::lexicographical_compare(symbols.begin() + sa[i - 1], symbols.end(),
                                      symbols.begin() + sa[i], symbols.end())) {
      std::abort();
    }
  }
  return 0;
}
