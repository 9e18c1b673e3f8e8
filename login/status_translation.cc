#include "login/status_translation.h"

namespace quendalith {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is invalid.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

LoginStatusCode StatusCodeToConnectionStatus(std::int32_t code) {
  using enum worker::c::Worker_ConnectionStatusCode;
  switch (code) {
    case 0: return WORKER_CONNECTION_STATUS_CODE_SUCCESS;
    case 1: return WORKER_CONNECTION_STATUS_CODE_CANCELLED;
    case 4: return WORKER_CONNECTION_STATUS_CODE_TIMEOUT;
    case 14: return WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR;
    case 3: case 5: case 6: case 7: case 9: case 10: case 11: case 12: case 15: case 16:
      return WORKER_CONNECTION_STATUS_CODE_REJECTED;
    default: return WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR;
  }
}

LoginError NgrpcStatusToStatusError(const ngrpc::Status& status) {
  const auto code = static_cast<std::int32_t>(status.code);
  qsl::string message("gRPC error ");
  message.append(ngrpc::StatusCodeToString(code));
  message.append(": ");
  message.append(CleanPeerText(status.message));
  return LoginError{StatusCodeToConnectionStatus(code), std::move(message)};
}

qsl::string CleanPeerText(std::string_view text, std::size_t max_length) {
  qsl::string out;
  out.reserve(std::min(text.size(), max_length) + 3);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = Utf8SequenceLength(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    if (length == 0) {
      piece = "?";
      i += 1;
    } else if (length == 1 && (c < 0x20 || c == 0x7F)) {
      i += 1;
      continue;
    } else {
      piece = text.substr(i, length);
      i += length;
    }
    if (out.size() + piece.size() > max_length) {
      out.append("...");
      return out;
    }
    out.append(piece);
  }
  return out;
}

}  // namespace quendalith
