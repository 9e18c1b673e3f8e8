/*
 * Builds and recognises the byte layouts around the KCP engine: messages cut into counted
 * fragments, the end-of-stream marker and the stream index leading a datagram. Fragment counts
 * stay within 1 to 255, which leaves 0 free for the marker.
 */
#include "shunt/legacy/kcp_fragments.h"

#include <algorithm>

#include "shunt/legacy/transport.h"

namespace quendalith::shunt::transport::detail {

Result<Fragments, ErrorCode> FragmentKcpMessage(const std::uint8_t* data, std::uint64_t length,
                                               std::uint64_t mtu) {
  if (mtu < kMinKcpStreamMtu) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "KCP stream MTU too small");
  }
  Fragments fragments;
  // The rounding below would give zero fragments and nothing to send. This path never reads data,
  // so it may be null.
  if (length == 0) {
    fragments.emplace_back(1, std::uint8_t{1});
    return fragments;
  }
  const std::uint64_t chunk = FragmentChunkSize(mtu);
  // Rounds up: at MTU 50 the chunk is 831, so 1662 bytes make 2 fragments and 1663 make 3.
  const std::uint64_t count = (length + chunk - 1) / chunk;
  if (count > kMaxFragments) return KMessageTooLarge();
  fragments.reserve(count);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; offset < length; ++i) {
    const std::uint64_t size = std::min(length - offset, chunk);
    auto& fragment = fragments.emplace_back();
    fragment.reserve(size + 1);
    fragment.push_back(static_cast<std::uint8_t>(count - i));
    fragment.insert(fragment.end(), data + offset, data + offset + size);
    offset += size;
  }
  return fragments;
}

const qsl::vector<std::uint8_t>& EofMessage() {
  static const qsl::vector<std::uint8_t> marker(1, std::uint8_t{0});
  return marker;
}

bool IsEofMessage(const std::uint8_t* data, std::uint64_t length) {
  return length == 1 && data[0] == 0;
}

Result<std::uint32_t, ErrorCode> GetKcpStreamId(const std::uint8_t* data, std::uint64_t length) {
  if (length < 4) {
    return MakeError(ErrorCode::PAYLOAD, "invalid KCP packet: could not parse stream ID");
  }
  // Each byte is widened before its shift; a promoted int shifted by 24 could reach the sign bit.
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

}  // namespace quendalith::shunt::transport::detail
