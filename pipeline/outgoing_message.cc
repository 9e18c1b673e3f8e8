#include "pipeline/outgoing_message.h"

#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "foundations/hot_path.h"
#include "foundations/isprintf.h"
#include "pipeline/handle_kind_ops.h"
#include "protocol/gen/component.pbio.h"
#include "protocol/gen/entity_command.pbio.h"
#include "schema_object/pbio_wire.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

using pbio::lib::ByteSpan;
using ::pbio::VarintLength;

// Runs the handle's conversion and, on success, puts a copy of the payload
// into the envelope's root through `set`; on failure the error is the
// message's own text (made by `what` only then: this runs for every message
// the writer sends) followed by the reason, and `damaged` tells whether the
// payload itself was refused. Memory running out is thrown, whichever step
// met it: it must not pass for a fault of the payload.
template <typename Handle, typename What, typename Set>
Result<FromWorkerRoot> Finish(FromWorkerRoot envelope, Handle& handle, bool& damaged, What&& what,
                              Set&& set) {
  auto payload = std::move(handle).IntoShuntData(&damaged);
  if (!payload) return MakeError(what() + ": " + payload.message());
  const ByteSpan copy = envelope->Copy(ByteSpan(payload->data(), payload->size()));
  if (copy.size() != payload->size()) throw std::bad_alloc();
  set(copy);
  // A member the root could not make (out of memory) is missing from the
  // envelope: never send what was not built.
  if (envelope->GetError()) throw std::bad_alloc();
  return envelope;
}

}  // namespace

OutgoingComponentUpdate::OutgoingComponentUpdate(long entity_id, unsigned int component_id,
                                                 ComponentUpdateHandle update)
    : entity_id_(entity_id), component_id_(component_id), update_(std::move(update)) {}

Result<FromWorkerRoot> OutgoingComponentUpdate::Message() && {
  FromWorkerRoot envelope;
  auto member = envelope->add_component_update();
  member.set_authority_epoch(0);
  member.set_entity_id(entity_id_);
  member.set_component_id(component_id_);
  return Finish(std::move(envelope), update_, damaged_,
                [&] {
                  return qsl::isprintf(
                      "failed to serialize update for entity ID %ld and component ID %u",
                      static_cast<long>(entity_id_), component_id_);
                },
                [&](ByteSpan bytes) { member.set_entity_component_update(bytes); });
}

OutgoingAddComponent::OutgoingAddComponent(long entity_id, unsigned int component_id,
                                           ComponentDataHandle data)
    : entity_id_(entity_id), component_id_(component_id), data_(std::move(data)) {}

Result<FromWorkerRoot> OutgoingAddComponent::Message() && {
  FromWorkerRoot envelope;
  auto member = envelope->add_add_component();
  member.set_entity_id(entity_id_);
  member.set_component_id(component_id_);
  return Finish(
      std::move(envelope), data_, damaged_,
      [&] {
                  return qsl::isprintf(
                      "failed to serialize snapshot for entity ID %ld and component ID %u",
                      static_cast<long>(entity_id_), component_id_);
                },
      [&](ByteSpan bytes) { member.set_entity_state(bytes); });
}

OutgoingCommandRequest::OutgoingCommandRequest(long entity_id, unsigned int component_id,
                                               unsigned int request_id,
                                               unsigned int timeout_millis,
                                               CommandRequestHandle request)
    : entity_id_(entity_id),
      component_id_(component_id),
      request_id_(request_id),
      timeout_millis_(timeout_millis),
      request_(std::move(request)) {}

Result<FromWorkerRoot> OutgoingCommandRequest::Message() && {
  FromWorkerRoot envelope;
  auto member = envelope->add_begin_command();
  member.set_request_id(request_id_);
  auto entity_request = member.add_request().add_entity_command_request();
  auto endpoint = entity_request.add_endpoint();
  endpoint.set_entity_id(entity_id_);
  endpoint.set_component_id(component_id_);
  return Finish(std::move(envelope), request_, damaged_,
                [&] {
                  return qsl::isprintf(
                      "failed to serialize command request with request ID %u to entity "
                      "ID %ld and component ID %u",
                      request_id_, static_cast<long>(entity_id_), component_id_);
                },
                [&](ByteSpan bytes) {
                  entity_request.set_payload(bytes);
                  // The deadline is the time-out itself, not an absolute time.
                  member.add_deadline().set_deadline_ms(timeout_millis_);
                });
}

OutgoingCommandResponse::OutgoingCommandResponse(long entity_id, unsigned int component_id,
                                                 unsigned int request_id,
                                                 CommandResponseHandle response)
    : entity_id_(entity_id),
      component_id_(component_id),
      request_id_(request_id),
      response_(std::move(response)) {}

Result<FromWorkerRoot> OutgoingCommandResponse::Message() && {
  FromWorkerRoot envelope;
  auto member = envelope->add_end_command();
  member.set_request_id(request_id_);
  auto entity_response = member.add_response().add_entity_command_response();
  return Finish(std::move(envelope), response_, damaged_,
                [&] {
                  return qsl::isprintf(
                      "failed to serialize command response for request ID %u to entity "
                      "ID %ld and component ID %u",
                      request_id_, static_cast<long>(entity_id_), component_id_);
                },
                [&](ByteSpan bytes) { entity_response.set_payload(bytes); });
}

namespace {

void PutVarint(std::uint8_t*& out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
}

// Tags: FromWorker.component_update (4) and OpaqueComponentUpdate's
// entity_id (1), component_id (2), entity_component_update (3),
// authority_epoch (5).
constexpr std::uint8_t kComponentUpdateTag = (4 << 3) | 2;
constexpr std::uint8_t kEntityIdTag = (1 << 3) | 0;
constexpr std::uint8_t kComponentIdTag = (2 << 3) | 0;
constexpr std::uint8_t kPayloadTag = (3 << 3) | 2;
constexpr std::uint8_t kAuthorityEpochTag = (5 << 3) | 0;

}  // namespace

qsl::unique_ptr<SerializedOutgoingMessage> SerializedOutgoingMessage::Make(std::int64_t stream_id,
                                                                        std::size_t size) {
  return qsl::make_unique_with_trailing<SerializedOutgoingMessage>(
      size, passkey<SerializedOutgoingMessage>(), stream_id, size);
}

Result<FromWorkerRoot> SerializedOutgoingMessage::Message() && {
  FromWorkerRoot envelope;
  const std::span<const std::uint8_t> bytes = SerializedBytes();
  auto parsed = envelope->MergeFrom(ByteSpan(bytes.data(), bytes.size()));
  if (!parsed.ok()) return parsed.forward_error();
  return envelope;
}

namespace {

// The payload of an update whose fields are all set values, none of them
// an object, and which clears nothing and carries no events:
//   entity_state (2) { <component id> { <the fields' own encoding> } }
// written by hand around the fields, the bytes the general conversion makes
// through its scratch root. A nested object would count two levels deeper
// there than here, so such updates (and any other shape) take the general
// conversion: nullopt then.
struct FlatUpdate {
  const Pbio_Object* fields;
  std::uint32_t component_id;
  std::uint64_t fields_length;
  std::uint64_t holder_length;   // component id tag, length, fields
  std::uint64_t payload_length;  // entity_state tag, length, holder
};

constexpr std::uint8_t kEntityStateTag = (2 << 3) | 2;

std::optional<FlatUpdate> MeasureFlatUpdate(std::uint32_t component_id,
                                            const worker::c::Schema_ComponentUpdate& update) {
  if (!update.valid() || component_id == 0 || component_id > ::pbio::kMaxFieldId) {
    return std::nullopt;
  }
  const Pbio_Object* fields = update.fields;
  if (ClearedFieldCount(&update) != 0 || update.events->count != 0 || fields->count == 0) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < fields->count; ++i) {
    if (fields->records[i].data_type == ::pbio::kObject) return std::nullopt;
  }
  const std::uint64_t length = ::pbio::ObjectLength(fields);
  // Well below 2 GiB, so no sum here can reach the envelope's limit.
  if (length >= (1u << 30)) return std::nullopt;
  const std::uint64_t component_tag = (std::uint64_t{component_id} << 3) | 2;
  FlatUpdate flat{fields, component_id, length, 0, 0};
  flat.holder_length = VarintLength(component_tag) + VarintLength(length) + length;
  flat.payload_length = 1 + VarintLength(flat.holder_length) + flat.holder_length;
  return flat;
}

// Writes what MeasureFlatUpdate measured at `out`; false when the fields
// did not take the measured room (the buffer is then unusable).
bool WriteFlatUpdate(const FlatUpdate& flat, std::uint8_t*& out) {
  *out++ = kEntityStateTag;
  PutVarint(out, flat.holder_length);
  PutVarint(out, (std::uint64_t{flat.component_id} << 3) | 2);
  PutVarint(out, flat.fields_length);
  std::uint8_t* const end = out + flat.fields_length;
  if (flat.fields_length != 0 && ::pbio::WriteObject(flat.fields, end) != out) return false;
  out = end;
  return true;
}

}  // namespace

QW_HOT_PATH std::optional<PlannedComponentUpdate> PlanComponentUpdate(
    std::int64_t entity_id, std::uint32_t component_id, const ComponentUpdateHandle& handle) {
  if (handle.schema() == nullptr || handle.user_handle() != nullptr) return std::nullopt;
  PlannedComponentUpdate plan;
  plan.entity_id = entity_id;
  plan.component_id = component_id;
  // A flat update is written straight into the envelope's bytes: no scratch
  // root and no second buffer on the sending thread.
  const std::optional<FlatUpdate> flat = MeasureFlatUpdate(component_id, *handle.schema());
  if (flat) {
    plan.fields = flat->fields;
    plan.fields_length = flat->fields_length;
    plan.holder_length = flat->holder_length;
    plan.payload_size = flat->payload_length;
  } else {
    std::optional<Result<PayloadBytes>> converted;
    try {
      converted.emplace(detail::KindOps<detail::ComponentUpdateTraits>::ToShunt(
          handle.metadata(), *handle.schema()));
    } catch (const std::bad_alloc&) {
      return std::nullopt;  // the writer tries again, and reports it if it fails
    }
    if (!*converted) return std::nullopt;
    plan.payload.emplace(std::move(**converted));
    plan.payload_size = plan.payload->size();
  }
  // The fields in the order the envelope's root writes them: entity id,
  // component id, payload, authority epoch (always 0).
  plan.inner_size = 1 + VarintLength(static_cast<std::uint64_t>(entity_id)) + 1 +
                    VarintLength(component_id) + 1 + VarintLength(plan.payload_size) +
                    plan.payload_size + 2;
  plan.size = 1 + VarintLength(plan.inner_size) + plan.inner_size;
  return plan;
}

QW_HOT_PATH bool WriteComponentUpdate(const PlannedComponentUpdate& plan, std::uint8_t* out) {
  *out++ = kComponentUpdateTag;
  PutVarint(out, plan.inner_size);
  *out++ = kEntityIdTag;
  PutVarint(out, static_cast<std::uint64_t>(plan.entity_id));
  *out++ = kComponentIdTag;
  PutVarint(out, plan.component_id);
  *out++ = kPayloadTag;
  PutVarint(out, plan.payload_size);
  if (plan.fields != nullptr) {
    const FlatUpdate flat{plan.fields, plan.component_id, plan.fields_length, plan.holder_length,
                          plan.payload_size};
    if (!WriteFlatUpdate(flat, out)) return false;
  } else {
    if (!plan.payload->empty()) std::memcpy(out, plan.payload->data(), plan.payload->size());
    out += plan.payload->size();
  }
  *out++ = kAuthorityEpochTag;
  *out++ = 0;
  return true;
}

OutgoingMessagePtr SerializeComponentUpdateNow(std::int64_t entity_id, std::uint32_t component_id,
                                               ComponentUpdateHandle& handle) {
  const std::optional<PlannedComponentUpdate> plan =
      PlanComponentUpdate(entity_id, component_id, handle);
  if (!plan) return nullptr;
  auto message = SerializedOutgoingMessage::Make(entity_id, plan->size);
  // Out of memory: the caller queues the general message, which reports it.
  if (message == nullptr || !WriteComponentUpdate(*plan, message->Bytes())) return nullptr;
  return message;
}

StoredOutgoingMessage::StoredOutgoingMessage(std::int64_t stream_id) : stream_id_(stream_id) {}

Result<FromWorkerRoot> StoredOutgoingMessage::Message() && {
  if (taken_) return MakeError("outgoing message already handed over");
  taken_ = true;
  // Its creator filled it without looking: a part the root could not make
  // (out of memory) would leave a message that says something else.
  if (auto error = envelope_->GetError()) {
    return MakeError("outgoing message could not be built: " + qsl::string(*error));
  }
  return std::move(envelope_);
}

}  // namespace quendalith
