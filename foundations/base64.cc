/*
 * Converts bytes to Base64 text and back, using an inverse table derived from the alphabet string
 * so that both directions share one definition. The encoder computes the exact output size first
 * and then writes by index. The decoder gathers four 6-bit values per group and leaves its loop at
 * the first '='. A switch on how full the open group is then writes the last one or two bytes or
 * reports malformed padding. An error returns no partial bytes.
 */
#include "foundations/base64.h"

#include <array>

#include "foundations/isprintf.h"

namespace quendalith {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the 6-bit range 0 to 63, so it cannot be mistaken for a decoded value.
constexpr std::uint8_t kInvalid = 0xff;

// Everything is marked invalid first, because a zero entry would read as 'A'. The second loop
// stops at 64, which keeps the string's terminating NUL out of the table.
constexpr std::array<std::uint8_t, 256> MakeInverse() {
  std::array<std::uint8_t, 256> inverse{};
  for (auto& v : inverse) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) inverse[static_cast<unsigned char>(kAlphabet[i])] = i;
  return inverse;
}
constexpr std::array<std::uint8_t, 256> kInverse = MakeInverse();

constexpr std::string_view kLengthError =
    "base64 string should have a length which is a multiple of 4.";
constexpr std::string_view kInvalidCharacterError = "base64 string contains invalid character.";
constexpr std::string_view kPaddingBeforeEndError =
    "base64 string contains padding before the end.";
constexpr std::string_view kLoneValueError =
    "base64 string has an incorrect padding (1 extra '=').";

}  // namespace

qsl::string Base64Encode(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  qsl::string out((n + 2) / 3 * 4, '\0');
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    out[o++] = kAlphabet[b0 >> 2];
    out[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out[o++] = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out[o++] = kAlphabet[b2 & 63];
  }
  // For "f" (0x66) the top six bits give 25, 'Z', and the low two, shifted up, give 32, 'g':
  // "Zg==".
  if (n - i == 1) {
    const unsigned b0 = bytes[i];
    out[o++] = kAlphabet[b0 >> 2];
    out[o++] = kAlphabet[(b0 & 3) << 4];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1];
    out[o++] = kAlphabet[b0 >> 2];
    out[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out[o++] = kAlphabet[(b1 & 15) << 2];
    out[o++] = '=';
  }
  return out;
}

Result<qsl::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return MakeError(kLengthError);
  qsl::vector<std::uint8_t> out;
  if (n == 0) return out;
  // An upper bound, trimmed on success: "Zg==" gets room for 3 bytes and keeps 1.
  out.resize(n / 4 * 3);

  std::size_t o = 0;
  std::uint8_t s[4];
  std::size_t k = 0;
  std::size_t p = 0;
  for (; p < n; ++p) {
    if (text[p] == '=') break;
    // The cast matters where char is signed: a byte above 0x7f would otherwise be a negative
    // index.
    const std::uint8_t v = kInverse[static_cast<unsigned char>(text[p])];
    if (v == kInvalid) return MakeError(kInvalidCharacterError);
    s[k++] = v;
    if (k == 4) {
      out[o++] = static_cast<std::uint8_t>((s[0] << 2) | (s[1] >> 4));
      out[o++] = static_cast<std::uint8_t>(((s[1] & 15) << 4) | (s[2] >> 2));
      out[o++] = static_cast<std::uint8_t>(((s[2] & 3) << 6) | s[3]);
      k = 0;
    }
  }
  // No padding was seen, and since n is a multiple of 4 no group is left open.
  if (p == n) {
    out.resize(o);
    return out;
  }

  // The scan stopped at the first '='; what it may close depends on how many
  // values the unfinished group holds.
  std::size_t end = 0;
  switch (k) {
    case 0: {
      // A group that begins with '=' carries no data: anything after it is
      // either more padding or data behind the padding, both malformed.
      for (std::size_t i = p; i < n; ++i) {
        if (text[i] != '=') return MakeError(kPaddingBeforeEndError);
      }
      return MakeError(qsl::isprintf("base64 string has an incorrect padding (%zu extra '=').",
                                     n - p));
    }
    case 1:
      // One value holds only 6 bits, too few for a byte.
      return MakeError(kLoneValueError);
    case 2:
      out[o++] = static_cast<std::uint8_t>((s[0] << 2) | (s[1] >> 4));
      // Reading p + 1 stays in range: two values are held, so p % 4 is 2, and n is a multiple of
      // 4.
      if (text[p + 1] != '=') return MakeError(kPaddingBeforeEndError);
      end = p + 2;
      break;
    default:  // 3
      out[o++] = static_cast<std::uint8_t>((s[0] << 2) | (s[1] >> 4));
      out[o++] = static_cast<std::uint8_t>(((s[1] & 15) << 4) | (s[2] >> 2));
      end = p + 1;
      break;
  }
  // Catches text behind a closed group: in "Zm9=Zm9v" end is 4 and n is 8.
  if (end < n) return MakeError(kPaddingBeforeEndError);
  out.resize(o);
  return out;
}

}  // namespace quendalith
