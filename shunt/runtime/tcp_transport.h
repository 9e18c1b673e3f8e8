// The transport over one logical TCP connection of a TCP shard: reliable,
// payloads up to 2 MiB, streams spread over the connection's sockets.
// Destroying it asks the shard to kill the connection (on its next pass);
// Cancel asks for a graceful shutdown of an attempt. Every call only sets
// a flag for the shard thread or queues bytes under the socket's lock, so
// any thread may make it.
#ifndef QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_
#define QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "shunt/runtime/transport.h"
#include "shunt/tcp/tcp_connection.h"

namespace quendalith::shunt::connection {

class TcpTransport final : public Transport {
 public:
  static constexpr std::uint64_t kPayloadMtu = 2097152;
  // Both receive windows when the settings carry no flow-control group.
  static constexpr std::uint32_t kDefaultReceiveWindow = 262144;

  explicit TcpTransport(TcpConnection* connection) : connection_(connection) {}
  ~TcpTransport() override;

  const void* key() const override { return connection_; }
  qsl::string description() const override;
  std::uint64_t payload_mtu() const override { return kPayloadMtu; }
  bool is_reliable() const override { return true; }
  void Initiate() override { connection_->InitiateConnection(); }
  // Behind any output still being sent, like every later send.
  void Cancel() override;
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
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream) override;
  std::optional<SendProgress> send_progress() const override {
    return SendProgress{connection_->bytes_delivered(), connection_->output_waiting()};
  }
  // The writer's batches are encrypted and written after the connection's
  // mutex is let go, so the shard thread (ticks, credits) no longer waits
  // for the cipher. Only a batch opened by DeferBatchSends is held; every
  // other send, from any thread, writes at once. The send turn keeps all
  // frames of one socket in the order their sends (or their batch's close)
  // happened under the connection's mutex.
  // A held batch is handed on at HandOnBatch or once it reaches
  // kMaxBatchBytes, so a long run starts leaving while the rest is packed.
  void BeginBatch() override;
  void EndBatch() override;
  void HandOnBatch() override;
  void DeferBatchSends() override;
  bool HeldOutputReady() const override { return held_ready_; }
  bool TakeHeldOutput() override;
  void SendTakenOutput() override;

  static constexpr std::uint64_t kMaxBatchBytes = 128 * 1024;

 private:
  struct Frame {
    qsl::small_devector<std::uint8_t> payload;
    std::uint64_t stream = 0;
  };

  // Writes `frames` (then cleared) with the send turn taken.
  void WriteNow(qsl::vector<Frame>& frames);

  TcpConnection* connection_;
  std::atomic<std::thread::id> batch_owner_{};
  std::uint32_t batch_depth_ = 0;  // the owner's only
  bool defer_ = false;             // the owner's only: the open batch is held
  bool held_ready_ = false;        // the owner's only: a held batch was handed on
  qsl::vector<Frame> held_;        // the owner's only
  std::uint64_t held_bytes_ = 0;   // the owner's only
  // Taken by every write to the connection, from TakeHeldOutput until
  // SendTakenOutput for held output. Never held while waiting for the
  // connection's mutex.
  std::mutex send_turn_;
  qsl::vector<Frame> taken_;  // under send_turn_
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_TCP_TRANSPORT_H_
