// The transport over one UDP session of a session manager: unreliable,
// carries what one datagram of the session can after its session header
// and security layer. Destroying it asks the session manager to kill the
// session (on its next tick); Cancel leaves the session alone.
#ifndef QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_
#define QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_

#include <atomic>
#include <thread>

#include "shunt/runtime/session_manager_interface.h"
#include "shunt/runtime/transport.h"

namespace quendalith::shunt::connection {

class DatagramTransport final : public Transport {
 public:
  DatagramTransport(datagram::SessionManagerInterface* session_manager, datagram::Session* session)
      : session_manager_(session_manager), session_(session) {}
  ~DatagramTransport() override { session_manager_->KillSession(session_); }

  const void* key() const override { return session_; }
  // "UDP session 00000000000000ab"
  qsl::string description() const override;
  std::uint64_t payload_mtu() const override {
    return session_manager_->GetOutboundApplicationPayloadMtu(session_);
  }
  bool is_reliable() const override { return false; }
  void Initiate() override { session_manager_->InitiateClientSession(session_); }
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  // The stream is not carried by datagrams.
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t) override;
  // A protocol flush emits many datagrams: batched, they leave with a few
  // system calls instead of one each. The batch belongs to the thread that
  // opened it (under the connection's mutex); the manager's control
  // messages from the shard thread, sent without that mutex, go straight
  // out and never touch it.
  // A batch is handed on at HandOnBatch (the protocol finished a flush) or
  // once it reaches kMaxBatchBytes, without waiting for its end: a run of
  // many messages then reaches the peer while the rest is still being
  // packed, instead of all at the end. The limit is above what one early
  // protocol flush emits (64 KiB of messages and their headers), so such a
  // flush leaves whole, not as a batch and a straggler sent alone.
  void BeginBatch() override;
  void EndBatch() override;
  void HandOnBatch() override;

  static constexpr std::uint64_t kMaxBatchBytes = 128 * 1024;

 private:
  void SendHeld();

  datagram::SessionManagerInterface* session_manager_;
  datagram::Session* session_;
  std::atomic<std::thread::id> batch_owner_{};
  std::uint32_t batch_depth_ = 0;  // the owner's only
  qsl::vector<qsl::small_devector<std::uint8_t>> batch_;  // the owner's only
  std::uint64_t batch_bytes_ = 0;                          // the owner's only
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_
