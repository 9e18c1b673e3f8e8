// Permuted LCP array of the suffix array of old + separator + new: entry p
// holds the length of the common prefix of the suffix at position p and the
// one just before it in suffix order (0 for the first). The LCP array proper
// is plcp[sa[k]]; callers that walk the suffix array read it that way
// instead of building it. The separator is unique, so no common prefix runs
// across it.
//
// The suffixes are visited in text order, each compared with its
// predecessor in suffix order, so the text is read nearly sequentially and
// each comparison starts from the previous length minus one (linear time).
#ifndef QUENDALITH_SHUNT_NEGOTIATION_LCP_ARRAY_H_
#define QUENDALITH_SHUNT_NEGOTIATION_LCP_ARRAY_H_

#include <cstdint>

namespace quendalith::diff {

// `sa` holds the n + m + 1 sorted positions of old[0, n) + separator +
// new[0, m) (the separator's position is n); `plcp` receives as many
// entries.
void BuildPermutedLcpArray(const std::uint8_t* old, std::uint32_t n, const std::uint8_t* neu,
                           std::uint32_t m, const std::uint32_t* sa, std::uint32_t* plcp);

}  // namespace quendalith::diff

#endif  // QUENDALITH_SHUNT_NEGOTIATION_LCP_ARRAY_H_
