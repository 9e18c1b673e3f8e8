/*
 * Sizes, writes and checks session headers and formats the log texts that name a session.
 * WriteHeader relies on HeaderSize to reject a short buffer before the shared take() routine
 * writes, so the two must agree on the layout. MakeRejectionHeader builds what
 * IsWellFormedRejection accepts, provided the reason is valid UTF-8.
 */
#include "shunt/datagram/session_header.h"

#include <cstdio>

namespace quendalith::shunt {

const char* SecurityLayerToString(SecurityLayer layer) {
  return layer == kDtlsSecurityLayer ? "DTLS" : "insecure";
}

namespace datagram {

std::uint64_t SessionHeader::id_value() const {
  switch (id.value.index()) {
    case 1: return std::get<1>(id.value).value;
    case 2: return std::get<2>(id.value).value;
    case 3: return std::get<3>(id.value).value;
    default: return 0;
  }
}

// The casts keep the low bits: 0x0102030405060708 becomes 0x08 with k8 and 0x0708 with k16.
void SessionHeader::SetId(IdLength length, std::uint64_t session_id) {
  switch (length) {
    case IdLength::kNone: id.value.emplace<0>(); break;
    case IdLength::k8: id.value.emplace<1>().value = static_cast<std::uint8_t>(session_id); break;
    case IdLength::k16:
      id.value.emplace<2>().value = static_cast<std::uint16_t>(session_id);
      break;
    case IdLength::k64: id.value.emplace<3>().value = session_id; break;
  }
}

std::size_t HeaderSize(const SessionHeader& header) {
  static constexpr std::size_t kIdBytes[] = {0, 1, 2, 8};
  // The alternative's index doubles as the wire length code, and the mask keeps it inside the
  // four-entry table.
  std::size_t size = 1 + kIdBytes[header.id.value.index() & 3];
  if (header.rejection.has_value()) size += 1 + header.rejection->reason.size();
  return size;
}

std::size_t WriteHeader(const SessionHeader& header, std::span<std::uint8_t> out) {
  const std::size_t size = HeaderSize(header);
  // A short buffer is left untouched and reported as 0, which no written header can return, as the
  // smallest takes one byte.
  if (out.size() < size) return 0;
  wire::Writer writer(out.data());
  // take() resets reserved members when writing; the header is not changed
  // otherwise.
  const_cast<SessionHeader&>(header).take(writer);
  return writer.failed() ? 0 : size;
}

SessionHeader MakeRejectionHeader(std::uint64_t session_id, std::string_view reason) {
  SessionHeader header;
  header.security_layer = 0;
  header.requested_id_length = SessionHeader::IdLength::k64;
  header.SetId(SessionHeader::IdLength::k64, session_id);
  header.rejection.emplace();
  header.rejection->reason.assign(reason.begin(), reason.end());
  return header;
}

namespace {

// Well-formed UTF-8: no overlong forms, surrogates, values above U+10FFFF
// or cut-off sequences.
bool IsUtf8(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // These limits apply to the second byte alone, where the lead byte narrows the range: E0 needs
    // A0 or more to rule out overlong forms, ED at most 9F to rule out surrogates, and F4 at most
    // 8F to stay within U+10FFFF. Later bytes take the full 80 to BF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below, which go up to text[i + length - 1].
    if (text.size() - i < length) return false;
    if (text[i + 1] < low || text[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (text[i + k] < 0x80 || text[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

bool IsWellFormedRejection(const SessionHeader& header, std::uint64_t session_id) {
  return header.rejection.has_value() && header.id_length() == SessionHeader::IdLength::k64 &&
         header.id_value() == session_id && IsUtf8(header.rejection->reason);
}

qsl::string SessionIdToString(std::uint64_t session_id) {
  if (session_id == 0) return "session";
  // "session " plus 16 digits and the terminator take 25 bytes, so n is the full text length.
  char text[32];
  const int n = std::snprintf(text, sizeof(text), "session %016llx",
                              static_cast<unsigned long long>(session_id));
  return qsl::string(text, static_cast<std::size_t>(n));
}

qsl::string FormatLog(std::uint64_t session_id, std::string_view message,
                      const std::optional<ErrorT<ErrorCode>>& error) {
  qsl::string out = SessionIdToString(session_id);
  out.append(" ");
  out.append(message);
  if (error.has_value()) {
    out.append(": ");
    out.append(ErrorCodeToString(error->code));
    out.append(": ");
    out.append(error->message);
  }
  return out;
}

}  // namespace datagram
}  // namespace quendalith::shunt
