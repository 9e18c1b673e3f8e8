// Received command messages: requests to this worker, responses to its
// entity commands, and the results of its system commands.
#include <utility>

#include "foundations/isprintf.h"
#include "pipeline/message_handlers.h"
#include "protocol/gen/entity_query.pbio.h"
#include "protocol/gen/entity_state.pbio.h"

namespace quendalith::message_pipeline {
namespace {

namespace proto = pbio_temporary::quendalith::protocol;

// Turns an absent nested message into an empty one, so lookups can be chained without a check at
// each level. Absence is lost on the way: callers for whom it matters ask the message itself, as
// with `has_caller_metadata()` below.
template <typename T>
T OrEmpty(const std::optional<T>& message) {
  return message ? *message : T::EmptyDefault();
}

// A view, not a copy: the message's bytes must outlive the span.
PayloadSpan Span(pbio::lib::ByteSpan bytes) { return PayloadSpan(bytes.data(), bytes.size()); }

// Builds the text that goes back to the caller. For component 54 it ends "authoritative over
// target component 54" followed by `what`, so `what` has to be a phrase that continues the
// sentence.
qsl::string Refusal(InternalData& context, std::uint32_t c, const char* what) {
  return qsl::string("Worker ") + context.state.worker_id() +
         qsl::isprintf(" authoritative over target component %u %s", c, what);
}

}  // namespace

// Each path through here ends in one call on the command handler: a refusal, which needs no
// pending record and takes the wire id, or a registration under the converted public id. Returning
// without either would leave the caller waiting for its time-out.
void HandleBeginCommand(const proto::BeginCommandToCallee& message, InternalData& context) {
  const auto command = OrEmpty(OrEmpty(message.request()).entity_command_request());
  const auto caller = OrEmpty(message.caller_metadata());
  const auto endpoint = OrEmpty(command.endpoint());
  const std::uint32_t wire_id = message.request_id();
  const std::int64_t e = endpoint.entity_id();
  const std::uint32_t c = endpoint.component_id();
  // A request without deadline gets the connection's default time-out: with
  // none it would expire at once and the user's answer would be dropped.
  const std::uint32_t timeout = message.has_deadline() ? message.deadline()->deadline_ms()
                                                       : context.commands.default_timeout_ms();

  // Looked up before the payload is touched, since deserializing needs the vtable.
  const auto* vtable = context.state.LookupComponentVtable(c, context.api_logger);
  if (vtable == nullptr) {
    context.commands.FailUnimplementedCommandRequest(
        wire_id, e, Refusal(context, c, "does not have the component in its registry."));
    return;
  }
  // Decoding has two stages, unpacking the command index and payload, then building the handle. A
  // first-stage error is forwarded into the same result type, so the single check below covers
  // both. `release()` gives the payload away; `decoded` no longer owns it afterwards.
  auto decoded = CommandRequestFromShunt(c, Span(command.payload()));
  Result<CommandRequestHandle> handle =
      decoded ? CommandRequestHandle::Deserialize(*vtable, {c, decoded->command_index},
                                                  decoded->payload.release())
              : Result<CommandRequestHandle>(decoded.forward_error());
  if (!handle) {
    // The detailed error goes to this worker's log only; the caller gets the general refusal text.
    context.api_logger.Log(
        worker::c::WORKER_LOG_LEVEL_ERROR,
        qsl::isprintf("Failed to deserialize incoming command request with local request ID %u "
                      "to entity ID %ld and component ID %u: ",
                      wire_id, static_cast<long>(e), c) +
            handle.message());
    context.commands.FailUnimplementedCommandRequest(
        wire_id, e, Refusal(context, c, "failed to deserialize the request."));
    return;
  }
  // `caller` is a local, so its address is good only during this call. Null tells the handler that
  // no metadata came, which an empty `caller` could not.
  context.commands.HandleIncomingEntityRequest(
      context.ops, ConvertRemoteRawRequestIdToPublic(wire_id), e, timeout,
      std::move(handle).value(), message.has_caller_metadata() ? &caller : nullptr);
}

// The pending record, not the message, decides how the response is read: its type selects the
// system command path or the entity command path. Taking the record also means that a repeated
// response with the same id finds nothing and stops here.
void HandleEndCommand(const proto::EndCommandToCaller& message, InternalData& context) {
  const std::int64_t id = ConvertRemoteRawRequestIdToPublic(message.request_id());
  std::optional<RequestData> record = context.commands.GetOutgoingRequestForIncomingResponse(id);
  if (!record) return;
  const auto response = OrEmpty(message.response());
  const auto status = OrEmpty(message.status());
  if (record->type != RequestType::kEntityCommand) {
    HandleSystemCommandResponse(id, *record, status, response.system_command_response(), context);
    return;
  }
  const std::uint32_t wire_id = message.request_id();
  const std::int64_t e = record->entity_id;
  // Deserializing is put off until the handler calls this with a component id. `response`,
  // `wire_id` and `e` are captured by value because they are locals here; `context` is captured by
  // reference and must outlive the decoder.
  CommandHandler::Decoder decoder = [&context, response, wire_id, e](std::uint32_t c) {
    CommandHandler::DeserializeResult result;
    // Failure is the starting value, so each early return needs only its message; the success
    // status is set at the very end, once a handle exists.
    result.status_code = kStatusInternalError;
    auto entity_response = response.entity_command_response();
    if (!entity_response) {
      result.message = "missing entity command response";
      return result;
    }
    if (entity_response->payload().empty()) {
      result.message = "malformed response";
      return result;
    }
    const auto* vtable = context.state.LookupComponentVtable(c, context.api_logger);
    if (vtable == nullptr) {
      result.message = "missing component id";
      return result;
    }
    auto decoded = CommandResponseFromShunt(c, Span(entity_response->payload()));
    Result<CommandResponseHandle> handle =
        decoded ? CommandResponseHandle::Deserialize(*vtable, {c, decoded->command_index},
                                                     decoded->payload.release())
                : Result<CommandResponseHandle>(decoded.forward_error());
    if (!handle) {
      context.api_logger.Log(
          worker::c::WORKER_LOG_LEVEL_ERROR,
          qsl::isprintf("Failed to deserialize incoming command response for request ID %u to "
                        "entity ID %ld and component ID %u: ",
                        wire_id, static_cast<long>(e), c) +
              handle.message());
      result.message = "corrupt payload";
      return result;
    }
    result.has_handle = true;
    result.handle = std::move(handle).value();
    result.status_code = kStatusSuccess;
    return result;
  };
  context.commands.HandleIncomingEntityResponse(context.ops, id, *record,
                                                MapRuntimeStatusCode(status.status_code()),
                                                status.message(), std::move(decoder));
}

// Turns the result into one op of the record's type. The payload is read only when the runtime
// reported success, and a success whose expected payload is missing is reported as an internal
// error.
void HandleSystemCommandResponse(std::int64_t id, const RequestData& record,
                                 const proto::CommandStatus& status,
                                 const std::optional<proto::SystemCommandResponse>& response,
                                 InternalData& context) {
  const std::int32_t runtime_code = status.status_code();
  std::uint8_t code = MapRuntimeStatusCode(runtime_code);
  qsl::string message(status.message());
  const bool success = code == kStatusSuccess;
  if (success) message = kSuccessMessage;
  // Changes what the op reports but not `success`, which keeps the runtime's own verdict.
  const auto malformed = [&] {
    code = kStatusInternalError;
    message = kMalformedResponseMessage;
  };
  OpList& ops = context.ops;
  switch (record.type) {
    case RequestType::kReserveEntityIds: {
      std::int64_t first = 0;
      std::uint32_t count = 0;
      if (success) {
        auto reserved = response ? response->reserve_entity_id_response() : std::nullopt;
        if (reserved && reserved->has_entity_id()) {
          first = reserved->entity_id()->id();
          // For this request type the record's `component_id` field holds the number of ids asked
          // for. On failure `first` and `count` both stay 0.
          count = record.component_id;  // as requested
        } else {
          malformed();
        }
      }
      ops.ReserveEntityIdsResponse(id, code, message, first, count);
      break;
    }
    case RequestType::kCreateEntity: {
      std::int64_t entity = 0;
      if (success) {
        auto created = response ? response->create_entity_response() : std::nullopt;
        if (created && created->has_entity_id()) {
          entity = created->entity_id()->id();
        } else {
          malformed();
        }
      }
      ops.CreateEntityResponse(id, code, message, entity);
      break;
    }
    case RequestType::kDeleteEntity:
      // A delete response carries nothing that is used, so its presence is the whole check; the
      // entity id comes from the record.
      if (success && !(response && response->has_delete_entity_response())) malformed();
      ops.DeleteEntityResponse(id, record.entity_id, code, message);
      break;
    case RequestType::kEntityQuery: {
      if (!success) {
        ops.EntityQueryResponse(id, code, message, 0, nullptr);
        break;
      }
      auto query = response ? response->entity_query_response() : std::nullopt;
      if (!query || query->result_size() != 1) {
        malformed();
        ops.EntityQueryResponse(id, code, message, 0, nullptr);
        break;
      }
      const proto::EntityQueryResult result = query->result(0);
      // An incomplete result changes code and message only: the count or snapshots that did arrive
      // are still delivered below.
      if (!result.is_complete()) {
        code = kStatusApplicationError;
        message = "incomplete result set";
      }
      const auto snapshots = result.snapshot();
      // Without snapshots only the count is passed on: a count of 12 gives an op with 12 and a
      // null entity list.
      if (snapshots.empty()) {
        ops.EntityQueryResponse(id, code, message, result.count(), nullptr);
        break;
      }
      qsl::vector<OpList::QueryEntity> entities(snapshots.size());
      for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const auto& snapshot = snapshots[i];
        entities[i].entity_id = snapshot.has_id() ? snapshot.id()->id() : 0;
        auto state = snapshot.state();
        // The entity stays in the list, with its id and no components.
        if (!state) continue;
        for (std::uint32_t c : shunt::GetComponentIds(*state)) {
          const std::uint8_t* bytes = Pbio_GetBytes(state->GetPbioObject(), c);
          const std::uint32_t length = Pbio_GetBytesLength(state->GetPbioObject(), c);
          auto handle = DeserializeComponentSnapshot(context, c, PayloadSpan(bytes, length), true);
          // A component that yields no handle is left out; the entity's other components are kept.
          if (handle) entities[i].components.push_back(std::move(*handle));
        }
      }
      ops.EntityQueryResponse(id, code, message, 0, &entities);
      break;
    }
    // `HandleEndCommand` sends entity commands down the decoder path before reaching this
    // function, so no op is added here.
    case RequestType::kEntityCommand:
      break;
  }
}

}  // namespace quendalith::message_pipeline
