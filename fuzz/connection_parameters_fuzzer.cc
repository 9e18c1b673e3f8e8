// Random connection parameter records through sanitising and conversion for
// both modular stacks and the legacy one. Pointer fields are either null or
// point at records filled from the input, as the header allows.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connection/client_connection_parameters.h"
#include "connection/connection_parameters.h"
#include "connection/legacy_client_parameters.h"

using namespace worker::c;

namespace {

// Copies one T off the front of the input and advances both references; when fewer than sizeof(T)
// bytes are left it changes nothing and returns false. An array counts as one T, so both
// heartbeats are read in a single call.
template <typename T>
bool Take(const std::uint8_t*& data, std::size_t& size, T& out) {
  if (size < sizeof(T)) return false;
  std::memcpy(&out, data, sizeof(T));
  data += sizeof(T);
  size -= sizeof(T);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Worker_NetworkParameters network;
  std::uint32_t flags = 0;
  Worker_HeartbeatParameters heartbeats[2];
  Worker_ErasureCodecParameters codecs[2];
  Worker_FlowControlParameters flow;
  Worker_CompressionParameters compression{0};
  // The order of these reads is the input layout; whatever follows the last record becomes the
  // token below.
  if (!Take(data, size, network) || !Take(data, size, flags) || !Take(data, size, heartbeats) ||
      !Take(data, size, codecs) || !Take(data, size, flow)) {
    return 0;
  }
  Worker_ConnectionParameters p = quendalith::DefaultConnectionParameters();
  // Keep the raw bytes of every plain field, then set the pointers.
  p.network = network;
  // A clear bit gives null, a set bit the record: flags 0x81 sets bits 0 and 7, so the KCP and TCP
  // downstream heartbeats share heartbeats[0].
  auto pick = [&flags](auto* record, int bit) { return (flags >> bit) & 1 ? record : nullptr; };
  // The pointers copied with the raw bytes are arbitrary input values, so they must be replaced
  // before anything follows them.
  Worker_ModularKcpNetworkParameters& k = p.network.modular_kcp;
  k.downstream_heartbeat = pick(&heartbeats[0], 0);
  k.upstream_heartbeat = pick(&heartbeats[1], 1);
  k.downstream_erasure_codec = pick(&codecs[0], 2);
  k.upstream_erasure_codec = pick(&codecs[1], 3);
  k.downstream_compression = pick(&compression, 4);
  k.upstream_compression = pick(&compression, 5);
  k.flow_control = pick(&flow, 6);
  Worker_ModularTcpNetworkParameters& t = p.network.modular_tcp;
  t.downstream_heartbeat = pick(&heartbeats[0], 7);
  t.upstream_heartbeat = pick(&heartbeats[1], 8);
  t.downstream_compression = pick(&compression, 9);
  t.upstream_compression = pick(&compression, 10);
  t.flow_control = pick(&flow, 11);
  p.protocol_logging.log_prefix = (flags >> 12) & 1 ? "p-" : nullptr;

  const Worker_ConnectionParameters s = quendalith::SanitizeConnectionParameters(p);
  // Must hold for any input, including a null prefix when bit 12 is clear.
  if (s.send_queue_capacity == 0 || s.protocol_logging.log_prefix == nullptr) __builtin_trap();
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  // Bit 13 decides whether the first member is absent; the second is always the leftover bytes,
  // possibly none.
  const quendalith::BridgeSessionDetails details{
      (flags >> 13) & 1 ? std::optional<std::string_view>(token) : std::nullopt, token};
  // A refusal is acceptable, but a successful conversion must keep the token's full length, even
  // with zero bytes inside it.
  auto result = quendalith::ConvertClientParameters(s, details, quendalith::Timeout(1000));
  if (result.ok() && result->session_token.size() != size) __builtin_trap();
  const auto legacy = quendalith::ConvertLegacyClientParameters(s, details);
  if (legacy.kcp.security_type > 1 || legacy.use_external_host > 1) __builtin_trap();
  return 0;
}
