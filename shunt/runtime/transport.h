// A connection's way to its peer: a logical TCP connection of a TCP shard
// or a UDP session of a session manager. The transport only adapts; the
// underlying object does the work and reports failures through its own
// callbacks to the connection manager.
//
// Ownership: one ConnectionImpl owns its transport; destroying the transport
// always ends the underlying object (a kill request, safe from any thread).
// Thread rules: the manager's shard thread, except Send, which also comes
// from senders under the connection's mutex.
#ifndef QUENDALITH_SHUNT_RUNTIME_TRANSPORT_H_
#define QUENDALITH_SHUNT_RUNTIME_TRANSPORT_H_

#include <cstdint>
#include <optional>

#include "foundations/qsl_containers.h"
#include "foundations/small_devector.h"

namespace quendalith::shunt {
struct ProtocolSettings;
}

namespace quendalith::shunt::connection {

// What the peer has taken of a transport's output so far, and whether
// output still waits for it: the progress a graceful shutdown watches.
struct SendProgress {
  std::uint64_t bytes_delivered = 0;
  bool output_waiting = false;
};

class Transport {
 public:
  Transport() = default;
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Identifies the underlying object: equal to the pointer its shard or
  // session manager passes with events about it.
  virtual const void* key() const = 0;
  virtual qsl::string description() const = 0;
  // The largest payload one Send carries, connection header included.
  virtual std::uint64_t payload_mtu() const = 0;
  // Whether every payload arrives (control messages are resent otherwise).
  virtual bool is_reliable() const = 0;
  virtual void Initiate() = 0;
  // Gives up an attempt that has not succeeded.
  virtual void Cancel() = 0;
  // An attempt's: whether the system reported that nothing listens at the
  // peer's port.
  virtual bool PeerPortUnreachable() const { return false; }
  // Called once, right before the protocol is instantiated.
  virtual void ApplyProtocolSettings(bool is_server, const ProtocolSettings& settings) = 0;
  // The negotiated maximum message size; a transport that frames payloads
  // bounds what it accepts from the peer by it. Nothing by default.
  virtual void ApplyMaxMessageSize(std::uint64_t /*max_message_size*/) {}
  virtual void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream) = 0;
  // Shard thread. A transport that cannot tell returns nothing, and its
  // shutdown waits for the peer or the deadline.
  virtual std::optional<SendProgress> send_progress() const { return std::nullopt; }
  // Between BeginBatch and the matching EndBatch (nested pairs count as
  // one), a transport may hold sent payloads and hand them on together at
  // the end, in order. Called under the connection's mutex, like Send.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
  // Hands on what the open batch holds so far, keeping the batch open: a
  // protocol that has just emitted a complete flush sends it whole.
  virtual void HandOnBatch() {}

  // Sending after the connection's mutex is let go (the writer's runs).
  // DeferBatchSends, in an open batch, holds what the batch hands on
  // instead of sending it; HeldOutputReady says a hand-on is held.
  // TakeHeldOutput, under the mutex once the batch is closed, takes what is
  // held together with the transport's turn to send (false: nothing held,
  // no turn taken): sends made later, from any thread, leave after it.
  // SendTakenOutput, without the mutex, sends it and gives the turn up. A
  // transport without this holds nothing and sends as before.
  virtual void DeferBatchSends() {}
  virtual bool HeldOutputReady() const { return false; }
  virtual bool TakeHeldOutput() { return false; }
  virtual void SendTakenOutput() {}
};

// Holds a transport's batch open for a scope; a null transport is allowed.
class TransportBatch {
 public:
  explicit TransportBatch(Transport* transport) : transport_(transport) {
    if (transport_ != nullptr) transport_->BeginBatch();
  }
  ~TransportBatch() {
    if (transport_ != nullptr) transport_->EndBatch();
  }
  TransportBatch(const TransportBatch&) = delete;
  TransportBatch& operator=(const TransportBatch&) = delete;

 private:
  Transport* transport_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_TRANSPORT_H_
