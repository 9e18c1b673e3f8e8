// Send calls of the four system commands: reserve entity ids, create
// entity, delete entity and entity query. Each builds its request here,
// checks that it can be serialised, registers it with the command handler
// (which times it out locally) and queues a begin_command envelope.
#include <new>
#include <utility>

#include "connection/component_id_range.h"
#include "connection/connection_metrics.h"
#include "connection/entity_query_conversion.h"
#include "connection/send_calls.h"
#include "foundations/allocator.h"
#include "foundations/isprintf.h"
#include "pipeline/outgoing_message.h"
#include "pipeline/payload_codecs.h"
#include "protocol/gen/system_command.pbio.h"
#include "protocol/int32_id_field.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

namespace m = connection_metrics;
namespace proto = pbio_temporary::quendalith::protocol;
using message_pipeline::RequestType;
using send_detail::Trace;
using SystemCommandRoot = pbio::lib::PbioRoot<proto::SystemCommandRequest>;

// Serialises the request first: one that cannot be sent fails the call at
// once (status 3) instead of being registered and timing out later.
std::int64_t SendSystemCommandRequest(Worker_Connection& connection, std::string_view what,
                                      RequestType type, const SystemCommandRoot& request,
                                      std::int64_t entity_id, const std::uint32_t* timeout_millis) {
  // A part the request's root could not make (memory ran out) would go out
  // missing: the call fails instead (caught at the C boundary).
  if (request->GetError()) throw std::bad_alloc();
  auto bytes = request->Serialize();
  if (!bytes.ok()) {
    connection.ShutdownWithInvalidArgumentError(qsl::string(what) + ": " + bytes.error().message);
    return -1;
  }
  const std::uint32_t timeout = send_detail::TimeoutOrDefault(connection, timeout_millis);
  const std::int64_t id =
      connection.command_handler.RegisterOutgoingRequest(timeout, type, *request, entity_id);
  try {
    auto message = qsl::make_unique<StoredOutgoingMessage>(0);
    if (message == nullptr) throw std::bad_alloc();  // caught at the C boundary
    auto begin = message->Message()->add_begin_command();
    begin.set_request_id(message_pipeline::ConvertPublicRequestIdToRemoteRaw(id));
    const auto owned = begin.Copy(pbio::lib::ByteSpan(bytes.value().data(), bytes.value().size()));
    // Bytes of a request we just serialised parse; a merge that runs out of
    // memory leaves the envelope's error, and Send refuses it.
    (void)begin.add_request().add_system_command_request().MergeFrom(owned);
    begin.add_deadline().set_deadline_ms(timeout);
    connection.network_layer.Send(std::move(message));
  } catch (...) {
    // Never sent: no response or time-out op may come for an id the caller
    // never got.
    (void)connection.command_handler.GetOutgoingRequestForIncomingResponse(id);
    throw;
  }
  return id;
}

qsl::string CreateEntityPrefix(const std::int64_t* entity_id) {
  if (entity_id == nullptr) return "failed to send create entity request";
  return qsl::isprintf("failed to send create entity request for entity ID %ld",
                       static_cast<long>(*entity_id));
}

qsl::string EntityText(const std::int64_t* entity_id) {
  return entity_id == nullptr ? qsl::string("none")
                              : qsl::isprintf("%ld", static_cast<long>(*entity_id));
}

}  // namespace

std::int64_t SendReserveEntityIdsRequest(Worker_Connection& connection, std::uint32_t count,
                                         const std::uint32_t* timeout_millis) {
  auto wire_count = protocol::NarrowToInt32Field(count, "number of entity ids");
  if (!wire_count.ok()) {
    connection.ShutdownWithInvalidArgumentError("failed to send reserve entity ids request: " +
                                                wire_count.error().message);
    return -1;
  }
  SystemCommandRoot request;
  request->add_reserve_entity_id_request().set_num_ids_to_reserve(wire_count.value());
  m::kReserveEntityIdsRequestSendsRate.Add(connection.metrics);
  Trace(connection, [&] { return qsl::isprintf("<ReserveEntityIds> #entities: %u", count); });
  return SendSystemCommandRequest(connection, "failed to send reserve entity ids request",
                                  RequestType::kReserveEntityIds, request, 0, timeout_millis);
}

std::int64_t SendDeleteEntityRequest(Worker_Connection& connection, std::int64_t entity_id,
                                     const std::uint32_t* timeout_millis) {
  SystemCommandRoot request;
  request->add_delete_entity_request().add_entity_id().set_id(entity_id);
  m::kDeleteEntityRequestSendsRate.Add(connection.metrics);
  Trace(connection, [&] {
    return qsl::isprintf("<DeleteEntity> entity: %ld", static_cast<long>(entity_id));
  });
  return SendSystemCommandRequest(connection, "failed to send delete entity request",
                                  RequestType::kDeleteEntity, request, entity_id, timeout_millis);
}

std::int64_t SendCreateEntityRequest(Worker_Connection& connection, std::uint32_t component_count,
                                     worker::c::Worker_ComponentData* components,
                                     const std::int64_t* entity_id,
                                     const std::uint32_t* timeout_millis) {
  const qsl::string prefix = CreateEntityPrefix(entity_id);
  if (component_count != 0 && components == nullptr) {
    connection.ShutdownWithInvalidArgumentError(prefix + ": the component array is null.");
    return -1;
  }
  // Every record's schema object is ours from here on, whatever happens.
  qsl::vector<OwnedComponentData> schemas(component_count);
  for (std::uint32_t i = 0; i < component_count; ++i) {
    schemas[i].reset(std::exchange(components[i].schema_type, nullptr));
  }
  // One entry per component: a later record of the same id replaces the
  // earlier one rather than being merged into it.
  qsl::vector<std::size_t> chosen;
  for (std::uint32_t i = 0; i < component_count; ++i) {
    const worker::c::Worker_ComponentData& record = components[i];
    const std::uint32_t id = record.component_id;
    if (!IsValidComponentId(id)) {
      connection.ShutdownWithInvalidArgumentError(prefix + ": " + ComponentIdRangeText(id));
      return -1;
    }
    const auto* vtable = connection.global_data.LookupComponentVtable(id, connection.api_logger);
    if (vtable == nullptr) {
      connection.ShutdownWithInvalidArgumentError(send_detail::NoVtableText(prefix + ": ", id));
      return -1;
    }
    if (schemas[i] == nullptr && record.user_handle != nullptr &&
        vtable->component_data_serialize != nullptr) {
      // Made from the caller's user handle, which stays the caller's.
      worker::c::Schema_ComponentData* made = nullptr;
      const std::uint64_t refused = Allocator::RefusedOnThisThread();
      vtable->component_data_serialize(id, vtable->user_data, record.user_handle, &made);
      schemas[i].reset(made);
      // Memory refused while the callback ran, and no whole object from it:
      // not the caller's fault; the connection ends with the out-of-memory
      // status.
      if (Allocator::RefusedOnThisThread() != refused &&
          (made == nullptr ||
           (made->root != nullptr && worker::c::Schema_ComponentDataGetError(made) != nullptr))) {
        throw std::bad_alloc();
      }
    }
    if (schemas[i] == nullptr) {
      connection.ShutdownWithInvalidArgumentError(
          prefix + qsl::isprintf(": vtable serialize did not create a valid schema object for "
                                 "component snapshot with component ID %u",
                                 id));
      return -1;
    }
    if (send_detail::RefusedPayload(connection, prefix + ": ", schemas[i].get())) return -1;
    bool duplicate = false;
    for (std::size_t& index : chosen) {
      if (components[index].component_id == id) {
        index = i;
        duplicate = true;
      }
    }
    if (duplicate) {
      connection.logger->LogComputed(
          logging::Category::kSent | logging::Category::kApi, logging::Level::kWarn, [&] {
            return "<CreateEntity> entity: " + EntityText(entity_id) +
                   qsl::isprintf(" specifies component %u more than once; only the last value "
                                 "provided will be used",
                                 id);
          });
    } else {
      chosen.push_back(i);
    }
  }

  SystemCommandRoot request;
  auto create = request->add_create_entity_request();
  if (entity_id != nullptr) create.add_entity_id().set_id(*entity_id);
  auto state = create.add_template_().add_entity_state();
  // The encoded components must live until the request is serialised.
  qsl::vector<PayloadBytes> encoded;
  encoded.reserve(chosen.size());
  for (std::size_t index : chosen) {
    auto bytes = ComponentDataToShunt(components[index].component_id, *schemas[index]);
    if (!bytes.ok()) {
      // Ids, vtables and depth were checked above: short of the 2 GiB limit
      // what failed is memory (caught at the C boundary).
      if (Pbio_GetWriteBufferLength(RootValueObject(schemas[index].get())) < 0x80000000u) {
        throw std::bad_alloc();
      }
      connection.ShutdownWithInvalidArgumentError(prefix + ": " + bytes.error().message);
      return -1;
    }
    encoded.push_back(std::move(bytes).value());
    (void)state.MergeFrom(pbio::lib::ByteSpan(encoded.back().data(), encoded.back().size()));
  }
  m::kCreateEntityRequestSendsRate.Add(connection.metrics);
  Trace(connection, [&] {
    return "<CreateEntity> entity: " + EntityText(entity_id) +
           qsl::isprintf(", #components: %u", component_count);
  });
  return SendSystemCommandRequest(connection, prefix, RequestType::kCreateEntity, request,
                                  entity_id != nullptr ? *entity_id : 0, timeout_millis);
}

std::int64_t SendEntityQueryRequest(Worker_Connection& connection,
                                    const worker::c::Worker_EntityQuery* query,
                                    const std::uint32_t* timeout_millis) {
  constexpr std::string_view kPrefix = "failed to send entity query request: ";
  if (query == nullptr) {
    connection.ShutdownWithInvalidArgumentError(qsl::string(kPrefix) + "the query is null.");
    return -1;
  }
  SystemCommandRoot request;
  auto converted =
      ConvertEntityQuery(*query, request->add_entity_query_request().append_query());
  if (!converted.ok()) {
    connection.ShutdownWithInvalidArgumentError(qsl::string(kPrefix) + converted.error().message);
    return -1;
  }
  m::kEntityQueryRequestSendsRate.Add(connection.metrics);
  Trace(connection, [] { return qsl::string("<EntityQuery>"); });
  return SendSystemCommandRequest(connection, "failed to send entity query request",
                                  RequestType::kEntityQuery, request, 0, timeout_millis);
}

}  // namespace quendalith
