// The transport over one logical TCP connection of a TCP shard: reliable,
// payloads up to 2 MiB, streams spread over the connection's sockets.
// Destroying it asks the shard to kill the connection (on its next pass);
// Cancel asks for a graceful shutdown of an attempt.
//
// TcpLink is what the transport needs of the TCP layer's connection object;
// the TCP layer's TcpConnection implements it. Its requests are atomic
// flags for the shard thread, so every call is safe from any thread.
#ifndef QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_
#define QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_

#include <cstdint>

#include "shunt/runtime/transport.h"

namespace quendalith::shunt::connection {

class TcpLink {
 public:
  virtual ~TcpLink() = default;
  virtual void InitiateConnection() = 0;
  virtual void RequestShutdown() = 0;
  virtual void KillConnection() = 0;
  // Send and receive buffer sizes of every socket; failures are ignored.
  virtual void SetBufferSizes(std::uint32_t send_bytes, std::uint32_t receive_bytes) = 0;
  // Frames the payload and queues it on socket (stream mod socket count).
  virtual void Write(std::uint64_t stream, qsl::small_devector<std::uint8_t> payload) = 0;
  // Local and remote addresses of the sockets, for logs.
  virtual qsl::string sockets_string() const = 0;
};

class TcpTransport final : public Transport {
 public:
  static constexpr std::uint64_t kPayloadMtu = 2097152;
  // Both receive windows when the settings carry no flow-control group.
  static constexpr std::uint32_t kDefaultReceiveWindow = 262144;

  explicit TcpTransport(TcpLink* connection) : connection_(connection) {}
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
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream) override {
    connection_->Write(stream, std::move(payload));
  }

 private:
  TcpLink* connection_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_
