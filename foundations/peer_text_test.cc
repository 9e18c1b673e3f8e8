/*
 * Pins down the cleaning of peer text: what becomes U+FFFD, where a long text is cut, and that
 * appending leaves earlier output alone. Expected strings count bytes, not characters, so each
 * replacement takes three bytes of the bound.
 */
#include "foundations/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quendalith {
namespace {

std::string Clean(std::string_view text, std::size_t max = kMaxPeerTextBytes) {
  const qsl::string out = CleanPeerText(text, max);
  return std::string(out.data(), out.size());
}

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(PeerText, ReplacesControlCharactersAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An ill-formed sequence advances one byte at a time: C0 AF decodes to 0x2F, below the two-byte
  // minimum, and the AF left over is no lead byte, so two replacements result. C2 85 is well
  // formed and becomes one.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"line\nnext\r", "line" + kR + "next" + kR},
      {"\x1b[31mred\x1b[0m", kR + "[31mred" + kR + "[0m"},
      {"tab\there", "tab" + kR + "here"},
      {std::string("nul\0x", 5), "nul" + kR + "x"},
      {"del\x7f", "del" + kR},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"c1 \xC2\x85|\xC2\x9B", "c1 " + kR + "|" + kR},                // NEL, CSI
      {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls " + kR + " ps " + kR},  // U+2028/9
      {"\xC0\xAF", kR + kR},                                          // overlong '/'
      {"\xED\xA0\x80", kR + kR + kR},                                 // surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},                        // above U+10FFFF
      {"cut \xE2\x82", "cut " + kR + kR},                             // cut-off sequence
      {"\xFF\xFE", kR + kR},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

TEST(PeerText, BoundsTheLengthAtACharacterBoundary) {
  EXPECT_EQ(Clean("abcdefghij", 10), "abcdefghij");
  // The eleventh byte does not fit, so the output is cut back to 7 bytes to leave room for the
  // dots.
  EXPECT_EQ(Clean("abcdefghijk", 10), "abcdefg...");
  // A two-byte character that would straddle the cut goes whole.
  EXPECT_EQ(Clean("abcdef\xC3\xA9xyz", 10), "abcdef...");
  // Three replacements fill 9 bytes; one is dropped, since 6 + 3 fits in 10.
  EXPECT_EQ(Clean("\n\n\n\n\n", 10), kR + kR + "...");
  EXPECT_EQ(Clean("abcdef", 2), "");
  // 32 MiB of newlines: bounded output, whatever the input size.
  const std::string huge(32u << 20, '\n');
  const std::string out = Clean(huge);
  EXPECT_LE(out.size(), kMaxPeerTextBytes);
  EXPECT_EQ(out.substr(out.size() - 3), "...");
  EXPECT_EQ(out.substr(0, 3), kR);
}

TEST(PeerText, AppendKeepsWhatIsThere) {
  qsl::string out("peer said: ");
  // The bound covers only the 6 appended bytes; the whole string is 17.
  AppendPeerText(out, "bye\n", 16);
  EXPECT_EQ(std::string(out.data(), out.size()), "peer said: bye" + kR);
}

}  // namespace
}  // namespace quendalith
