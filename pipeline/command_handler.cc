/*
 * Pairs command requests with their responses by id, in both directions. A request's record enters
 * the outgoing or incoming map of state_ before the request goes on, and the response or failure
 * takes it out again, so a request is answered once. A request to an entity this worker is
 * authoritative over may be short-circuited: one id then sits in both maps, and the ops go to
 * loopback_ops() instead of the network. Each map is touched only under its own mutex, which is
 * released before logging, sending or adding ops.
 */
#include "pipeline/command_handler.h"

#include <new>
#include <utility>

#include "foundations/isprintf.h"
#include "foundations/metric_registry.h"
#include "pipeline/clock.h"

namespace quendalith::message_pipeline {

using logging::Category;
using logging::Level;
namespace proto = pbio_temporary::quendalith::protocol;

// Both ids are constant-initialised, so they are already zero when the registrars below take their
// addresses during dynamic initialisation, and no later initialiser overwrites them.
std::uint64_t CommandHandler::unexpected_responses_gauge_id = 0;
std::uint64_t CommandHandler::unexpected_responses_rate_id = 0;

namespace {

// The gauge and the rate share this name; the "_rate" suffix keeps their keys apart.
constexpr const char* kUnexpectedResponses = "connection_unexpected_command_response_receives";
const detail::MetricRegistrar kUnexpectedGauge = detail::MetricRegistrar::GaugeUnsigned(
    &CommandHandler::unexpected_responses_gauge_id, kUnexpectedResponses,
    detail::TagOf<CommandHandler>());
const detail::MetricRegistrar kUnexpectedRate = detail::MetricRegistrar::Rate(
    &CommandHandler::unexpected_responses_rate_id, kUnexpectedResponses,
    detail::TagOf<CommandHandler>(), "_rate");

// The mark begins with a space because the formats put %s straight after the tag:
// "<CommandRequest> ==short circuit== request: ...". For other ids the empty string leaves the
// line unchanged.
const char* ShortCircuitMark(std::int64_t id) {
  return IsShortCircuitId(id) ? " ==short circuit==" : "";
}

}  // namespace

CommandHandler::CommandHandler(Logger& api_logger, std::shared_ptr<logging::Logger> logger,
                               InternalMetrics& metrics, PipelineNetwork& network,
                               GlobalData& state, std::uint32_t default_timeout_ms)
    : api_logger_(api_logger),
      logger_(std::move(logger)),
      metrics_(metrics),
      network_(network),
      state_(state),
      default_timeout_ms_(default_timeout_ms) {
  metrics_.EnableFor<CommandHandler>();
}

// Takes finished text, so the caller pays for formatting even if no sink wants the line; the other
// log calls here pass a function instead.
void CommandHandler::Trace(bool sent, const qsl::string& text) const {
  const logging::Categories categories =
      sent ? logging::Categories{Category::kSent, Category::kApi}
           : logging::Categories{Category::kReceived, Category::kApi};
  logger_->Log(categories, Level::kInfo, text);
}

// Finds an id with no record in the map. The map's mutex also guards the counter, so concurrent
// callers get different ids although the record is added later, under a second lock. The caller
// must not hold that mutex. The offset is 0 for requests that go over the network and
// kShortCircuitBit for short circuits, which lets both kinds share the outgoing map.
std::int64_t CommandHandler::NextFreeId(std::uint32_t& counter, std::int64_t offset,
                                        RequestMap& map) {
  std::lock_guard lock(map.mutex);
  // At most 2^32 tries; in practice one, or a few after a wrap.
  for (std::uint64_t tries = 0; tries <= 0xffffffffu; ++tries) {
    // The counter is 32 bits wide and wraps: from 0xffffffff the id is 4294967295 and the next
    // candidate is 0. If 0 is still pending, the loop goes on to 1.
    const std::int64_t id = offset + counter++;
    if (!map.records.contains(id)) return id;
  }
  return offset + counter++;
}

// Registers a system command but does not send it; the returned id is what the response will be
// matched by.
std::int64_t CommandHandler::RegisterOutgoingRequest(std::uint32_t timeout_ms, RequestType type,
                                                     const proto::SystemCommandRequest& request,
                                                     std::int64_t entity_id) {
  RequestData record = MakeRequestData(clock::Now(), timeout_ms, type, entity_id);
  if (type == RequestType::kReserveEntityIds) {
    if (auto reserve = request.reserve_entity_id_request()) {
      // For this type the component_id field holds the number of ids asked for: a request for 10
      // ids stores 10. Code reading the field must look at the record's type first.
      record.component_id = static_cast<std::uint32_t>(reserve->num_ids_to_reserve());
    }
  }
  const std::int64_t id = NextFreeId(outgoing_counter_, 0, state_.outgoing_requests());
  return AddOutgoingRequest(id, record);
}

// The id must come from NextFreeId, since the assignment below would silently replace a record
// that is still pending.
std::int64_t CommandHandler::AddOutgoingRequest(std::int64_t id, const RequestData& record) {
  RequestMap& map = state_.outgoing_requests();
  {
    std::lock_guard lock(map.mutex);
    map.records[id] = record;
  }
  // Expired once the clock has passed the deadline.
  state_.request_expiry().Schedule(record.deadline_ms + 1);
  return id;
}

// Finds and erases in one locked step, so only one of two responses to the same id can get the
// record. A first response after the time-out finds the record, removes it and returns nothing,
// without touching the metrics. A second one finds no record and counts as unexpected.
std::optional<RequestData> CommandHandler::GetOutgoingRequestForIncomingResponse(std::int64_t id) {
  RequestMap& map = state_.outgoing_requests();
  std::optional<RequestData> record;
  {
    std::lock_guard lock(map.mutex);
    auto it = map.records.find(id);
    if (it != map.records.end()) {
      record = it->second;
      map.records.erase(it);
    }
  }
  if (!record) {
    metrics_.AddGauge(unexpected_responses_gauge_id, 1ul);
    metrics_.AddRate(unexpected_responses_rate_id, 1);
    return std::nullopt;
  }
  if (record->timed_out) return std::nullopt;  // already reported as timed out
  return record;
}

// Serves requests from the network as well as short circuits, which pass a null caller. The record
// is stored before the op is added, so that the worker's answer finds it.
void CommandHandler::HandleIncomingEntityRequest(OpList& ops, std::int64_t id,
                                                 std::int64_t entity_id, std::uint32_t timeout_ms,
                                                 CommandRequestHandle request,
                                                 const proto::CommandWorkerMetadata* caller) {
  const bool short_circuit = IsShortCircuitId(id);
  RequestData record =
      MakeRequestData(clock::Now(), timeout_ms, RequestType::kEntityCommand, entity_id);
  record.component_id = request.metadata().component_id;
  record.command_index = request.metadata().command_index;
  {
    RequestMap& map = state_.incoming_requests();
    std::lock_guard lock(map.mutex);
    map.records[id] = record;
  }
  state_.request_expiry().Schedule(record.deadline_ms + 1);
  qsl::vector<std::string_view> attributes;
  std::string_view caller_id;
  // A short-circuited request comes from this worker itself, so its own id and attributes stand in
  // for the caller's. With neither a short circuit nor caller metadata, both stay empty.
  if (short_circuit) {
    caller_id = state_.worker_id();
    const auto& own = state_.worker_attributes();
    for (std::uint32_t i = 0; i < own.attribute_count; ++i) {
      attributes.push_back(own.attributes[i]);
    }
  } else if (caller != nullptr) {
    caller_id = caller->worker_id();
    if (auto set = caller->attribute_set()) attributes = set->attribute();
  }
  logger_->LogComputed({Category::kReceived, Category::kApi}, Level::kInfo, [&] {
    return qsl::isprintf("<CommandRequest>%s request: %ld, entity: %ld, component: %u, command: %u",
                         ShortCircuitMark(id), static_cast<long>(id), static_cast<long>(entity_id),
                         record.component_id, record.command_index);
  });
  // The handle is moved last: its metadata was copied into the record above, which the log line
  // reads.
  ops.CommandRequest(id, entity_id, timeout_ms, caller_id, attributes, std::move(request));
}

// Answers by wire id alone and neither reads nor adds a record, so it suits requests that were
// never registered as incoming.
void CommandHandler::FailUnimplementedCommandRequest(std::uint32_t wire_id,
                                                     std::int64_t entity_id,
                                                     std::string_view message) {
  auto reply = qsl::make_unique<StoredOutgoingMessage>(entity_id);
  // Never dropped unseen: the caller's boundary fails the connection.
  if (reply == nullptr) throw std::bad_alloc();
  auto end = reply->Message()->add_end_command();
  end.set_request_id(wire_id);
  end.set_unimplemented_error_message(end.Copy(message));
  network_.Send(std::move(reply));
}

// Takes the pending record for an answer to an entity command; an unknown id or a record of
// another type gives nothing. The flag is written only on a mismatch, so the caller must set it to
// false beforehand. Without a component the check is skipped.
std::optional<RequestData> CommandHandler::TakeIncomingRecord(
    std::int64_t id, std::optional<std::uint32_t> component, bool* wrong_component) {
  RequestMap& map = state_.incoming_requests();
  std::lock_guard lock(map.mutex);
  auto it = map.records.find(id);
  if (it == map.records.end() || it->second.type != RequestType::kEntityCommand) {
    return std::nullopt;
  }
  // A response for another component is refused and the request stays
  // pending, so that the right answer can still be sent.
  if (component && *component != it->second.component_id) {
    *wrong_component = true;
    // This is a copy; the record itself stays in the map.
    return it->second;
  }
  RequestData record = it->second;
  map.records.erase(it);
  return record;
}

// Returns true only for a short-circuited id, whose result goes to the loopback ops, and even then
// the caller's record may already have expired, so that no op was added. False covers both a
// response sent over the network and one that was refused or dropped.
bool CommandHandler::HandleOutgoingEntityResponse(std::int64_t id,
                                                  CommandResponseHandle response) {
  const std::uint32_t component_id = response.metadata().component_id;
  bool wrong_component = false;
  std::optional<RequestData> record = TakeIncomingRecord(id, component_id, &wrong_component);
  if (!record) {
    api_logger_.Log(worker::c::WORKER_LOG_LEVEL_WARN,
                    qsl::isprintf("Tried to send outgoing command response for unknown request ID "
                                  "%ld to component ID %u. This is usually because a response was "
                                  "sent after the command timed out locally.",
                                  static_cast<long>(id), component_id));
    return false;
  }
  if (wrong_component) {
    api_logger_.Log(worker::c::WORKER_LOG_LEVEL_ERROR,
                    qsl::isprintf("Tried to send outgoing command response for request ID %ld to "
                                  "entity ID %ld and component ID %u, but the incoming request "
                                  "was for component ID %u",
                                  static_cast<long>(id), static_cast<long>(record->entity_id),
                                  component_id, record->component_id));
    return false;
  }
  // The record has already been erased here, so a further answer to this id gets the unknown-id
  // warning.
  if (record->timed_out) return false;
  logger_->LogComputed({Category::kSent, Category::kApi}, Level::kInfo, [&] {
    return qsl::isprintf("<CommandResponse>%s request: %ld, entity: %ld, component: %u, command: %u",
                         ShortCircuitMark(id), static_cast<long>(id),
                         static_cast<long>(record->entity_id), component_id,
                         response.metadata().command_index);
  });
  if (!IsShortCircuitId(id)) {
    network_.Send(qsl::make_unique<OutgoingCommandResponse>(
        static_cast<long>(record->entity_id), component_id, ConvertPublicRequestIdToRemoteRaw(id),
        std::move(response)));
    return false;
  }
  // The same id now leads to the caller's half of the short circuit, in the outgoing map.
  if (auto caller = GetOutgoingRequestForIncomingResponse(id)) {
    // Authority is checked again because it may have changed since the request was made. Imminent
    // loss still counts as holding it here, whereas starting a short circuit needs full authority.
    const auto authority = state_.GetAuthority(caller->entity_id, caller->component_id);
    if (authority == worker::c::WORKER_AUTHORITY_AUTHORITATIVE ||
        authority == worker::c::WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT) {
      // Shared ownership keeps the lambda copyable. The handle is moved out on the first call, so
      // the decoder may run only once, as HandleIncomingEntityResponse does.
      auto handle = qsl::make_shared<CommandResponseHandle>(std::move(response));
      HandleIncomingEntityResponse(state_.loopback_ops(), id, *caller, kStatusSuccess, "",
                                   [handle](std::uint32_t) {
                                     DeserializeResult result;
                                     result.has_handle = true;
                                     result.handle = std::move(*handle);
                                     return result;
                                   });
    } else {
      HandleIncomingEntityResponse(state_.loopback_ops(), id, *caller, kStatusAuthorityLost,
                                   kAuthorityLostMessage, nullptr);
    }
  }
  return true;
}

// Mirrors HandleOutgoingEntityResponse, including the meaning of the result. A failure names no
// component, so there is no mismatch to detect.
bool CommandHandler::HandleOutgoingEntityResponseFailure(std::int64_t id,
                                                         std::string_view message) {
  bool wrong_component = false;
  std::optional<RequestData> record = TakeIncomingRecord(id, std::nullopt, &wrong_component);
  if (!record) {
    api_logger_.Log(worker::c::WORKER_LOG_LEVEL_WARN,
                    qsl::isprintf("Tried to send outgoing command failure for unknown request ID "
                                  "%ld. This is usually because a failure was sent after the "
                                  "command timed out locally.",
                                  static_cast<long>(id)));
    return false;
  }
  if (record->timed_out) return false;
  logger_->LogComputed({Category::kSent, Category::kApi}, Level::kInfo, [&] {
    qsl::string text = qsl::isprintf("<CommandReponse> ==FAILURE==%s request: %ld, msg: ",
                                     ShortCircuitMark(id), static_cast<long>(id));
    // Appended rather than formatted with %s, because a string_view need not end in a null
    // character.
    text.append(message);
    return text;
  });
  if (!IsShortCircuitId(id)) {
    auto reply = qsl::make_unique<StoredOutgoingMessage>(record->entity_id);
    if (reply == nullptr) throw std::bad_alloc();  // caught at the C boundary
    auto end = reply->Message()->add_end_command();
    end.set_request_id(ConvertPublicRequestIdToRemoteRaw(id));
    end.set_application_error_message(end.Copy(message));
    network_.Send(std::move(reply));
    return false;
  }
  if (auto caller = GetOutgoingRequestForIncomingResponse(id)) {
    const auto authority = state_.GetAuthority(caller->entity_id, caller->component_id);
    const bool held = authority == worker::c::WORKER_AUTHORITY_AUTHORITATIVE ||
                      authority == worker::c::WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT;
    // Lost authority outranks the worker's own failure: the caller then gets kStatusAuthorityLost
    // and the message passed in is discarded.
    HandleIncomingEntityResponse(state_.loopback_ops(), id, *caller,
                                 held ? kStatusApplicationError : kStatusAuthorityLost,
                                 held ? message : std::string_view(kAuthorityLostMessage),
                                 nullptr);
  }
  return true;
}

// Returns the new id and whether the request was short-circuited. The metadata is read first
// because the request is moved away further down.
std::pair<std::int64_t, bool> CommandHandler::HandleOutgoingEntityRequest(
    std::int64_t entity_id, CommandRequestHandle request, std::uint32_t timeout_ms,
    bool allow_short_circuit) {
  const std::uint32_t component_id = request.metadata().component_id;
  const std::uint32_t command_index = request.metadata().command_index;
  const bool short_circuit =
      allow_short_circuit &&
      state_.GetAuthority(entity_id, component_id) == worker::c::WORKER_AUTHORITY_AUTHORITATIVE;
  const std::int64_t id =
      short_circuit
          ? NextFreeId(short_circuit_counter_, kShortCircuitBit, state_.outgoing_requests())
          : NextFreeId(outgoing_counter_, 0, state_.outgoing_requests());
  // Registered before the request can be answered: a response that arrives
  // at once must find its record.
  RequestData record =
      MakeRequestData(clock::Now(), timeout_ms, RequestType::kEntityCommand, entity_id);
  record.component_id = component_id;
  record.command_index = command_index;
  AddOutgoingRequest(id, record);
  logger_->LogComputed({Category::kSent, Category::kApi}, Level::kInfo, [&] {
    return qsl::isprintf("<CommandRequest>%s request: %ld, entity: %ld, component: %u, command: %u",
                         ShortCircuitMark(id), static_cast<long>(id), static_cast<long>(entity_id),
                         component_id, command_index);
  });
  try {
    if (short_circuit) {
      HandleIncomingEntityRequest(state_.loopback_ops(), id, entity_id, timeout_ms,
                                  std::move(request), nullptr);
    } else {
      network_.Send(qsl::make_unique<OutgoingCommandRequest>(
          static_cast<long>(entity_id), component_id, ConvertPublicRequestIdToRemoteRaw(id),
          timeout_ms, std::move(request)));
    }
  } catch (...) {
    // Never sent (memory ran out): no op may later answer an id the caller
    // never got.
    (void)GetOutgoingRequestForIncomingResponse(id);
    throw;
  }
  return {id, short_circuit};
}

// Turns a response into an op; the caller has already taken the record out of the map. The decoder
// runs only for kStatusSuccess, and its outcome decides the final status: if it yields no handle,
// its own status and message replace the ones passed in.
void CommandHandler::HandleIncomingEntityResponse(OpList& ops, std::int64_t id,
                                                  const RequestData& record,
                                                  std::uint8_t status_code,
                                                  std::string_view message, Decoder decoder) {
  logger_->LogComputed({Category::kReceived, Category::kApi}, Level::kInfo, [&] {
    return qsl::isprintf("<CommandResponse> request: %ld, entity: %ld, component: %u, command: %u",
                         static_cast<long>(id), static_cast<long>(record.entity_id),
                         record.component_id, record.command_index);
  });
  // Without a handle the response part names the command and carries no data.
  CommandResponseHandle empty({record.component_id, record.command_index}, nullptr, nullptr,
                              false, nullptr);
  // Success with a null decoder also ends here, and gives an op with that status but no data.
  if (status_code != kStatusSuccess || !decoder) {
    ops.CommandResponse(id, record.entity_id, status_code, message, std::move(empty));
    return;
  }
  DeserializeResult result = decoder(record.component_id);
  if (!result.has_handle) {
    ops.CommandResponse(id, record.entity_id, result.status_code, result.message,
                        std::move(empty));
    return;
  }
  // The message argument is not used on this path, which is why the short circuit can pass an
  // empty one.
  ops.CommandResponse(id, record.entity_id, kStatusSuccess, kSuccessMessage,
                      std::move(result.handle));
}

}  // namespace quendalith::message_pipeline
