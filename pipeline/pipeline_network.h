// The pipeline's view of the network layer: where received envelopes come
// from, where outgoing messages go, and how a failure is reported. The
// connection's network layer implements it (the pipeline sits below it);
// tests implement it with plain queues.
#ifndef QUENDALITH_PIPELINE_PIPELINE_NETWORK_H_
#define QUENDALITH_PIPELINE_PIPELINE_NETWORK_H_

#include <optional>
#include <span>
#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/small_devector.h"
#include "pipeline/outgoing_message.h"
#include "pipeline/payload_codecs.h"
#include "protocol/gen/to_worker.pbio.h"

namespace quendalith::message_pipeline {

using ToWorkerRoot = pbio::lib::PbioRoot<pbio_temporary::quendalith::protocol::ToWorker>;

// A component update decoded on the receiving thread, or the fault its
// decoding met; or an added component's data, or an added entity (the
// messages of an entity coming into view). Decoding where the message
// arrived frees its bytes on the thread that took them: they go back to
// that thread's pool cache instead of piling up in the pool's shared stock.
struct DecodedUpdate {
  enum class Kind : std::uint8_t { kUpdate, kAddedComponent, kAddedEntity };

  DecodedUpdate() noexcept : update() {}
  DecodedUpdate(DecodedUpdate&& other) noexcept;
  DecodedUpdate& operator=(DecodedUpdate&& other) noexcept;
  ~DecodedUpdate();

  Kind kind() const { return kind_; }
  // Once, on a fresh one: from then on it holds `data` (an added component)
  // or nothing (an added entity).
  void SetKind(Kind kind) noexcept;

  std::int64_t entity_id = 0;
  std::uint32_t component_id = 0;  // 0 for an added entity
 private:
  void DestroyValue() noexcept;
  void TakeValue(DecodedUpdate& other) noexcept;  // constructs this kind's value
  Kind kind_ = Kind::kUpdate;

 public:
  // One decoded value by kind, so that a message stays 48 bytes on its way
  // through the receive queue.
  union {
    OwnedComponentUpdate update;  // kUpdate: null when decoding failed with `error`
    OwnedComponentData data;      // kAddedComponent: null when decoding failed
  };
  // The fault's text, set only with a null value: a block of its own, so
  // that the common case stays small on its way between threads.
  qsl::unique_ptr<qsl::string> error;
};

// A received message's bytes and the envelope parsed from them (the
// envelope refers to the bytes, so they travel together). Destroys the
// envelope's root before the bytes.
struct ParsedEnvelope {
  qsl::small_devector<std::uint8_t> bytes;
  ToWorkerRoot envelope;
};

// One received message: a plain component update decoded on the receiving
// thread (see DecodeAhead), or else its parsed envelope. The envelope waits
// in a block of its own, so that a message, moved through the receive queue
// twice, is a few words.
struct ReceivedMessage {
  std::optional<DecodedUpdate> decoded;
  qsl::unique_ptr<ParsedEnvelope> parsed;  // null when decoded
};

// Parses bytes into a received message, taking them over (the network's
// buffers are not copied). The envelope's parse error, if any, stays
// readable through its GetError (the pipeline reports it).
ReceivedMessage ParseReceivedMessage(qsl::small_devector<std::uint8_t> bytes);
// The same for bytes held elsewhere: they are copied.
ReceivedMessage ParseReceivedMessage(std::span<const std::uint8_t> bytes);

// On the receiving thread, after parsing: an envelope that holds nothing
// but a component update (the bulk of a busy connection) has its update
// decoded here, and the envelope and bytes are freed here too, so the
// pipeline thread only turns the decoded update into an op. A decoding
// fault travels with the message: the pipeline thread reports it in order,
// as it would have found it. Anything else is left as it is. Runs out of
// memory quietly (the message is then unchanged).
void DecodeAhead(ReceivedMessage& message);

// The same decoding from the bytes alone, for the exact form a runtime
// writes: the envelope holds field 8 (an update) or 4 (an added component)
// only, and that holds entity id, component id and payload, each once; or
// it holds field 2 (an added entity) with the entity id alone.
// Nothing else is taken (nullopt):
// ParseReceivedMessage and DecodeAhead then handle it. No envelope is built.
std::optional<DecodedUpdate> DecodePlainUpdateMessage(std::span<const std::uint8_t> bytes);
// The same into `out`, which a receiving thread keeps in place; false when
// nothing is taken (`out` is then to be discarded).
bool DecodePlainUpdateMessage(std::span<const std::uint8_t> bytes, DecodedUpdate& out);
// A received message that carries a decoded update and no envelope.
ReceivedMessage DecodedMessage(DecodedUpdate decoded);

// Frees what a received message holds without making a new root.
void ReleaseReceivedMessage(ReceivedMessage& message);

class PipelineNetwork {
 public:
  virtual ~PipelineNetwork() = default;
  // Waits for the next received message; false once the receive side has
  // shut down and holds nothing more.
  virtual bool Recv(ReceivedMessage& message) = 0;
  // Waits for the next received message, then takes it and whatever else
  // is already queued, up to out.size(); 0 as Recv's false. The default
  // takes one.
  virtual std::size_t RecvBatch(std::span<ReceivedMessage> out) {
    return !out.empty() && Recv(out[0]) ? 1 : 0;
  }
  // Queues a message for the writer thread (may block while the send queue
  // is full); dropped after a shutdown.
  virtual void Send(OutgoingMessagePtr message) = 0;
  // Latches the first error and shuts the queues down.
  virtual void Shutdown(shunt::ErrorCode code, std::string_view message) = 0;
};

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_PIPELINE_NETWORK_H_
