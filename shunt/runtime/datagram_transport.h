// The transport over one UDP session of a session manager: unreliable,
// carries what one datagram of the session can after its session header
// and security layer. Destroying it asks the session manager to kill the
// session (on its next tick); Cancel leaves the session alone.
#ifndef QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_
#define QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_

#include <atomic>
#include <mutex>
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
  bool PeerPortUnreachable() const override {
    return session_manager_->PeerPortUnreachable(session_);
  }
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
  // protocol flush emits (32 KiB of messages and their headers), so such a
  // flush leaves whole, not as a batch and a straggler sent alone.
  void BeginBatch() override;
  void EndBatch() override;
  void HandOnBatch() override;
  // The writer's batches leave after the connection's mutex is let go:
  // encryption and the send calls then no longer hold up the shard thread
  // (acknowledgements, resends). The send turn keeps the datagrams of all
  // senders in the order their batches were closed.
  void DeferBatchSends() override;
  bool HeldOutputReady() const override { return held_ready_; }
  bool TakeHeldOutput() override;
  void SendTakenOutput() override;

  static constexpr std::uint64_t kMaxBatchBytes = 128 * 1024;

 private:
  void SendHeld();
  // Sends `payloads` (moved from) with the send turn already taken.
  void SendNow(qsl::vector<qsl::small_devector<std::uint8_t>>& payloads);

  datagram::SessionManagerInterface* session_manager_;
  datagram::Session* session_;
  std::atomic<std::thread::id> batch_owner_{};
  std::uint32_t batch_depth_ = 0;  // the owner's only
  qsl::vector<qsl::small_devector<std::uint8_t>> batch_;  // the owner's only
  std::uint64_t batch_bytes_ = 0;                          // the owner's only
  bool defer_ = false;       // the owner's only: the open batch is held
  bool held_ready_ = false;  // the owner's only: a held batch was handed on
  // Taken by every send to the session manager, from TakeHeldOutput until
  // SendTakenOutput for held output. Never held while waiting for the
  // connection's mutex.
  std::mutex send_turn_;
  qsl::vector<qsl::small_devector<std::uint8_t>> taken_;  // under send_turn_
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_
