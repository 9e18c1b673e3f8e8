// Helpers shared by the diff tests: hex literals and byte vectors.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_TEST_SUPPORT_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_TEST_SUPPORT_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quendalith::diff::testing {

using Bytes = std::vector<std::uint8_t>;

// "61 62 ff" -> {0x61, 0x62, 0xff}.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  std::string token;
  // Goes one step past the end so that the last token, which has no space after it, is also
  // stored.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      // Empty tokens are skipped, so repeated spaces do no harm. The cast keeps the low eight
      // bits: "1ff" gives 0xff.
      if (!token.empty()) out.push_back(static_cast<std::uint8_t>(std::strtoul(token.c_str(), nullptr, 16)));
      token.clear();
    } else {
      token.push_back(text[i]);
    }
  }
  return out;
}

// Writes the form Hex reads, in lower case with single spaces: {0x61, 0xff} becomes "61 ff", and
// no bytes give an empty string.
inline std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Narrows to the 32-bit sizes the diff functions take; a length of 4 GiB or more would wrap.
inline std::uint32_t Size(const Bytes& bytes) { return static_cast<std::uint32_t>(bytes.size()); }

}  // namespace quendalith::diff::testing

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_TEST_SUPPORT_H_
