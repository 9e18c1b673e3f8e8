// Byte formats of the legacy KCP transport above the KCP engine.
//
// Datagram: one KCP output buffer of one stream; bytes 0..3 (u32 little
// endian, the KCP conversation id) are the KCP stream index: 0 is the
// control stream, 1..N the data streams. Application stream s travels on
// KCP stream (s mod N) + 1 and is reported back as k - 1.
//
// Data-stream KCP message = one fragment: [count u8][chunk]. count is the
// number of fragments from this one to the last (n, n-1, ..., 1); every
// chunk but the last has 32 * mtu - 769 bytes, so a fragment is at most 32
// segments of mtu - 24 bytes and fits the minimum window of 32. Example,
// mtu 100 (chunk 2431), 3000 bytes: [02][2431 bytes] [01][569 bytes]. An
// empty message is the single byte 01; the end-of-stream marker is the
// single byte 00, which no fragment can equal.
//
// Control-stream KCP message: exactly two ASCII bytes: "CF" (shutdown
// finished), "PI" (heartbeat ping), "PO" (pong).
#ifndef QUENDALITH_SHUNT_LEGACY_KCP_FRAGMENTS_H_
#define QUENDALITH_SHUNT_LEGACY_KCP_FRAGMENTS_H_

#include <charconv>
#include <cstdint>
#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"

namespace quendalith::shunt::transport::detail {

inline constexpr std::string_view kConnectionFin = "CF";
inline constexpr std::string_view kConnectionHeartbeatPing = "PI";
inline constexpr std::string_view kConnectionHeartbeatPong = "PO";

// Bytes of the KCP segment header the chunk arithmetic leaves room for.
inline constexpr std::uint64_t kKcpSegmentOverhead = 24;
// Smallest stream MTU the transport accepts: below it the chunk size
// (32 * mtu - 769) would not be positive.
inline constexpr std::uint64_t kMinKcpStreamMtu = 50;
inline constexpr std::uint64_t kMaxFragments = 255;

using Fragments = qsl::vector<qsl::vector<std::uint8_t>>;

// Chunk bytes per fragment for a stream MTU (at least kMinKcpStreamMtu).
inline std::uint64_t FragmentChunkSize(std::uint64_t mtu) { return 32 * mtu - 769; }

// Cuts a message into fragments; KMessageTooLarge above 255 fragments,
// INVALID_ARGUMENT for an MTU below kMinKcpStreamMtu.
[[nodiscard]] Result<Fragments, ErrorCode> FragmentKcpMessage(const std::uint8_t* data,
                                                             std::uint64_t length,
                                                             std::uint64_t mtu);

// The end-of-stream marker: the single byte 0x00.
const qsl::vector<std::uint8_t>& EofMessage();
bool IsEofMessage(const std::uint8_t* data, std::uint64_t length);

// The KCP stream index of a datagram payload; PAYLOAD "invalid KCP packet:
// could not parse stream ID" below 4 bytes.
[[nodiscard]] Result<std::uint32_t, ErrorCode> GetKcpStreamId(const std::uint8_t* data,
                                                             std::uint64_t length);

// Appends a decimal number to log and error texts.
template <typename T>
void AppendDecimal(qsl::string& text, T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  text.append(digits, end);
}

// KCP stream of an application stream, for N data streams (N >= 1).
inline std::uint32_t KcpStreamOfApplicationStream(std::uint64_t stream, std::uint32_t n) {
  return static_cast<std::uint32_t>(stream % n) + 1;
}

// KCP segments a fragment of `size` bytes takes at stream MTU `mtu`.
inline std::uint64_t PacketsForFragment(std::uint64_t size, std::uint64_t mtu) {
  const std::uint64_t mss = mtu - kKcpSegmentOverhead;
  return (size + mss - 1) / mss;
}

}  // namespace quendalith::shunt::transport::detail

#endif  // QUENDALITH_SHUNT_LEGACY_KCP_FRAGMENTS_H_
