// The insecure session layer (security layer 0): payloads in the clear
// behind a 4-byte header, a stateless cookie exchange before a server takes
// any data, and a 256-entry window against duplicates and stale datagrams.
//
// Datagram (after the session header):
//   0  2  sequence number, big-endian: 0 handshake, 1..65535 payloads
//   2  2  checksum, big-endian
//   4  n  payload
// Handshake messages (sequence 0): hello (empty, client to server), cookie
// (16 bytes, server challenge and client echo), welcome (empty, server to
// client). Exchange: hello -> cookie -> echo -> welcome; the client resends
// its hello every 500 ms until established.
//
// Checksum over payload length n, sequence s and session id, with
// W(x) = sum of the four 16-bit words of x:
//   (s + W(n) + W(id) + sum of the payload bytes at even offsets) mod 2^16.
// A receiver also accepts the checksum that sums the payload as
// little-endian 16-bit words. Example: id 0, sequence 1, payload "abc":
// 00 01 00 C8 61 62 63. It only catches damage: anyone can forge it, which
// is why insecure sessions never move to another address.
//
// Threads: none of its own; the session manager calls it under the
// session's mutex.
#ifndef QUENDALITH_SHUNT_DATAGRAM_INSECURE_SESSION_IMPL_H_
#define QUENDALITH_SHUNT_DATAGRAM_INSECURE_SESSION_IMPL_H_

#include <cstdint>
#include <span>

#include "shunt/datagram/session_impl.h"

namespace quendalith::shunt::datagram {

class InsecureSessionFactory final : public SessionFactory {
 public:
  Result<SessionImplPtr, ErrorCode> NewClient(
      Session* session, const std::optional<qsl::string>& trusted_certificate) const override;
  Result<SessionImplPtr, ErrorCode> NewServer(Session* session) const override;
};

namespace detail {

// The checksum every sender writes (payload bytes at even offsets).
std::uint16_t InsecureChecksum(std::uint16_t sequence, std::uint64_t session_id,
                               std::span<const std::uint8_t> payload);
// The alternative accepted on receipt (payload as little-endian words).
std::uint16_t InsecureWordChecksum(std::uint16_t sequence, std::uint64_t session_id,
                                   std::span<const std::uint8_t> payload);

// The 256-entry window: accepts each sequence number at most once while it
// is inside the window; older ones are refused.
class SequenceWindow {
 public:
  // True when `sequence` is new (and records it).
  bool Accept(std::uint16_t sequence);
  std::uint16_t base() const { return base_; }
  bool IsSet(std::uint8_t position) const { return (bits_[position / 64] >> (position % 64)) & 1; }

 private:
  void Set(std::uint8_t position) { bits_[position / 64] |= std::uint64_t{1} << (position % 64); }
  void Clear(std::uint8_t position) {
    bits_[position / 64] &= ~(std::uint64_t{1} << (position % 64));
  }

  std::uint16_t base_ = 0;
  std::uint64_t bits_[4] = {0, 0, 0, 0};
};

}  // namespace detail
}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_INSECURE_SESSION_IMPL_H_
