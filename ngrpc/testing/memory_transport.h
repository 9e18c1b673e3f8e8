// An in-memory transport for tests and the fuzzer: requests are collected,
// responses come from a script of server bytes handed out in chunks of a
// chosen size, then the peer's close.
#ifndef QUENDALITH_NGRPC_TESTING_MEMORY_TRANSPORT_H_
#define QUENDALITH_NGRPC_TESTING_MEMORY_TRANSPORT_H_

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "ngrpc/transport_callbacks.h"

namespace quendalith::ngrpc::testing {

struct MemoryPeer {
  std::string sent;         // everything the channel wrote
  std::string script;       // what the server says
  std::size_t offset = 0;   // how much of it was read
  std::size_t chunk = 1 << 20;
  // The script is held back until the channel has written more than this
  // many bytes (a server answers requests, not the preface).
  std::size_t hold_until_sent = 0;
  bool close_at_end = true;  // PEER_CLOSED once the script is read
  std::optional<ErrorT<ErrorCode>> connect_error;
  std::optional<ErrorT<ErrorCode>> send_error;
  std::optional<ErrorT<ErrorCode>> recv_error;  // instead of the close
  int connects = 0;
  int closes = 0;
};

inline TransportCallbacks MemoryTransport(std::shared_ptr<MemoryPeer> peer) {
  TransportCallbacks t;
  t.connect = [peer](const qsl::string&, std::uint16_t,
                     const qsl::vector<qsl::string>&) -> TransportResult<> {
    ++peer->connects;
    if (peer->connect_error) return *peer->connect_error;
    return {};
  };
  t.close = [peer]() -> TransportResult<> {
    ++peer->closes;
    return {};
  };
  t.scheme = [] { return qsl::string("http"); };
  t.send = [peer](const std::uint8_t* bytes,
                  std::uint64_t length) -> TransportResult<std::uint64_t> {
    if (peer->send_error) return *peer->send_error;
    peer->sent.append(reinterpret_cast<const char*>(bytes), length);
    return length;
  };
  t.recv = [peer](std::uint8_t* buffer,
                  std::uint64_t capacity) -> TransportResult<std::uint64_t> {
    if (peer->sent.size() <= peer->hold_until_sent) {
      return MakeError(ErrorCode::WOULD_BLOCK, "nothing yet");
    }
    const std::size_t left = peer->script.size() - peer->offset;
    if (left == 0) {
      if (peer->recv_error) return *peer->recv_error;
      if (peer->close_at_end) return MakeError(ErrorCode::PEER_CLOSED, "connection closed");
      return MakeError(ErrorCode::WOULD_BLOCK, "nothing yet");
    }
    const std::size_t n = std::min<std::size_t>({left, capacity, peer->chunk});
    std::memcpy(buffer, peer->script.data() + peer->offset, n);
    peer->offset += n;
    return std::uint64_t{n};
  };
  return t;
}

// HTTP/2 frames as a server sends them.
inline std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const std::string& payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  return f + payload;
}

inline std::string ServerSettings() { return Frame(4, 0, 0, ""); }

// One header as an HPACK literal without indexing (names and values under
// 127 bytes).
inline std::string Literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name +
         static_cast<char>(value.size()) + value;
}

// ":status: 200" from the static table.
inline std::string Status200() { return std::string(1, '\x88'); }

}  // namespace quendalith::ngrpc::testing

#endif  // QUENDALITH_NGRPC_TESTING_MEMORY_TRANSPORT_H_
