// The exported connection calls: each checks the connection pointer and
// forwards to one C++ operation.
#include <new>

#include "connection/c_boundary.h"
#include "connection/callback_refusal.h"
#include "connection/send_calls.h"
#include "connection/worker_connection.h"
#include "foundations/callback_scope.h"
#include "foundations/hot_path.h"
#include "foundations/qsl_memory.h"
#include "pipeline/op_list.h"

namespace worker::c {
namespace {

// What a null connection answers.
constexpr const char* kNullConnectionText = "Disconnected: the connection is null";
// Has static storage, so its address can go to C callers without an owner or a lifetime to track.
// It serves both as the answer for a null connection and as the fallback after an exception.
const Worker_WorkerAttributes kNoAttributes{0, nullptr};

}  // namespace

extern "C" {

// Uses the plain export guard, not CallGuarded: after an exception CallGuarded would latch a
// status on the connection and shut it down, but by then the body may already have deleted it.
QUENDALITH_API void Worker_Connection_Destroy(Worker_Connection* connection) {
  quendalith::GuardExport(quendalith::ReturnsNothing{}, [&] {
    if (connection == nullptr) return;
    // Has to come before the scope below, which itself counts as being inside the connection's
    // callbacks: the other way round, the call would refuse itself. A refused call deletes
    // nothing, so the connection still has to be destroyed later, from outside the callback.
    if (quendalith::RefuseInsideCallback(*connection, "Worker_Connection_Destroy")) return;
    // A callback that the teardown runs (a free callback, a log sink) is
    // then inside the connection's callbacks: its calls are refused.
    const quendalith::ConnectionCallbackScope destroying(*connection);
    quendalith::DeleteConnection(connection);
  });
}

QUENDALITH_API Worker_OpList* Worker_Connection_GetOpList(Worker_Connection* connection,
                                                          uint32_t timeout_millis) {
  // The fallback is an ordinary argument, so FailureOpList() runs on every call, successful ones
  // included, and before the guard is entered. It must therefore not become a function that
  // allocates a list per call: that list would leak on success, and running out of memory there
  // would throw past the guard.
  return quendalith::CallGuarded(connection, quendalith::message_pipeline::FailureOpList(), [&]() -> Worker_OpList* {
    // A null connection gets a newly made list that the caller can destroy as usual. If making it
    // runs out of memory, there is no connection to latch a status on, and the caller gets the
    // fallback list.
    if (connection == nullptr) {
      using quendalith::message_pipeline::OpList;
      return quendalith::message_pipeline::MakeWorkerOpList(OpList::Create(), OpList::Create());
    }
    if (quendalith::RefuseInsideCallback(*connection, "Worker_Connection_GetOpList")) {
      return quendalith::message_pipeline::FailureOpList();
    }
    // Ops dropped here free their user handles.
    const quendalith::ConnectionCallbackScope callbacks(*connection);
    return connection->GetOpList(timeout_millis);
  });
}

// The pattern of the calls that take a record: test for null, refuse if needed, open the callback
// scope, then send under TakingOver, all inside CallGuarded. Callers are told that their schema
// objects are taken whatever the outcome, so an early return must also go through
// RefuseWithoutConnection with the record; a bare -1 would leave the object with a caller who no
// longer frees it.
QUENDALITH_API QW_HOT_PATH int Worker_Connection_SendComponentUpdate(
    Worker_Connection* connection, int64_t entity_id, Worker_ComponentUpdate* component_update,
    const Worker_UpdateParameters* update_parameters) {
  return quendalith::CallGuarded(connection, -1, [&]() -> int {
    if (connection == nullptr) return quendalith::RefuseWithoutConnection(component_update);
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendComponentUpdate")) {
      return quendalith::RefuseWithoutConnection(component_update);
    }
    // Declared before the send, so it is still open while TakingOver deals with the record, whose
    // user handle may bring user callbacks with it. The second argument ties the scope to records
    // that carry such a handle.
    const quendalith::ConnectionCallbackScope callbacks(
        *connection, quendalith::CarriesUserHandle(component_update));
    // Covers the case where memory runs out before the operation has taken the record. If the
    // first allocation in the send fails, the record still ends with a null schema_type, the guard
    // latches status 2 and the caller gets -1.
    return quendalith::TakingOver(
        [&] {
          return quendalith::SendComponentUpdate(*connection, entity_id, component_update,
                                                 update_parameters);
        },
        component_update);
  });
}

QUENDALITH_API int Worker_Connection_SendAddComponent(
    Worker_Connection* connection, int64_t entity_id, Worker_ComponentData* component_data,
    const Worker_UpdateParameters* update_parameters) {
  // The same order of steps as in SendComponentUpdate, and the same ownership rule: the schema
  // object in component_data is gone from the caller's record after a refusal or an exception too.
  return quendalith::CallGuarded(connection, -1, [&]() -> int {
    if (connection == nullptr) return quendalith::RefuseWithoutConnection(component_data);
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendAddComponent")) {
      return quendalith::RefuseWithoutConnection(component_data);
    }
    const quendalith::ConnectionCallbackScope callbacks(
        *connection, quendalith::CarriesUserHandle(component_data));
    return quendalith::TakingOver(
        [&] {
          return quendalith::SendAddComponent(*connection, entity_id, component_data,
                                              update_parameters);
        },
        component_data);
  });
}

QUENDALITH_API void Worker_Connection_SendRemoveComponent(
    Worker_Connection* connection, int64_t entity_id, uint32_t component_id,
    const Worker_UpdateParameters* update_parameters) {
  // Only ids and optional parameters come in, with no schema object to take over, so neither a
  // callback scope nor TakingOver is needed. The call returns nothing: a failure shows in the
  // connection's status and its disconnect op.
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendRemoveComponent")) {
      return;
    }
    quendalith::SendRemoveComponent(*connection, entity_id, component_id, update_parameters);
  });
}

QUENDALITH_API int64_t Worker_Connection_SendCommandRequest(
    Worker_Connection* connection, int64_t entity_id, Worker_CommandRequest* request,
    const uint32_t* timeout_millis, const Worker_CommandParameters* command_parameters) {
  // The fallback must be written as int64_t{-1}, because CallGuarded deduces its return type from
  // it. With a plain -1 that type would be int, and a request id of 4294967297 would be cut to 32
  // bits and come back as 1.
  return quendalith::CallGuarded(connection, int64_t{-1}, [&]() -> int64_t {
    if (connection == nullptr) return quendalith::RefuseWithoutConnection(request);
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendCommandRequest")) {
      return quendalith::RefuseWithoutConnection(request);
    }
    const quendalith::ConnectionCallbackScope callbacks(
        *connection, quendalith::CarriesUserHandle(request));
    return quendalith::TakingOver(
        [&] {
          // The timeout is handed on as a pointer, so a missing timeout and a timeout of 0 stay
          // different cases for the operation.
          return quendalith::SendCommandRequest(*connection, entity_id, request, timeout_millis,
                                                command_parameters);
        },
        request);
  });
}

QUENDALITH_API int Worker_Connection_SendCommandResponse(Worker_Connection* connection,
                                                         int64_t request_id,
                                                         Worker_CommandResponse* response) {
  // Here a plain -1 is right, as the call returns an int and not a request id. The response record
  // follows the same takeover rule as a request.
  return quendalith::CallGuarded(connection, -1, [&]() -> int {
    if (connection == nullptr) return quendalith::RefuseWithoutConnection(response);
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendCommandResponse")) {
      return quendalith::RefuseWithoutConnection(response);
    }
    const quendalith::ConnectionCallbackScope callbacks(
        *connection, quendalith::CarriesUserHandle(response));
    return quendalith::TakingOver(
        [&] { return quendalith::SendCommandResponse(*connection, request_id, response); },
        response);
  });
}

QUENDALITH_API void Worker_Connection_SendCommandFailure(Worker_Connection* connection,
                                                         int64_t request_id, const char* message) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendCommandFailure")) {
      return;
    }
    // The message goes on as the caller's raw pointer, without a null test at this level.
    quendalith::SendCommandFailure(*connection, request_id, message);
  });
}

QUENDALITH_API int64_t Worker_Connection_SendReserveEntityIdsRequest(
    Worker_Connection* connection, uint32_t number_of_entity_ids, const uint32_t* timeout_millis) {
  return quendalith::CallGuarded(connection, int64_t{-1}, [&]() -> int64_t {
    // With no record to take over, a bare -1 is enough here, unlike in the calls that go through
    // RefuseWithoutConnection.
    if (connection == nullptr) return -1;
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendReserveEntityIdsRequest")) {
      return -1;
    }
    return quendalith::SendReserveEntityIdsRequest(*connection, number_of_entity_ids,
                                                   timeout_millis);
  });
}

QUENDALITH_API int64_t Worker_Connection_SendCreateEntityRequest(
    Worker_Connection* connection, uint32_t component_count, Worker_ComponentData* components,
    const int64_t* entity_id, const uint32_t* timeout_millis) {
  return quendalith::CallGuarded(connection, int64_t{-1}, [&]() -> int64_t {
    // The count travels with the array, so that a refusal covers all the records and not just the
    // first.
    if (connection == nullptr) return quendalith::RefuseWithoutConnection(component_count, components);
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendCreateEntityRequest")) {
      return quendalith::RefuseWithoutConnection(component_count, components);
    }
    // Records without a schema object are serialised here, on this thread.
    const quendalith::ConnectionCallbackScope callbacks(*connection);
    // TakingOver gets the whole array as well: with two records, an allocation that fails while
    // the first is being handled must still leave the schema_type of both null. The scope above is
    // opened without asking CarriesUserHandle, so it does not depend on what the records hold.
    return quendalith::TakingOver(
        [&] {
          return quendalith::SendCreateEntityRequest(*connection, component_count, components,
                                                     entity_id, timeout_millis);
        },
        component_count, components);
  });
}

QUENDALITH_API int64_t Worker_Connection_SendDeleteEntityRequest(Worker_Connection* connection,
                                                                 int64_t entity_id,
                                                                 const uint32_t* timeout_millis) {
  // The int64_t fallback matters here too, since the result is a request id. The entity id is
  // passed on without a range check at this level.
  return quendalith::CallGuarded(connection, int64_t{-1}, [&]() -> int64_t {
    if (connection == nullptr) return -1;
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendDeleteEntityRequest")) {
      return -1;
    }
    return quendalith::SendDeleteEntityRequest(*connection, entity_id, timeout_millis);
  });
}

QUENDALITH_API int64_t Worker_Connection_SendEntityQueryRequest(
    Worker_Connection* connection, const Worker_EntityQuery* entity_query,
    const uint32_t* timeout_millis) {
  // The query comes in as const and is not wrapped in TakingOver: unlike the schema records, it
  // stays with the caller.
  return quendalith::CallGuarded(connection, int64_t{-1}, [&]() -> int64_t {
    if (connection == nullptr) return -1;
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendEntityQueryRequest")) {
      return -1;
    }
    return quendalith::SendEntityQueryRequest(*connection, entity_query, timeout_millis);
  });
}

QUENDALITH_API void Worker_Connection_SendComponentInterest(
    Worker_Connection* connection, int64_t entity_id,
    const Worker_InterestOverride* interest_override, uint32_t interest_override_count) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendComponentInterest")) {
      return;
    }
    // The override array and its count are passed on as given; a null array with a non-zero count
    // is not sorted out here.
    quendalith::SendComponentInterest(*connection, entity_id, interest_override,
                                      interest_override_count);
  });
}

QUENDALITH_API void Worker_Connection_SendAuthorityLossImminentAcknowledgement(
    Worker_Connection* connection, int64_t entity_id, uint32_t component_id) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    if (quendalith::RefuseSendCall(
            *connection, "Worker_Connection_SendAuthorityLossImminentAcknowledgement")) {
      return;
    }
    quendalith::SendAuthorityLossImminentAcknowledgement(*connection, entity_id, component_id);
  });
}

QUENDALITH_API void Worker_Connection_SendLogMessage(Worker_Connection* connection,
                                                     const Worker_LogMessage* log_message) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendLogMessage")) return;
    // The message pointer is passed on untested, whereas SendMetrics below dereferences its
    // argument and so has to test it first.
    quendalith::SendLogMessage(*connection, log_message);
  });
}

QUENDALITH_API void Worker_Connection_SendMetrics(Worker_Connection* connection,
                                                  const Worker_Metrics* metrics) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_SendMetrics")) return;
    // Null metrics are treated as misuse that ends the connection, not as a call to skip. The test
    // comes after the refusal, so a refused call does not shut the connection down, and before the
    // dereference below.
    if (metrics == nullptr) {
      connection->ShutdownWithInvalidArgumentError("failed to send metrics: the metrics are null.");
      return;
    }
    if (!quendalith::SendMetrics(*connection, *metrics)) return;
    // Reached only if SendMetrics returned true, so metrics that were not sent leave no trace
    // entry. The text is passed as a function and is built only if Trace calls it.
    quendalith::send_detail::Trace(*connection, [] { return quendalith::qsl::string("<Metrics>"); });
  });
}

QUENDALITH_API uint8_t Worker_Connection_GetConnectionStatusCode(
    const Worker_Connection* connection) {
  if (connection == nullptr) return WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT;
  // The 0 marks that the getter threw; it is not a status to hand out. Example: the getter runs
  // out of memory, the guard latches status 2 and returns 0, and the code below then reads the
  // latch. If a network error was latched earlier, that one stays and is reported instead. If
  // nothing could be latched at all, the answer is INTERNAL_ERROR.
  const std::uint8_t code = quendalith::CallGuardedGetter(
      connection, std::uint8_t{0}, [&]() -> uint8_t { return connection->GetConnectionStatusCode(); });
  if (code != 0) return code;
  // The guard latched a failure unless one was latched already.
  return connection->latched_status() != nullptr ? connection->latched_status()->code
                                    : std::uint8_t{WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR};
}

QUENDALITH_API uint8_t Worker_Connection_IsConnected(const Worker_Connection* connection) {
  // Relies on the status getter for the edge cases: a null connection gives INVALID_ARGUMENT there
  // and an exception a failure status, so both end as 0 here.
  return Worker_Connection_GetConnectionStatusCode(connection) ==
                 WORKER_CONNECTION_STATUS_CODE_SUCCESS
             ? 1
             : 0;
}

QUENDALITH_API const char* Worker_Connection_GetConnectionStatusDetailString(
    const Worker_Connection* connection) {
  if (connection == nullptr) return kNullConnectionText;
  // Null plays the part that 0 plays in the status code getter: it sends the call to the latched
  // text, and to the static out-of-memory text if nothing is latched. That last step needs no
  // memory, so a caller gets a text even when none is left.
  const char* detail = quendalith::CallGuardedGetter(
      connection, static_cast<const char*>(nullptr),
      [&]() -> const char* { return connection->GetConnectionStatusDetailString(); });
  if (detail != nullptr) return detail;
  return connection->latched_status() != nullptr ? connection->latched_status()->text()
                                    : quendalith::kOutOfMemoryDetail;
}

QUENDALITH_API const char* Worker_Connection_GetWorkerId(const Worker_Connection* connection) {
  return quendalith::CallGuardedGetter(connection, "", [&]() -> const char* {
    if (connection == nullptr) return "";
    // The pointer leads into data held by the connection, so the caller must not use it after
    // Worker_Connection_Destroy.
    return connection->global_data.worker_id().c_str();
  });
}

QUENDALITH_API const Worker_WorkerAttributes* Worker_Connection_GetWorkerAttributes(
    const Worker_Connection* connection) {
  return quendalith::CallGuardedGetter(connection, &kNoAttributes, [&]() -> const Worker_WorkerAttributes* {
    if (connection == nullptr) return &kNoAttributes;
    // A borrowed pointer into the connection, not a copy: it ends with the connection, whereas
    // &kNoAttributes stays valid.
    return &connection->global_data.worker_attributes();
  });
}

QUENDALITH_API void Worker_Connection_GetWorkerFlag(const Worker_Connection* connection,
                                                    const char* name, void* user_data,
                                                    Worker_GetWorkerFlagCallback* callback) {
  // The getter's guard is needed because this may run inside a callback on a stack thread, where
  // closing the stack would take its lock twice. It also catches what the user's callback throws:
  // any such exception is latched as out of memory, whatever its type.
  quendalith::CallGuardedGetter(connection, [&] {
    if (callback == nullptr) return;
    if (connection == nullptr || name == nullptr) {
      // A missing connection or name is answered like an unknown flag, with a null value, so the
      // caller still gets its one callback. If copying the value below throws, the callback does
      // not run.
      callback(user_data, nullptr);
      return;
    }
    // Copied under the flag lock; the callback runs without it.
    const auto value = connection->global_data.GetWorkerFlag(name);
    // Opened only around the callback, so that calls made from it are recognised as coming from
    // inside one. There is no refusal before it, because getters are allowed in callbacks.
    const quendalith::ConnectionCallbackScope callbacks(*connection);
    // The text belongs to the local copy and is gone when this call returns; a callback that wants
    // to keep it has to copy it.
    callback(user_data, value ? value->c_str() : nullptr);
  });
}

QUENDALITH_API void Worker_Connection_EnableLogging(Worker_Connection* connection) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    // The logging switches use the callback check that Destroy and GetOpList use, not
    // RefuseSendCall, which belongs to the send calls and Flush.
    if (quendalith::RefuseInsideCallback(*connection, "Worker_Connection_EnableLogging")) return;
    connection->network_layer.GetLogger()->Enable();
  });
}

QUENDALITH_API void Worker_Connection_DisableLogging(Worker_Connection* connection) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    if (quendalith::RefuseInsideCallback(*connection, "Worker_Connection_DisableLogging")) return;
    connection->network_layer.GetLogger()->Disable();
  });
}

QUENDALITH_API void Worker_Connection_SetProtocolLoggingEnabled(Worker_Connection* connection,
                                                                uint8_t enabled) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    if (quendalith::RefuseInsideCallback(*connection,
                                        "Worker_Connection_SetProtocolLoggingEnabled")) {
      return;
    }
    // Any non-zero byte switches it on: 2 counts the same as 1.
    connection->SetProtocolLoggingEnabled(enabled != 0);
  });
}

QUENDALITH_API void Worker_Connection_Alpha_Flush(Worker_Connection* connection) {
  quendalith::CallGuarded(connection, [&] {
    if (connection == nullptr) return;
    // Flush takes no record, yet it goes through the same refusal as the send calls before it
    // reaches the network layer.
    if (quendalith::RefuseSendCall(*connection, "Worker_Connection_Alpha_Flush")) return;
    connection->network_layer.Flush();
  });
}

}  // extern "C"
}  // namespace worker::c
