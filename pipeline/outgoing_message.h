// OutgoingMessage: one item of the network layer's send queue. It builds
// its worker-to-runtime envelope (a FromWorker in a root of its own) only
// when the network writer thread asks for it, so a send call of user data
// only moves a handle: the serialize callback, the payload conversion and
// the copy into the envelope run on the writer thread.
//
// Every message names its stream id: the entity id it is about, or 0 (log
// messages, metrics, system command requests, the reply to a ping).
//
// Messages made from handles own them: destroying an unsent message frees
// the user object through the vtable's free callback on the destroying
// thread, so a vtable's user data must be usable from the writer thread.
//
// A component update made from a schema object alone (no user object, so
// no user callback is involved) is written to its envelope bytes at once,
// on the sending thread (SerializeComponentUpdateNow): the writer then only
// hands the bytes on, and the schema object is freed where it was made.
//
// Threads: constructed on any thread; Message() && runs once, on the writer
// thread, and the message is destroyed right after.
#ifndef QUENDALITH_PIPELINE_OUTGOING_MESSAGE_H_
#define QUENDALITH_PIPELINE_OUTGOING_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/passkey.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "pipeline/managed_client_handle.h"
#include "protocol/gen/from_worker.pbio.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith {

using FromWorkerRoot = pbio::lib::PbioRoot<pbio_temporary::quendalith::protocol::FromWorker>;

class OutgoingMessage {
 public:
  virtual ~OutgoingMessage() = default;
  // The envelope; an error text when the payload cannot be made. Memory
  // running out throws std::bad_alloc.
  [[nodiscard]] virtual Result<FromWorkerRoot> Message() && = 0;
  // After Message() failed: the C call whose payload was refused because
  // the schema object its serialize callback built holds an error, a fault
  // the user is told of while the connection goes on; null for any other
  // failure.
  virtual const char* RefusedPayloadCall() const { return nullptr; }
  // A command request's id, which its failure op carries; -1 otherwise.
  virtual std::int64_t RequestId() const { return -1; }
  virtual std::int64_t StreamId() const = 0;
  // The envelope's bytes when they were written already; empty otherwise
  // (an envelope is never empty).
  virtual std::span<const std::uint8_t> SerializedBytes() const { return {}; }
  // True when a part of a message built on the sending thread could not be
  // made (memory ran out): such a message must not be queued.
  virtual bool Incomplete() const { return false; }
};

using OutgoingMessagePtr = qsl::unique_ptr<OutgoingMessage>;

class OutgoingComponentUpdate final : public OutgoingMessage {
 public:
  OutgoingComponentUpdate(long entity_id, unsigned int component_id,
                          ComponentUpdateHandle update);
  Result<FromWorkerRoot> Message() && override;
  std::int64_t StreamId() const override { return entity_id_; }
  const char* RefusedPayloadCall() const override {
    return damaged_ ? "Worker_Connection_SendComponentUpdate" : nullptr;
  }

 private:
  std::int64_t entity_id_;
  std::uint32_t component_id_;
  ComponentUpdateHandle update_;
  bool damaged_ = false;
};

class OutgoingAddComponent final : public OutgoingMessage {
 public:
  OutgoingAddComponent(long entity_id, unsigned int component_id, ComponentDataHandle data);
  Result<FromWorkerRoot> Message() && override;
  std::int64_t StreamId() const override { return entity_id_; }
  const char* RefusedPayloadCall() const override {
    return damaged_ ? "Worker_Connection_SendAddComponent" : nullptr;
  }

 private:
  std::int64_t entity_id_;
  std::uint32_t component_id_;
  ComponentDataHandle data_;
  bool damaged_ = false;
};

class OutgoingCommandRequest final : public OutgoingMessage {
 public:
  OutgoingCommandRequest(long entity_id, unsigned int component_id, unsigned int request_id,
                         unsigned int timeout_millis, CommandRequestHandle request);
  Result<FromWorkerRoot> Message() && override;
  std::int64_t StreamId() const override { return entity_id_; }
  const char* RefusedPayloadCall() const override {
    return damaged_ ? "Worker_Connection_SendCommandRequest" : nullptr;
  }
  std::int64_t RequestId() const override { return request_id_; }

 private:
  std::int64_t entity_id_;
  std::uint32_t component_id_;
  std::uint32_t request_id_;
  std::uint32_t timeout_millis_;
  CommandRequestHandle request_;
  bool damaged_ = false;
};

class OutgoingCommandResponse final : public OutgoingMessage {
 public:
  OutgoingCommandResponse(long entity_id, unsigned int component_id, unsigned int request_id,
                          CommandResponseHandle response);
  Result<FromWorkerRoot> Message() && override;
  std::int64_t StreamId() const override { return entity_id_; }
  const char* RefusedPayloadCall() const override {
    return damaged_ ? "Worker_Connection_SendCommandResponse" : nullptr;
  }

 private:
  std::int64_t entity_id_;
  std::uint32_t component_id_;
  std::uint32_t request_id_;
  CommandResponseHandle response_;
  bool damaged_ = false;
};

// A message whose envelope its creator fills at once (log messages,
// metrics, interest, removed components, acknowledgements, command
// failures, system commands, pongs). Throws std::bad_alloc when no root can
// be made.
class StoredOutgoingMessage final : public OutgoingMessage {
 public:
  explicit StoredOutgoingMessage(std::int64_t stream_id);
  // The envelope, to fill before the message is sent.
  FromWorkerRoot& Message() & { return envelope_; }
  // Hands the envelope over; never fails. A second call yields an error.
  Result<FromWorkerRoot> Message() && override;
  std::int64_t StreamId() const override { return stream_id_; }
  bool Incomplete() const override { return envelope_->GetError().has_value(); }

 private:
  std::int64_t stream_id_;
  bool taken_ = false;
  FromWorkerRoot envelope_;
};

// A message whose envelope bytes were written when it was made. The bytes
// live in the message's own block, right after it: one allocation per
// message, handed to the writer thread whole. Message() parses them back
// (for the traffic log) and leaves the bytes in place.
class SerializedOutgoingMessage final : public OutgoingMessage {
 public:
  // A message of `size` bytes for its creator to write through Bytes();
  // null when no memory is left.
  static qsl::unique_ptr<SerializedOutgoingMessage> Make(std::int64_t stream_id,
                                                         std::size_t size);
  // Only through Make, which provides the trailing storage.
  SerializedOutgoingMessage(passkey<SerializedOutgoingMessage>, std::int64_t stream_id,
                            std::size_t size)
      : stream_id_(stream_id), size_(size) {}
  Result<FromWorkerRoot> Message() && override;
  std::int64_t StreamId() const override { return stream_id_; }
  std::span<const std::uint8_t> SerializedBytes() const override {
    return {reinterpret_cast<const std::uint8_t*>(this + 1), size_};
  }
  std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }

 private:
  std::int64_t stream_id_;
  std::size_t size_;
};

// The plan of an update's envelope written on the sending thread: its
// size, and what WriteComponentUpdate needs to write it. Made when the
// handle holds a schema object and no user object, and its payload can be
// made; nullopt otherwise (the handle is untouched either way).
struct PlannedComponentUpdate {
  std::int64_t entity_id = 0;
  std::uint32_t component_id = 0;
  std::size_t size = 0;  // the envelope's bytes
  std::uint64_t inner_size = 0;
  std::uint64_t payload_size = 0;
  // A flat update's fields, written in place (null: `payload` holds it).
  const Pbio_Object* fields = nullptr;
  std::uint64_t fields_length = 0;
  std::uint64_t holder_length = 0;
  std::optional<qsl::vector<std::uint8_t>> payload;
};
std::optional<PlannedComponentUpdate> PlanComponentUpdate(std::int64_t entity_id,
                                                          std::uint32_t component_id,
                                                          const ComponentUpdateHandle& handle);
// Writes the planned envelope's `plan.size` bytes at `out`, byte for byte
// what an OutgoingComponentUpdate of the same handle serialises to; false
// when the fields did not take the measured room (`out` is then garbage).
// The handle must still be alive.
[[nodiscard]] bool WriteComponentUpdate(const PlannedComponentUpdate& plan, std::uint8_t* out);

// The update's envelope written now (plan, one block, write). Null when no
// plan is made, or without memory: the caller then queues an
// OutgoingComponentUpdate, which reports the failure in order. On success
// the handle is left to the caller to destroy.
OutgoingMessagePtr SerializeComponentUpdateNow(std::int64_t entity_id, std::uint32_t component_id,
                                               ComponentUpdateHandle& handle);

}  // namespace quendalith

#endif  // QUENDALITH_PIPELINE_OUTGOING_MESSAGE_H_
