#include "foundations/peer_text.h"

#include <cstdint>

namespace quendalith {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "...";

// The length of the well-formed UTF-8 sequence at the start of `in` and its
// code point, or 0 when it is not well formed.
std::size_t DecodeOne(std::string_view in, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  std::uint32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (in.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

bool IsControl(std::uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

void AppendPeerText(qsl::string& out, std::string_view text, std::size_t max_bytes) {
  // Each input byte yields at most 3 output bytes (one U+FFFD), so this
  // much input always fills the bound.
  const std::size_t read_limit = max_bytes * 4 + 4;
  const bool input_cut = text.size() > read_limit;
  if (input_cut) text = text.substr(0, read_limit);
  const std::size_t start = out.size();
  // Where the output stood after each whole character, for cutting back.
  std::size_t last_fit = start;
  std::size_t i = 0;
  bool truncated = input_cut;
  while (i < text.size()) {
    std::uint32_t code_point = 0;
    const std::size_t length = DecodeOne(text.substr(i), code_point);
    std::string_view piece;
    if (length == 0 || IsControl(code_point)) {
      piece = kReplacement;
    } else {
      piece = text.substr(i, length);
    }
    if (out.size() - start + piece.size() > max_bytes) {
      truncated = true;
      break;
    }
    out.append(piece);
    i += length == 0 ? 1 : length;
    last_fit = out.size();
  }
  if (!truncated) return;
  // Cut back whole characters until the ellipsis fits within the bound.
  while (last_fit > start && last_fit - start + kEllipsis.size() > max_bytes) {
    --last_fit;
    while (last_fit > start && (static_cast<std::uint8_t>(out[last_fit]) & 0xC0) == 0x80) {
      --last_fit;
    }
  }
  out.resize(last_fit);
  if (kEllipsis.size() <= max_bytes) out.append(kEllipsis);
}

qsl::string CleanPeerText(std::string_view text, std::size_t max_bytes) {
  qsl::string out;
  AppendPeerText(out, text, max_bytes);
  return out;
}

}  // namespace quendalith
