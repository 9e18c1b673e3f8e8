// The transport over one logical TCP connection of a TCP shard: reliable,
// payloads up to 2 MiB, streams spread over the connection's sockets.
// Destroying it asks the shard to kill the connection (on its next pass);
// Cancel asks for a graceful shutdown of an attempt. Every call only sets
// a flag for the shard thread or queues bytes under the socket's lock, so
// any thread may make it.
#ifndef QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_
#define QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_

#include <cstdint>

#include "shunt/runtime/transport.h"
#include "shunt/tcp/tcp_connection.h"

namespace quendalith::shunt::connection {

class TcpTransport final : public Transport {
 public:
  static constexpr std::uint64_t kPayloadMtu = 2097152;
  // Both receive windows when the settings carry no flow-control group.
  static constexpr std::uint32_t kDefaultReceiveWindow = 262144;

  explicit TcpTransport(TcpConnection* connection) : connection_(connection) {}
  ~TcpTransport() override { connection_->KillConnection(); }

  const void* key() const override { return connection_; }
  qsl::string description() const override;
  std::uint64_t payload_mtu() const override { return kPayloadMtu; }
  bool is_reliable() const override { return true; }
  void Initiate() override { connection_->InitiateConnection(); }
  void Cancel() override { connection_->RequestShutdown(); }
  // Each socket's send buffer as large as the peer's receive window, its
  // receive buffer as large as its own.
  void ApplyProtocolSettings(bool is_server, const ProtocolSettings& settings) override;
  // Frames from the peer may then hold one payload of at most that size
  // (a message, or a batch of smaller ones, possibly compressed).
  void ApplyMaxMessageSize(std::uint64_t max_message_size) override;
  // The largest frame a payload of messages up to `max_message_size` needs:
  // the connection header, the packer's headroom and zstd's worst-case
  // expansion.
  static std::uint64_t FrameLimitFor(std::uint64_t max_message_size);
  // A connection whose set-up failed refuses the write; its failure reaches
  // the manager through the shard's callbacks.
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream) override {
    (void)connection_->Write(stream, std::move(payload));
  }

 private:
  TcpConnection* connection_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_
