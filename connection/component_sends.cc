// Send calls of user data: component updates, added and removed
// components, entity command requests, responses and failures.
#include <new>
#include <optional>
#include <utility>

#include "connection/component_id_range.h"
#include "connection/connection_metrics.h"
#include "connection/send_calls.h"
#include "foundations/hot_path.h"
#include "foundations/isprintf.h"
#include "pipeline/handle_kind_ops.h"
#include "pipeline/outgoing_message.h"
#include "protocol/int32_id_field.h"
#include "schema_object/pbio_wire.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

namespace m = connection_metrics;
using send_detail::NoVtableText;
using send_detail::Trace;
using worker::c::Worker_ComponentVtable;

// Null parameters count as a wish for the local op, so a caller that passes none gets it; with
// parameters, just the short-circuited value does.
bool WantsLoopback(const worker::c::Worker_UpdateParameters* parameters) {
  return parameters == nullptr ||
         parameters->loopback == worker::c::WORKER_COMPONENT_UPDATE_LOOPBACK_SHORT_CIRCUITED;
}

// The library's copy of a user handle, through the vtable's copy callback
// of the kind; null without a callback or without a handle to copy.
template <typename Traits>
void* CopyOfUserHandle(const Worker_ComponentVtable& vtable, const detail::HandleMetadata& m,
                       void* user_handle) {
  if (user_handle == nullptr || !detail::KindOps<Traits>::CanCopy(vtable)) return nullptr;
  return detail::CopyUserHandle<Traits>(vtable, m, user_handle);
}

// A handle owning `schema` and a copy of the record's user handle.
template <typename Traits>
ManagedClientHandle<Traits> MakeHandle(const Worker_ComponentVtable& vtable,
                                       detail::HandleMetadata m,
                                       typename Traits::SchemaType* schema, void* user_handle) {
  // The handle is told to own the schema object when there is one. The user handle goes in as a
  // copy made at this point, so the record's own handle stays with the caller.
  return ManagedClientHandle<Traits>(m, &vtable, schema, schema != nullptr,
                                     CopyOfUserHandle<Traits>(vtable, m, user_handle));
}

// Picks the destroy call at compile time from the schema's type. Null is accepted, so callers can
// pass the result of std::exchange on a record without testing it first. The last branch stands
// for command responses, so a further schema type needs a branch of its own.
template <typename Schema>
void DestroySchema(Schema* schema) {
  if (schema == nullptr) return;
  if constexpr (std::is_same_v<Schema, worker::c::Schema_ComponentUpdate>) {
    worker::c::Schema_DestroyComponentUpdate(schema);
  } else if constexpr (std::is_same_v<Schema, worker::c::Schema_ComponentData>) {
    worker::c::Schema_DestroyComponentData(schema);
  } else if constexpr (std::is_same_v<Schema, worker::c::Schema_CommandRequest>) {
    worker::c::Schema_DestroyCommandRequest(schema);
  } else {
    worker::c::Schema_DestroyCommandResponse(schema);
  }
}

// A second, independent copy of a handle's data for the loopback op, with
// room for it made in the loopback list: once the message is queued the op
// is added without failing. A copy that could not be made whole (memory ran
// out) throws std::bad_alloc: the op must carry what was sent.
template <typename Traits>
ManagedClientHandle<Traits> LoopbackCopy(Worker_Connection& connection,
                                         const ManagedClientHandle<Traits>& handle,
                                         void* user_handle) {
  using Ops = detail::KindOps<Traits>;
  typename Traits::SchemaType* schema = nullptr;
  // A handle without a schema object carries just its user handle, so the copy then has no schema
  // either and none of the failures below apply.
  if (handle.schema() != nullptr) {
    schema = Ops::Copy(handle.schema());
    if (schema == nullptr) throw std::bad_alloc();
    if (Ops::GetError(schema) != nullptr) {
      // No handle owns the new object yet, so it has to be destroyed by hand before the throw.
      DestroySchema(schema);
      throw std::bad_alloc();
    }
  }
  // The user handle is copied a second time, from the caller's record, so the sent data and the
  // loopback op do not share one. The reservation may throw as well, which is why callers run all
  // this before they send.
  auto copy = MakeHandle<Traits>(*handle.vtable(), handle.metadata(), schema, user_handle);
  connection.global_data.loopback_ops().ReserveOne(copy);
  return copy;
}

// prefix + what + " has a null schema_type and its vtable has no serialize
// callback to make one."
qsl::string NoSchemaText(std::string_view prefix, std::string_view what) {
  return qsl::string(prefix) + qsl::string(what) +
         " has a null schema_type and its vtable has no serialize callback to make one.";
}

// Takes the record's schema object and looks its vtable up; an unusable
// record (null, a component id out of range, a component without vtable,
// nothing the writer could serialise) destroys the object, shuts the
// connection down and gives nothing. `what` names the record ("the update").
template <typename Traits, typename Record>
std::optional<ManagedClientHandle<Traits>> TakeHandle(Worker_Connection& connection,
                                                      Record* record, std::string_view prefix,
                                                      std::string_view what) {
  // There is no record to take a schema object from, so this exit has nothing to destroy.
  if (record == nullptr) {
    connection.ShutdownWithInvalidArgumentError(qsl::string(prefix) + qsl::string(what) +
                                                " is null.");
    return std::nullopt;
  }
  // Clearing the record's pointer moves ownership here, before any check can fail. The early
  // returns below therefore destroy the object themselves, and a caller that cleans up its record
  // after a refusal finds null instead of freeing the object twice.
  auto* schema = std::exchange(record->schema_type, nullptr);
  const std::uint32_t component_id = record->component_id;
  if (!IsValidComponentId(component_id)) {
    DestroySchema(schema);
    connection.ShutdownWithInvalidArgumentError(qsl::string(prefix) +
                                                ComponentIdRangeText(component_id));
    return std::nullopt;
  }
  // The kinds sent through here are updates, component data and command responses, so the response
  // limit is the right one for the command case. That limit is 536870911 / 2 = 268435455, whose
  // field 2i is 536870910; one index more would give 536870912, which no longer fits.
  if constexpr (Traits::kIsCommand) {
    if (!IsValidCommandIndex(record->command_index, kMaxCommandResponseIndex)) {
      DestroySchema(schema);
      connection.ShutdownWithInvalidArgumentError(
          qsl::string(prefix) +
          CommandIndexRangeText(record->command_index, kMaxCommandResponseIndex));
      return std::nullopt;
    }
  }
  const worker::c::Worker_ComponentVtable* vtable = nullptr;
  try {
    vtable = connection.global_data.LookupComponentVtable(component_id, connection.api_logger);
  } catch (...) {
    DestroySchema(schema);  // taken over: the caller no longer has it
    throw;
  }
  if (vtable == nullptr) {
    DestroySchema(schema);
    connection.ShutdownWithInvalidArgumentError(NoVtableText(prefix, component_id));
    return std::nullopt;
  }
  // With no schema object the data has to come from the user handle through the serialize
  // callback. Finding out here that the callback is missing refuses the call before anything is
  // queued. The schema is null on this path, so there is nothing to destroy.
  if (schema == nullptr && detail::KindOps<Traits>::SerializeFn(*vtable) == nullptr) {
    connection.ShutdownWithInvalidArgumentError(NoSchemaText(prefix, what));
    return std::nullopt;
  }
  // Unlike the refusals above, a damaged payload is just logged: the send fails, but this step
  // does not shut the connection down. A null schema passes, since its data is still to be
  // serialised.
  if (send_detail::RefusedPayload(connection, prefix, schema)) {
    DestroySchema(schema);
    return std::nullopt;
  }
  // The command index stays 0 for updates and component data, which have none.
  detail::HandleMetadata metadata{component_id, 0};
  if constexpr (Traits::kIsCommand) metadata.command_index = record->command_index;
  return MakeHandle<Traits>(*vtable, metadata, schema, record->user_handle);
}

}  // namespace

// Returns 0 once the update has been passed to the network layer and -1 when TakeHandle refused
// it. Three routes are tried in turn: bytes written through SendSerialized, bytes in a message of
// their own, and last the handle itself, left for the writer to serialise. The update's schema
// object belongs to this call from TakeHandle on, whichever route is used.
QW_HOT_PATH int SendComponentUpdate(Worker_Connection& connection, std::int64_t entity_id,
                                    worker::c::Worker_ComponentUpdate* update,
                                    const worker::c::Worker_UpdateParameters* parameters) {
  auto handle = TakeHandle<detail::ComponentUpdateTraits>(
      connection, update, "failed to send component update: ", "the update");
  if (!handle) return -1;
  const std::uint32_t component_id = update->component_id;
  std::optional<ComponentUpdateHandle> loopback;
  // Has to come before the send for two reasons: the copy can throw, and then nothing has gone out
  // yet; and the last route below moves the handle away, after which there would be nothing to
  // copy.
  if (WantsLoopback(parameters)) loopback.emplace(LoopbackCopy(connection, *handle, update->user_handle));
  // Counted first: a locked operation right after the message's stores
  // would wait for them.
  m::kComponentUpdateSendsRate.Add(connection.metrics);
  // A schema object alone is written here, into this thread's send ring
  // when it has room (or a block of its own), so the writer only passes the
  // bytes on; otherwise the writer serialises (and runs the vtable's
  // callback) as before.
  bool sent = false;
  // An empty plan means the update cannot be written here and goes straight to the last route. The
  // plan is made from the handle, so the handle must stay in place while the plan is in use;
  // neither of the two byte routes moves it.
  if (const auto plan = PlanComponentUpdate(entity_id, component_id, *handle)) {
    sent = connection.network_layer.SendSerialized(
        entity_id, plan->size, [&](std::uint8_t* out) { return WriteComponentUpdate(*plan, out); });
    if (!sent) {
      // Second route, with the same plan and size but a message of its own. If the message cannot
      // be made or the write fails, `sent` stays false and the intact handle still goes out by the
      // route below, so a failure here does not lose the update.
      auto message = SerializedOutgoingMessage::Make(entity_id, plan->size);
      if (message != nullptr && WriteComponentUpdate(*plan, message->Bytes())) {
        connection.network_layer.Send(std::move(message));
        sent = true;
      }
    }
  }
  // The one place that gives the handle up. The test on `sent` keeps an update that already went
  // out as bytes from being queued a second time.
  if (!sent) {
    connection.network_layer.Send(
        qsl::make_unique<OutgoingComponentUpdate>(entity_id, component_id, std::move(*handle)));
  }
  // After the send, into the room made above: an op for what was sent.
  if (loopback) connection.global_data.loopback_ops().ComponentUpdate(entity_id, std::move(*loopback));
  Trace(connection, [&] {
    return qsl::isprintf("<ComponentUpdate> entity: %ld, component: %u", static_cast<long>(entity_id),
                         component_id);
  });
  return 0;
}

// Follows the same steps as a component update, except that the handle always goes to the writer
// as an object. Returns 0 when the message was queued and -1 when the call was refused.
int SendAddComponent(Worker_Connection& connection, std::int64_t entity_id,
                     worker::c::Worker_ComponentData* data,
                     const worker::c::Worker_UpdateParameters* parameters) {
  // The schema object is destroyed even though the feature is off, so the caller loses it on this
  // refusal as on the later ones. This case is logged and leaves the connection up. A null record
  // skips the branch and reaches TakeHandle, which shuts the connection down whatever the feature
  // setting.
  if (data != nullptr && connection.parameters.enable_dynamic_components == 0) {
    DestroySchema(std::exchange(data->schema_type, nullptr));
    connection.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR,
                              "SendAddComponent called but the dynamic components feature is not "
                              "enabled in the connection parameters.");
    return -1;
  }
  auto handle = TakeHandle<detail::ComponentDataTraits>(connection, data, "failed to add component: ",
                                                        "the component data");
  if (!handle) return -1;
  const std::uint32_t component_id = data->component_id;
  std::optional<ComponentDataHandle> loopback;
  // Copied while the handle is still whole: the send below moves it into the message.
  if (WantsLoopback(parameters)) loopback.emplace(LoopbackCopy(connection, *handle, data->user_handle));
  connection.network_layer.Send(
      qsl::make_unique<OutgoingAddComponent>(entity_id, component_id, std::move(*handle)));
  if (loopback) connection.global_data.loopback_ops().AddComponent(entity_id, std::move(*loopback));
  m::kAddComponentSendsRate.Add(connection.metrics);
  Trace(connection, [&] {
    return qsl::isprintf("<AddComponent> entity: %ld, component: %u", static_cast<long>(entity_id),
                         component_id);
  });
  return 0;
}

// There is no record here, hence no schema object to take or destroy. The function returns
// nothing, so a refusal shows itself through the log or the connection's shutdown. The feature
// check comes first: with dynamic components off, even an id out of range is just logged.
void SendRemoveComponent(Worker_Connection& connection, std::int64_t entity_id,
                         std::uint32_t component_id,
                         const worker::c::Worker_UpdateParameters* parameters) {
  if (connection.parameters.enable_dynamic_components == 0) {
    connection.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR,
                              "SendRemoveComponent called but the dynamic components feature is "
                              "not enabled in the connection parameters.");
    return;
  }
  if (!IsValidComponentId(component_id)) {
    connection.ShutdownWithInvalidArgumentError("failed to remove component: " +
                                                ComponentIdRangeText(component_id));
    return;
  }
  // The message field is a signed 32-bit integer while the API's id is unsigned. An id that passed
  // the range check is at most 536870911, well below the signed limit of 2147483647, so the
  // conversion keeps its value.
  auto wire_id = protocol::NarrowToInt32Field(component_id, "component id");
  if (!wire_id.ok()) {
    connection.ShutdownWithInvalidArgumentError("failed to remove component: " +
                                                wire_id.error().message);
    return;
  }
  auto message = qsl::make_unique<StoredOutgoingMessage>(entity_id);
  if (message == nullptr) throw std::bad_alloc();  // caught at the C boundary
  auto removal = message->Message()->add_remove_component();
  removal.set_entity_id(entity_id);
  removal.set_component_id(wire_id.value());
  // Room for the loopback op first: once the message is queued, adding it
  // cannot fail.
  if (WantsLoopback(parameters)) connection.global_data.loopback_ops().ReserveUpdates(1);
  connection.network_layer.Send(std::move(message));
  m::kRemoveComponentSendsRate.Add(connection.metrics);
  Trace(connection, [&] {
    return qsl::isprintf("<RemoveComponent> entity: %ld, component: %u",
                         static_cast<long>(entity_id), component_id);
  });
  // Must be the same condition as the one that reserved room before the send; an op added without
  // that reservation could fail after the removal has already been queued.
  if (WantsLoopback(parameters)) {
    connection.global_data.loopback_ops().RemoveComponent(entity_id, component_id);
  }
}

// Returns the request id from the command handler, or -1 when the request is refused. It does not
// go through TakeHandle, because it takes the schema object later, after the vtable lookup, and
// because requests have a higher index limit than responses.
std::int64_t SendCommandRequest(Worker_Connection& connection, std::int64_t entity_id,
                                worker::c::Worker_CommandRequest* request,
                                const std::uint32_t* timeout_millis,
                                const worker::c::Worker_CommandParameters* parameters) {
  constexpr std::string_view kPrefix = "failed to send command request: ";
  if (request == nullptr) {
    connection.ShutdownWithInvalidArgumentError(qsl::string(kPrefix) + "the request is null.");
    return -1;
  }
  const std::uint32_t component_id = request->component_id;
  if (!IsValidComponentId(component_id)) {
    // The object has not been taken yet at this point, so it is taken and destroyed in one step,
    // leaving null in the record.
    DestroySchema(std::exchange(request->schema_type, nullptr));
    connection.ShutdownWithInvalidArgumentError(qsl::string(kPrefix) +
                                                ComponentIdRangeText(component_id));
    return -1;
  }
  // The request limit is (536870911 + 1) / 2 = 268435456. Its field 2i - 1 is 536870911, exactly
  // the largest field number, so requests may go one index higher than responses.
  if (!IsValidCommandIndex(request->command_index, kMaxCommandRequestIndex)) {
    DestroySchema(std::exchange(request->schema_type, nullptr));
    connection.ShutdownWithInvalidArgumentError(
        qsl::string(kPrefix) +
        CommandIndexRangeText(request->command_index, kMaxCommandRequestIndex));
    return -1;
  }
  // Done before the schema object is taken, so no cleanup is needed if the lookup throws: the
  // record still holds the object.
  const auto* vtable =
      connection.global_data.LookupComponentVtable(component_id, connection.api_logger);
  if (vtable == nullptr) {
    // The caller keeps the schema object in this one case.
    connection.ShutdownWithInvalidArgumentError(NoVtableText(kPrefix, component_id));
    return -1;
  }
  // From here on the call owns the object, and the exits below must destroy it or pass it on to
  // the handle.
  auto* schema = std::exchange(request->schema_type, nullptr);
  if (schema == nullptr && vtable->command_request_serialize == nullptr) {
    connection.ShutdownWithInvalidArgumentError(NoSchemaText(kPrefix, "the request"));
    return -1;
  }
  if (send_detail::RefusedPayload(connection, kPrefix, schema)) {
    DestroySchema(schema);
    return -1;
  }
  auto handle = MakeHandle<detail::CommandRequestTraits>(
      *vtable, {component_id, request->command_index}, schema, request->user_handle);
  m::kCommandRequestSendsRate.Add(connection.metrics);
  // Null parameters mean no short-circuiting here, the opposite of the update calls, where null
  // parameters ask for the loopback op.
  const bool allow_short_circuit = parameters != nullptr && parameters->allow_short_circuit != 0;
  // The handler takes the handle over and reports two things: the id to return to the caller and
  // whether the request was short-circuited. A short-circuited request counts in both metrics,
  // since the general one was raised before the call.
  const auto [id, short_circuited] = connection.command_handler.HandleOutgoingEntityRequest(
      entity_id, std::move(handle), send_detail::TimeoutOrDefault(connection, timeout_millis),
      allow_short_circuit);
  if (short_circuited) m::kCommandRequestsShortCircuitedRate.Add(connection.metrics);
  return id;
}

// A return of 0 means that the record was accepted and given to the command handler. The handler's
// own result just tells whether the response was short-circuited; it feeds the metric and does not
// change what the caller sees.
int SendCommandResponse(Worker_Connection& connection, std::int64_t request_id,
                        worker::c::Worker_CommandResponse* response) {
  auto handle = TakeHandle<detail::CommandResponseTraits>(
      connection, response, "failed to send command response: ", "the response");
  if (!handle) return -1;
  m::kCommandResponseSendsRate.Add(connection.metrics);
  if (connection.command_handler.HandleOutgoingEntityResponse(request_id, std::move(*handle))) {
    m::kCommandResponsesShortCircuitedRate.Add(connection.metrics);
  }
  return 0;
}

void SendCommandFailure(Worker_Connection& connection, std::int64_t request_id,
                        const char* message) {
  // Checked before the metric is raised, so a refused call is not counted as a sent failure.
  if (message == nullptr) {
    connection.ShutdownWithInvalidArgumentError(
        "failed to send command failure: the message is null.");
    return;
  }
  m::kCommandFailureSendsRate.Add(connection.metrics);
  if (connection.command_handler.HandleOutgoingEntityResponseFailure(request_id, message)) {
    m::kCommandFailuresShortCircuitedRate.Add(connection.metrics);
  }
}

// These overloads give a record the ending of a refused send when there is no connection to send
// on: the schema object is taken out and destroyed, the record's pointer becomes null, and the
// result is -1. The user handle is left alone. A null record is accepted.
int RefuseWithoutConnection(worker::c::Worker_ComponentUpdate* record) {
  if (record != nullptr) DestroySchema(std::exchange(record->schema_type, nullptr));
  return -1;
}
int RefuseWithoutConnection(worker::c::Worker_ComponentData* record) {
  if (record != nullptr) DestroySchema(std::exchange(record->schema_type, nullptr));
  return -1;
}
int RefuseWithoutConnection(worker::c::Worker_CommandRequest* record) {
  if (record != nullptr) DestroySchema(std::exchange(record->schema_type, nullptr));
  return -1;
}
int RefuseWithoutConnection(worker::c::Worker_CommandResponse* record) {
  if (record != nullptr) DestroySchema(std::exchange(record->schema_type, nullptr));
  return -1;
}
// Does the same for an array. A null array is skipped whatever the count says, and a count of 0
// touches nothing.
int RefuseWithoutConnection(std::uint32_t count, worker::c::Worker_ComponentData* records) {
  if (records != nullptr) {
    for (std::uint32_t i = 0; i < count; ++i) RefuseWithoutConnection(&records[i]);
  }
  return -1;
}

namespace send_detail {

qsl::string NoVtableText(std::string_view prefix, std::uint32_t component_id) {
  qsl::string text(prefix);
  text += qsl::isprintf(
      "component with ID %u was not registered and no default vtable was found.", component_id);
  return text;
}

namespace {

// The result is always true, so that a check can log and report the refusal in one return
// statement. It writes to the log and leaves the connection open.
bool Refuse(Worker_Connection& connection, std::string_view prefix, std::string_view reason) {
  qsl::string text(prefix);
  text += reason;
  connection.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, text);
  return true;
}

// Out of the send's way: only a damaged payload gets here.
[[gnu::cold, gnu::noinline]] bool RefuseDamaged(Worker_Connection& connection,
                                                std::string_view prefix, bool too_deep,
                                                const char* error) {
  // Depth has to be tested first: a payload that is too deep may come without an error text, and
  // then `error` is null and must not reach the string below.
  if (too_deep) return Refuse(connection, prefix, ::pbio::kErrorTooDeep);
  return Refuse(connection, prefix, qsl::string("the payload holds an error: ") + error);
}

// Shared by the three kinds that hold a single root object; each passes its own error getter. A
// missing schema or root is not a refusal, because there is no payload to find damaged.
template <typename Schema>
bool RefusedRootValue(Worker_Connection& connection, std::string_view prefix,
                      const Schema* schema, const char* (*get_error)(const Schema*)) {
  if (schema == nullptr || schema->root == nullptr) return false;
  const bool too_deep = ::pbio::NestsTooDeep(RootValueObject(schema));
  const char* error = get_error(schema);
  if (!too_deep && error == nullptr) [[likely]] return false;
  return RefuseDamaged(connection, prefix, too_deep, error);
}

}  // namespace

bool RefusedPayload(Worker_Connection& connection, std::string_view prefix,
                    const worker::c::Schema_ComponentUpdate* schema) {
  if (schema == nullptr || !schema->valid()) return false;
  // An update holds two separate objects, fields and events, so both are measured and either one
  // can make the whole update too deep.
  const bool too_deep = ::pbio::NestsTooDeep(schema->fields) || ::pbio::NestsTooDeep(schema->events);
  const char* error = worker::c::Schema_ComponentUpdateGetError(schema);
  if (!too_deep && error == nullptr) [[likely]] return false;
  return RefuseDamaged(connection, prefix, too_deep, error);
}
bool RefusedPayload(Worker_Connection& connection, std::string_view prefix,
                    const worker::c::Schema_ComponentData* schema) {
  return RefusedRootValue(connection, prefix, schema, &worker::c::Schema_ComponentDataGetError);
}
bool RefusedPayload(Worker_Connection& connection, std::string_view prefix,
                    const worker::c::Schema_CommandRequest* schema) {
  return RefusedRootValue(connection, prefix, schema, &worker::c::Schema_CommandRequestGetError);
}
bool RefusedPayload(Worker_Connection& connection, std::string_view prefix,
                    const worker::c::Schema_CommandResponse* schema) {
  return RefusedRootValue(connection, prefix, schema, &worker::c::Schema_CommandResponseGetError);
}

// Null and a pointer to 0 both select the connection's default, so a caller cannot ask for a
// time-out of zero. A pointer to 250 gives 250.
std::uint32_t TimeoutOrDefault(const Worker_Connection& connection, const std::uint32_t* timeout) {
  if (timeout != nullptr && *timeout != 0) return *timeout;
  return connection.parameters.network.default_command_timeout_millis;
}

}  // namespace send_detail
}  // namespace quendalith
