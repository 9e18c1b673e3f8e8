// The session header in front of every datagram of a UDP session (unless the
// session manager runs header-less), the two header-only datagrams, and the
// texts that name sessions in log lines.
//
// Wire layout, bits of byte 0 from the most significant:
//   7-6  reserved (written 0, ignored on reading)
//   5    security layer: 0 insecure, 1 DTLS
//   4    rejection trailer present
//   3-2  requested id length: the id length the sender wants to receive
//   1-0  id length of the id bytes that follow
// Id lengths: 0 no id, 1 the id's low byte, 2 its low 16 bits, 3 the whole
// 64-bit id; ids are big-endian. Then either the session layer's datagram
// up to the end, or (bit 4) the trailer: one reserved byte (written 0) and
// the reason text to the end of the datagram. Example: a truncation-reset
// request is 0F 00 00 00 00 00 00 00 00 (full id 0); a rejection of session
// 0x0102030405060708 reads 1F 01 02 03 04 05 06 07 08 00 followed by
// "session limit exceeded".
//
// No state; any thread.
#ifndef QUENDALITH_SHUNT_DATAGRAM_SESSION_HEADER_H_
#define QUENDALITH_SHUNT_DATAGRAM_SESSION_HEADER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/protocols/wire_codec.h"

namespace quendalith::shunt {

// Security of a session: 0 insecure, 1 DTLS (TLS for the TCP layer, which
// declares the same type).
using SecurityLayer = std::uint8_t;

inline constexpr SecurityLayer kInsecureSecurityLayer = 0;
inline constexpr SecurityLayer kDtlsSecurityLayer = 1;

// "DTLS" for 1, "insecure" for every other value.
const char* SecurityLayerToString(SecurityLayer layer);

namespace datagram {

// The reason an explicit rejection carries.
struct SessionRejectionTrailer {
  bool reserved = false;
  qsl::vector<std::uint8_t> reason;
};

struct SessionHeader {
  enum class IdLength : std::uint8_t { kNone = 0, k8 = 1, k16 = 2, k64 = 3 };

  using Id = wire::Oneof<wire::UnalignedBits<2, IdLength>, wire::Empty,
                         wire::FixedInt<std::uint8_t>, wire::FixedInt<std::uint16_t>,
                         wire::FixedInt<std::uint64_t>>;

  using RejectionTrailer = SessionRejectionTrailer;

  // Largest header without a trailer: the amount the session layers take
  // off the datagram MTU.
  static constexpr std::size_t kMaxSize = 9;

  bool reserved = false;
  SecurityLayer security_layer = 0;
  IdLength requested_id_length = IdLength::k64;
  Id id;  // no id bytes until set
  std::optional<RejectionTrailer> rejection;

  IdLength id_length() const { return static_cast<IdLength>(id.value.index()); }
  // The id bits carried (0 without id).
  std::uint64_t id_value() const;
  void SetId(IdLength length, std::uint64_t session_id);

  template <typename V>
  void take(V& v) {
    wire::UnalignedBits<2, std::uint8_t> reserved_bits;
    wire::UnalignedBits<1, std::uint8_t> security;
    wire::UnalignedBits<1, std::uint8_t> has_trailer;
    wire::UnalignedBits<2, IdLength> requested;
    if constexpr (!V::kReading) {
      security.value = static_cast<std::uint8_t>(security_layer & 1);
      has_trailer.value = rejection.has_value() ? 1 : 0;
      requested.value = requested_id_length;
    }
    reserved_bits.take(v);
    security.take(v);
    has_trailer.take(v);
    requested.take(v);
    id.take(v);
    if constexpr (V::kReading) {
      reserved = reserved_bits.value != 0;
      security_layer = security.value;
      requested_id_length = requested.value;
      if (has_trailer.value != 0) {
        rejection.emplace();
      } else {
        rejection.reset();
      }
    }
    if (!rejection.has_value() || v.failed()) return;
    wire::ReservedByte trailer_reserved;
    trailer_reserved.take(v);
    wire::ByteSpan<wire::Empty> reason_bytes;
    if constexpr (V::kReading) {
      rejection->reserved = trailer_reserved.value;
      reason_bytes.take(v);
      rejection->reason.assign(reason_bytes.bytes.begin(), reason_bytes.bytes.end());
    } else {
      reason_bytes.bytes = std::span<const std::uint8_t>(rejection->reason);
      reason_bytes.take(v);
    }
  }
};

// Header bytes: 1, plus 0/1/2/8 id bytes, plus 1 + reason length with a
// trailer.
std::size_t HeaderSize(const SessionHeader& header);

// Writes the header into `out` (at least HeaderSize bytes); returns the
// count written.
std::size_t WriteHeader(const SessionHeader& header, std::span<std::uint8_t> out);

// The 9-byte truncation-reset request.
inline constexpr std::array<std::uint8_t, 9> kTruncationResetRequest = {0x0F, 0, 0, 0, 0,
                                                                         0,    0, 0, 0};

// The header of an explicit rejection of `session_id` with `reason`.
SessionHeader MakeRejectionHeader(std::uint64_t session_id, std::string_view reason);

// True when `header` is an explicit rejection of `session_id` as the layout
// writes one: a trailer, the full 64-bit id equal to `session_id`, and a
// reason that is well-formed UTF-8. Anything else with bit 4 set (a stray
// or random datagram) is malformed and must not end a session.
bool IsWellFormedRejection(const SessionHeader& header, std::uint64_t session_id);

// "session" for 0, else "session " and 16 lower-case hex digits.
qsl::string SessionIdToString(std::uint64_t session_id);

// SessionIdToString, a blank, the message; with an error then ": ", the
// code's name, ": " and the error's message.
qsl::string FormatLog(std::uint64_t session_id, std::string_view message,
                      const std::optional<ErrorT<ErrorCode>>& error = std::nullopt);

}  // namespace datagram
}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_DATAGRAM_SESSION_HEADER_H_
