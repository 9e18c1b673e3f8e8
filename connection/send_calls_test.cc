// Each send call puts its own FromWorker envelope on the wire
// (decoded by protoc, an independent reader), and refuses unusable
// arguments with status 3 instead of crashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "connection/testing/connection.h"
#include "connection/entity_query_conversion.h"
#include "pipeline/payload_codecs.h"

namespace quendalith::connection_testing {
namespace {

using pipeline_testing::DataWithValue;
using pipeline_testing::RequestWithValue;
using pipeline_testing::ResponseWithValue;
using pipeline_testing::UpdateWithValue;

// One send call and the envelope it must produce. The cases run in order on one connection, and
// the request ids in the expected texts count up across them: 0 for the command request, then 1
// for the reservation, 2 for the creation, 3 for the deletion and 4 for the query. A new case that
// takes a request id has to go last, or the later numbers must move.
struct EnvelopeCase {
  const char* name;
  std::function<void(ConnectionOverStack&)> send;
  std::string expected;  // protoc's text of the one envelope sent
};

// A default vtable without callbacks: payloads of components without a
// vtable of their own must carry their schema objects.
const Worker_ComponentVtable kSerializerless{};

// Turns dynamic components on, since adding or removing a component is refused without them. It
// sets no default vtable, and the refusal cases for ids 98 and 99 depend on that.
ConnectionOverStack DynamicConnection() {
  return ConnectionOverStack([](Worker_ConnectionParameters& p, InMemoryStackState&) {
    p.enable_dynamic_components = 1;
  });
}

TEST(SendCalls, EachCallSendsItsOwnEnvelope) {
  // Static, as is the timeout, so that the lambdas can take its address without capturing it.
  static const std::int64_t entity = 5;
  static const std::uint32_t timeout = 700;
  const EnvelopeCase cases[] = {
      {"component update",
       [](ConnectionOverStack& s) {
         // The record is built around a freshly made schema object, which the send call takes
         // over.
         Worker_ComponentUpdate update{nullptr, kComponent, UpdateWithValue(9), nullptr};
         EXPECT_EQ(Worker_Connection_SendComponentUpdate(s.connection, entity, &update, nullptr), 0);
         // The call has taken the object and cleared the pointer, so the test must not destroy it.
         EXPECT_EQ(update.schema_type, nullptr);
       },
       "component_update {\n  entity_id: 5\n  component_id: 54\n"
       "  entity_component_update: \"\\022\\005\\262\\003\\002\\010\\t\"\n  authority_epoch: 0\n}\n"},
      {"add component",
       [](ConnectionOverStack& s) {
         Worker_ComponentData data{nullptr, kComponent, DataWithValue(8), nullptr};
         EXPECT_EQ(Worker_Connection_SendAddComponent(s.connection, entity, &data, nullptr), 0);
       },
       "add_component {\n  entity_id: 5\n  component_id: 54\n"
       "  entity_state: \"\\262\\003\\002\\010\\010\"\n}\n"},
      {"remove component",
       [](ConnectionOverStack& s) {
         Worker_Connection_SendRemoveComponent(s.connection, entity, kComponent, nullptr);
       },
       "remove_component {\n  entity_id: 5\n  component_id: 54\n}\n"},
      {"command request",
       [](ConnectionOverStack& s) {
         // Command index 2 travels in field 2 * 2 - 1 = 3 of the component's object, so changing
         // the index changes the expected payload bytes as well.
         Worker_CommandRequest request{nullptr, kComponent, 2, RequestWithValue(7), nullptr};
         // The first request of this connection gets id 0, which is why a result of 0 is a success
         // here and -1 is the refusal. The 700 passed as the timeout comes out as deadline_ms.
         EXPECT_EQ(
             Worker_Connection_SendCommandRequest(s.connection, entity, &request, &timeout, nullptr),
             0);
       },
       "begin_command {\n  request_id: 0\n  request {\n    entity_command_request {\n"
       "      endpoint {\n        entity_id: 5\n        component_id: 54\n      }\n"
       "      payload: \"\\262\\003\\004\\032\\002\\010\\007\"\n    }\n  }\n"
       "  deadline {\n    deadline_ms: 700\n  }\n}\n"},
      {"command response",
       [](ConnectionOverStack& s) {
         // The response is sent with the id that this helper returns, while the envelope must
         // carry the 31 given to the helper as the peer's request id.
         const std::int64_t id = ReceiveCommandRequest(s, 31);
         // A response with index 1 travels in field 2 * 1 = 2.
         Worker_CommandResponse response{nullptr, kComponent, 1, ResponseWithValue(4), nullptr};
         EXPECT_EQ(Worker_Connection_SendCommandResponse(s.connection, id, &response), 0);
       },
       "end_command {\n  request_id: 31\n  response {\n    entity_command_response {\n"
       "      payload: \"\\262\\003\\004\\022\\002\\010\\004\"\n    }\n  }\n}\n"},
      {"command failure",
       [](ConnectionOverStack& s) {
         // A failure answers a received request just as a response does, but its envelope has an
         // error message where the response would be.
         const std::int64_t id = ReceiveCommandRequest(s, 32);
         Worker_Connection_SendCommandFailure(s.connection, id, "no can do");
       },
       "end_command {\n  request_id: 32\n  application_error_message: \"no can do\"\n}\n"},
      {"reserve entity ids",
       [](ConnectionOverStack& s) {
         // The result is 1 although a response and a failure were sent in between: answering a
         // request takes no request id of its own.
         EXPECT_EQ(Worker_Connection_SendReserveEntityIdsRequest(s.connection, 3, &timeout), 1);
       },
       "begin_command {\n  request_id: 1\n  request {\n    system_command_request {\n"
       "      reserve_entity_id_request {\n        num_ids_to_reserve: 3\n      }\n    }\n  }\n"
       "  deadline {\n    deadline_ms: 700\n  }\n}\n"},
      {"create entity, a component named twice: the last one is sent",
       [](ConnectionOverStack& s) {
         // Both records name component 54, with values 1 and 2. The template in the expected text
         // has a single entry for 54, holding 2.
         Worker_ComponentData components[2] = {{nullptr, kComponent, DataWithValue(1), nullptr},
                                               {nullptr, kComponent, DataWithValue(2), nullptr}};
         const std::int64_t id = 9;
         // With no timeout given, the connection's default applies, which the expected text shows
         // as 5000.
         EXPECT_EQ(Worker_Connection_SendCreateEntityRequest(s.connection, 2, components, &id,
                                                             nullptr),
                   2);
         // The first object is taken as well, although its value is not sent.
         EXPECT_EQ(components[0].schema_type, nullptr);
         EXPECT_EQ(components[1].schema_type, nullptr);
       },
       "begin_command {\n  request_id: 2\n  request {\n    system_command_request {\n"
       "      create_entity_request {\n        template_ {\n          entity_state {\n"
       "            54 {\n              1: 2\n            }\n          }\n        }\n"
       "        entity_id {\n          id: 9\n        }\n      }\n    }\n  }\n"
       "  deadline {\n    deadline_ms: 5000\n  }\n}\n"},
      {"delete entity",
       [](ConnectionOverStack& s) {
         // The entity id goes inside the system command here; 3 is the request id, not a count of
         // deleted entities.
         EXPECT_EQ(Worker_Connection_SendDeleteEntityRequest(s.connection, entity, nullptr), 3);
       },
       "begin_command {\n  request_id: 3\n  request {\n    system_command_request {\n"
       "      delete_entity_request {\n        entity_id {\n          id: 5\n        }\n      }\n"
       "    }\n  }\n  deadline {\n    deadline_ms: 5000\n  }\n}\n"},
      {"entity query",
       [](ConnectionOverStack& s) {
         // Builds "component 54 and (inside the sphere or not entity 8)". The tree is put together
         // from the leaves up, because the arrays below hold copies of the nodes: a node must be
         // complete before it is copied into its parent's array.
         Worker_Constraint children[3]{};
         children[0].constraint_type = WORKER_CONSTRAINT_TYPE_COMPONENT;
         children[0].constraint.component_constraint.component_id = kComponent;
         children[1].constraint_type = WORKER_CONSTRAINT_TYPE_SPHERE;
         children[1].constraint.sphere_constraint = {1, 2, 3, 4};
         children[2].constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
         children[2].constraint.entity_id_constraint.entity_id = 8;
         Worker_Constraint negation{};
         negation.constraint_type = WORKER_CONSTRAINT_TYPE_NOT;
         // This is a pointer into `children`, not a copy, so the array has to live until the send
         // call has read the tree.
         negation.constraint.not_constraint.constraint = &children[2];
         Worker_Constraint either[2] = {children[1], negation};
         Worker_Constraint any{};
         any.constraint_type = WORKER_CONSTRAINT_TYPE_OR;
         any.constraint.or_constraint = {2, either};
         // Copying `any` copies its pointer to `either` too, so the nested array is shared rather
         // than duplicated.
         Worker_Constraint all[2] = {children[0], any};
         Worker_EntityQuery query{};
         query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_AND;
         query.constraint.constraint.and_constraint = {2, all};
         query.result_type = WORKER_RESULT_TYPE_SNAPSHOT;
         // A snapshot result can be limited to some components; both ids must show up in the
         // result type, in this order.
         const std::uint32_t ids[] = {54, 60};
         query.snapshot_result_type_component_id_count = 2;
         query.snapshot_result_type_component_ids = ids;
         EXPECT_EQ(Worker_Connection_SendEntityQueryRequest(s.connection, &query, nullptr), 4);
       },
       "begin_command {\n  request_id: 4\n  request {\n    system_command_request {\n"
       "      entity_query_request {\n        query {\n          constraint {\n"
       "            and_constraint {\n              conjunct {\n"
       "                component_constraint {\n                  component: 54\n"
       "                }\n              }\n              conjunct {\n"
       "                or_constraint {\n                  disjunct {\n"
       "                    sphere_constraint {\n                      centre {\n"
       "                        x: 1\n                        y: 2\n                        z: 3\n"
       "                      }\n                      radius: 4\n                    }\n"
       "                  }\n                  disjunct {\n                    not_constraint {\n"
       "                      negated {\n                        entity_id_constraint {\n"
       "                          entity_id {\n                            id: 8\n"
       "                          }\n                        }\n                      }\n"
       "                    }\n                  }\n                }\n              }\n"
       "            }\n          }\n          result_type {\n            snapshot {\n"
       "              component_id: 54\n              component_id: 60\n            }\n"
       "          }\n        }\n      }\n    }\n  }\n  deadline {\n    deadline_ms: 5000\n"
       "  }\n}\n"},
      {"interest",
       [](ConnectionOverStack& s) {
         // The second member is the interest flag: 1 becomes true and 0 becomes false, and the
         // false entry is written out too.
         const Worker_InterestOverride overrides[] = {{54, 1}, {60, 0}};
         Worker_Connection_SendComponentInterest(s.connection, entity, overrides, 2);
       },
       "component_interest {\n  entity_id: 5\n  interest_update {\n    key: 54\n    value {\n"
       "      is_interested: true\n    }\n  }\n  interest_update {\n    key: 60\n    value {\n"
       "      is_interested: false\n    }\n  }\n}\n"},
      {"authority loss imminent acknowledgement",
       [](ConnectionOverStack& s) {
         // An acknowledgement goes out only while the loss of authority is imminent. Without this
         // state the call would send nothing and the check for one sent message would fail.
         s.connection->global_data.SetAuthority(entity, kComponent,
                                                WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
         Worker_Connection_SendAuthorityLossImminentAcknowledgement(s.connection, entity,
                                                                    kComponent);
       },
       "undelegate_component_imminent_ack {\n  entity_id: 5\n  component_id: 54\n}\n"},
      {"log message, unknown level sent as 1",
       [](ConnectionOverStack& s) {
         // Level 9 is none of the known levels, yet the message still goes out, at the lowest
         // level, instead of being refused. The entity id is passed by pointer and is therefore
         // optional.
         const Worker_LogMessage log{9, "physics", "too fast", &entity};
         Worker_Connection_SendLogMessage(s.connection, &log);
       },
       "worker_log_message {\n  level: LOG_LEVEL_DEBUG\n  logger_name: \"physics\"\n"
       "  rendered_message: \"too fast\"\n  timestamp: \"<now>\"\n  entity_id {\n"
       "    entity_id: 5\n  }\n}\n"},
      {"metrics",
       [](ConnectionOverStack& s) {
         // The load is passed by pointer, so a null one can mean "not given".
         const double load = 0.5;
         const Worker_GaugeMetric gauges[] = {{"fps", 60}};
         // Bucket pairs are split into two parallel lists on the wire: the bounds 1 and 10 become
         // bucket_le, and the counts 2 and 3 become bucket_samples. The order must match between
         // the two.
         const Worker_HistogramMetricBucket buckets[] = {{1, 2}, {10, 3}};
         const Worker_HistogramMetric histograms[] = {{"latency", 12.5, 2, buckets}};
         const Worker_Metrics metrics{&load, 1, gauges, 1, histograms};
         Worker_Connection_SendMetrics(s.connection, &metrics);
       },
       "worker_metrics {\n  load: 0.5\n  gauge_metric {\n    key: \"fps\"\n    value: 60\n  }\n"
       "  histogram_metric {\n    key: \"latency\"\n    sum: 12.5\n    bucket_le: 1\n"
       "    bucket_le: 10\n    bucket_samples: 2\n    bucket_samples: 3\n  }\n}\n"},
  };
  // Shared by the cases on purpose: the request ids in the expected texts depend on the requests
  // sent before them.
  ConnectionOverStack s = DynamicConnection();
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = s.state->sent_count();
    // A log message is stamped with the current second while the call runs. Reading the clock
    // before and after gives the values it can have when the second changes during the call: with
    // 100 before and 101 after, either one is replaced below.
    const auto low = std::to_string(std::time(nullptr));
    c.send(s);
    const auto high = std::to_string(std::time(nullptr));
    // Asking for one message more than before and then requiring exactly one catches a call that
    // sends nothing as well as one that sends two.
    const auto sent = s.Sent(before + 1);
    ASSERT_EQ(sent.size(), 1u);
    std::string text = ConnectionOverStack::Decode(sent[0]);
    for (const std::string& now : {low, high}) {
      // The search includes the quotes, so that the same digits inside a longer value are left
      // alone. When both readings are equal, the second round finds nothing more to replace.
      if (auto at = text.find("\"" + now + "\""); at != std::string::npos) {
        // Starts one past the opening quote and covers just the digits, which keeps both quotes in
        // the text.
        text.replace(at + 1, now.size(), "<now>");
      }
    }
    EXPECT_EQ(text, c.expected);
  }
  // Still 1 at the end, so none of the calls above disconnected the connection on the way.
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
}

// Removing a component is an entity message and travels on stream 77. Deleting the same entity is
// a system command, so it uses stream 0 even though it names entity 77, and so does a log message.
TEST(SendCalls, StreamIdIsTheEntityForEntityMessagesAndZeroOtherwise) {
  ConnectionOverStack s = DynamicConnection();
  Worker_Connection_SendRemoveComponent(s.connection, 77, kComponent, nullptr);
  Worker_Connection_SendDeleteEntityRequest(s.connection, 77, nullptr);
  const Worker_LogMessage log{2, "n", "m", nullptr};
  Worker_Connection_SendLogMessage(s.connection, &log);
  // Waiting for three messages is needed because they are written by another thread; the checks
  // below rely on their arriving in call order.
  const auto sent = s.Sent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].stream_id, 77);
  EXPECT_EQ(sent[1].stream_id, 0);
  EXPECT_EQ(sent[2].stream_id, 0);
}

// One call with an argument that cannot be used, together with what the user must see of the
// refusal. Each case needs a connection of its own, since a refusal shuts the connection down.
struct RefusalCase {
  const char* name;
  std::function<std::int64_t(ConnectionOverStack&)> call;  // the call's result (0 if none)
  std::int64_t result;
  // Empty when the exact wording is not checked; the helper then just looks for "component id" in
  // the status text.
  std::string detail;
};

// The call returns its refusal, the status becomes 3 with the detail, and
// the next poll (once the pipeline has drained) ends with a log op and the
// disconnect op carrying it; the poll after that has none.
void ExpectRefusal(ConnectionOverStack& s, const RefusalCase& c) {
  // The status is read straight after the call, with no poll in between, because the refusal must
  // be latched by the time the call returns.
  EXPECT_EQ(c.call(s), c.result);
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 3);
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(s.connection);
  // An empty text stands for the looser check, as in the 2^31 case below.
  if (c.detail.empty()) {
    EXPECT_NE(detail.find("component id"), std::string::npos) << detail;
  } else {
    EXPECT_EQ(detail, c.detail);
  }
  // On a loaded machine the pipeline can take a few polls to drain.
  std::vector<Worker_Op> ops;
  // The loop stops as soon as the newest op is the disconnect and gives up after 600 polls, so a
  // connection that never reports it fails the checks below instead of hanging the test.
  for (int poll = 0; poll < 600; ++poll) {
    const auto more = s.Poll(poll == 0 ? 0 : 100);
    // Copying the ops copies the message pointers in them, not the text, so the polled lists must
    // outlive the comparisons below.
    ops.insert(ops.end(), more.begin(), more.end());
    if (!ops.empty() && ops.back().op_type == WORKER_OP_TYPE_DISCONNECT) break;
  }
  // At least two ops are needed, as the code below reads the one before the last. Stopping here
  // also keeps back() away from an empty vector.
  ASSERT_GE(ops.size(), 2u);
  ASSERT_EQ(ops.back().op_type, WORKER_OP_TYPE_DISCONNECT);
  EXPECT_EQ(ops.back().op.disconnect.connection_status_code, 3);
  EXPECT_EQ(detail, ops.back().op.disconnect.reason);
  // The log op has to come directly before the disconnect, and both must repeat the status text
  // word for word.
  const Worker_Op& log = ops[ops.size() - 2];
  EXPECT_EQ(log.op_type, WORKER_OP_TYPE_LOG_MESSAGE);
  if (log.op_type == WORKER_OP_TYPE_LOG_MESSAGE) {
    EXPECT_EQ(detail, log.op.log_message.message);
  }
  // Polls once more to check that the disconnect is reported a single time.
  for (const Worker_Op& op : s.Poll()) EXPECT_NE(op.op_type, WORKER_OP_TYPE_DISCONNECT);
  // Nothing of the refused call went out.
  EXPECT_EQ(s.state->sent_count(), 0u);
}

TEST(SendCalls, UnusableArgumentsDisconnectWithStatusThreeAndNeverCrash) {
  // Static because a lambda without captures uses it, and because its own address becomes part of
  // the constraint.
  static Worker_Constraint self_and{};
  const RefusalCase cases[] = {
      {"update without vtable",
       [](ConnectionOverStack& s) {
         // Component 99 has no vtable here and there is no default one either. The object inside
         // the record must be taken even though the update is refused.
         Worker_ComponentUpdate update{nullptr, 99, UpdateWithValue(1), nullptr};
         const int r = Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
         EXPECT_EQ(update.schema_type, nullptr);
         return r;
       },
       -1,
       "Disconnected: failed to send component update: component with ID 99 was not registered "
       "and no default vtable was found."},
      {"null update record",
       [](ConnectionOverStack& s) {
         return Worker_Connection_SendComponentUpdate(s.connection, 1, nullptr, nullptr);
       },
       -1, "Disconnected: failed to send component update: the update is null."},
      {"command request without vtable keeps the caller's object",
       [](ConnectionOverStack& s) {
         // A command request differs from an update in this case: for a component without a vtable
         // the object stays with the caller. The id 0 case in the next test refuses the request
         // too, but there the object is taken.
         Worker_CommandRequest request{nullptr, 99, 1, RequestWithValue(1), nullptr};
         const auto r =
             Worker_Connection_SendCommandRequest(s.connection, 1, &request, nullptr, nullptr);
         EXPECT_NE(request.schema_type, nullptr);
         // Still the caller's object, so it has to be destroyed here or it would leak.
         Schema_DestroyCommandRequest(request.schema_type);
         return r;
       },
       -1,
       "Disconnected: failed to send command request: component with ID 99 was not registered "
       "and no default vtable was found."},
      {"create entity with unknown component",
       [](ConnectionOverStack& s) {
         // The first component is usable and the second is not. The request is refused as a whole,
         // and since no entity id is passed, the text has no "for entity ID" part, unlike the next
         // case.
         Worker_ComponentData components[2] = {{nullptr, kComponent, DataWithValue(1), nullptr},
                                               {nullptr, 98, DataWithValue(2), nullptr}};
         return Worker_Connection_SendCreateEntityRequest(s.connection, 2, components, nullptr,
                                                          nullptr);
       },
       -1,
       "Disconnected: failed to send create entity request: component with ID 98 was not "
       "registered and no default vtable was found."},
      {"create entity whose component serialises to nothing",
       [](ConnectionOverStack& s) {
         // Makes the component's serialize callback leave its output empty. The record has no
         // schema object, so the vtable is asked for one. Entity creation is encoded inside the
         // call, which is why this can be reported at once with -1.
         s.counts.serialize_writes = false;
         pipeline_testing::UserObject object{4};
         Worker_ComponentData components[1] = {{nullptr, kComponent, nullptr, &object}};
         const std::int64_t id = 3;
         return Worker_Connection_SendCreateEntityRequest(s.connection, 1, components, &id,
                                                          nullptr);
       },
       -1,
       "Disconnected: failed to send create entity request for entity ID 3: vtable serialize did "
       "not create a valid schema object for component snapshot with component ID 54"},
      {"unknown result type",
       [](ConnectionOverStack& s) {
         // The component id in this query is left at 0, which would be refused too. The expected
         // text therefore also pins which reason is given: the result type, not the id.
         Worker_EntityQuery query{};
         query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_COMPONENT;
         query.result_type = 7;
         return Worker_Connection_SendEntityQueryRequest(s.connection, &query, nullptr);
       },
       -1,
       "Disconnected: failed to send entity query request: the query result type is unknown. "
       "Valid query result types are: WORKER_RESULT_TYPE_COUNT, WORKER_RESULT_TYPE_SNAPSHOT."},
      {"unknown nested constraint type",
       [](ConnectionOverStack& s) {
         // The root is a valid NOT and the unknown type sits one level below it, so this passes
         // only if the children are checked as well.
         Worker_Constraint child{};
         child.constraint_type = 42;
         Worker_EntityQuery query{};
         query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_NOT;
         query.constraint.constraint.not_constraint.constraint = &child;
         query.result_type = WORKER_RESULT_TYPE_COUNT;
         return Worker_Connection_SendEntityQueryRequest(s.connection, &query, nullptr);
       },
       -1,
       std::string("Disconnected: failed to send entity query request: ") +
           kUnknownConstraintTypeText},
      {"cyclic constraint tree",
       [](ConnectionOverStack& s) {
         self_and.constraint_type = WORKER_CONSTRAINT_TYPE_AND;
         // The node is its own only child, which makes the tree endless. The limit of 64 levels is
         // what ends the walk.
         self_and.constraint.and_constraint = {1, &self_and};
         Worker_EntityQuery query{};
         // The root is a copy, but its child pointer still leads to the static node, so the cycle
         // starts one level down.
         query.constraint = self_and;
         query.result_type = WORKER_RESULT_TYPE_COUNT;
         return Worker_Connection_SendEntityQueryRequest(s.connection, &query, nullptr);
       },
       -1,
       "Disconnected: failed to send entity query request: the query constraint is nested deeper "
       "than 64 levels."},
      {"component id of 2^31 in an int32 field",
       [](ConnectionOverStack& s) {
         // 0x80000000 is 2147483648, one more than an int32 field can hold. The call has no
         // result, hence the 0.
         Worker_Connection_SendRemoveComponent(s.connection, 1, 0x80000000u, nullptr);
         return std::int64_t{0};
       },
       0, ""},
      {"null log message text",
       [](ConnectionOverStack& s) {
         // The level and the name are fine, so the null text is the one thing left to refuse.
         const Worker_LogMessage log{2, "n", nullptr, nullptr};
         Worker_Connection_SendLogMessage(s.connection, &log);
         return std::int64_t{0};
       },
       0, "Disconnected: failed to send log message: the logger name or message is null."},
      {"null command failure text",
       [](ConnectionOverStack& s) {
         // No request with id 1 was received on this connection, but the null text is the reason
         // that must be given.
         Worker_Connection_SendCommandFailure(s.connection, 1, nullptr);
         return std::int64_t{0};
       },
       0, "Disconnected: failed to send command failure: the message is null."},
      {"null interest array",
       [](ConnectionOverStack& s) {
         // A count of 3 promises entries the null array cannot provide. With a count of 0 the same
         // null array is accepted and sends nothing, as a later test shows.
         Worker_Connection_SendComponentInterest(s.connection, 1, nullptr, 3);
         return std::int64_t{0};
       },
       0, "Disconnected: failed to send component interest: the override array is null."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case: the previous one is shut down, and the helper expects a sent
    // count of 0.
    ConnectionOverStack s = DynamicConnection();
    ExpectRefusal(s, c);
  }
}

// Component ids are field numbers on the wire (1 to 2^29 - 1). These were
// queued and failed the connection later on the writer's side ("serialization
// failed"), or went out as ids no component can have.
TEST(SendCalls, ComponentIdsOutsideTheFieldRangeAreRefusedAtTheCall) {
  // The upper bound is 2^29 - 1, so the cases probe 0 and 536870912, the nearest ids on either
  // side of the range, and the largest 32-bit value.
  static const std::string kRange = " is outside the valid range 1 to 536870911.";
  const RefusalCase cases[] = {
      {"update, id 0",
       [](ConnectionOverStack& s) {
         Worker_ComponentUpdate update{nullptr, 0, UpdateWithValue(1), nullptr};
         const int r = Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
         // The range check must not skip the takeover of the object.
         EXPECT_EQ(update.schema_type, nullptr);
         return r;
       },
       -1, "Disconnected: failed to send component update: component id 0" + kRange},
      {"added component, id 2^29",
       [](ConnectionOverStack& s) {
         // One past the last valid id: 536870911 + 1 = 536870912.
         Worker_ComponentData data{nullptr, 536870912, DataWithValue(1), nullptr};
         const int r = Worker_Connection_SendAddComponent(s.connection, 1, &data, nullptr);
         EXPECT_EQ(data.schema_type, nullptr);
         return r;
       },
       -1, "Disconnected: failed to add component: component id 536870912" + kRange},
      {"removed component, id 0",
       [](ConnectionOverStack& s) {
         Worker_Connection_SendRemoveComponent(s.connection, 1, 0, nullptr);
         return std::int64_t{0};
       },
       0, "Disconnected: failed to remove component: component id 0" + kRange},
      {"command request, id 0: the object is taken",
       [](ConnectionOverStack& s) {
         // Id 0 has no vtable either, but it is reported as out of range and the object is taken,
         // whereas the missing vtable case above leaves it with the caller.
         Worker_CommandRequest request{nullptr, 0, 1, RequestWithValue(1), nullptr};
         const auto r =
             Worker_Connection_SendCommandRequest(s.connection, 1, &request, nullptr, nullptr);
         EXPECT_EQ(request.schema_type, nullptr);
         return r;
       },
       -1, "Disconnected: failed to send command request: component id 0" + kRange},
      {"command response, id 4294967295",
       [](ConnectionOverStack& s) {
         // The largest 32-bit value would read as -1 if it were treated as signed. The expected
         // text prints it in full, so the check has to work on the unsigned value.
         Worker_CommandResponse response{nullptr, 0xffffffffu, 1, ResponseWithValue(1), nullptr};
         const int r = Worker_Connection_SendCommandResponse(s.connection, 1, &response);
         EXPECT_EQ(response.schema_type, nullptr);
         return r;
       },
       -1, "Disconnected: failed to send command response: component id 4294967295" + kRange},
      {"create entity, second component id 0",
       [](ConnectionOverStack& s) {
         // A valid first component must not hide the bad second one; the object of the refused
         // component is taken too.
         Worker_ComponentData components[2] = {{nullptr, kComponent, DataWithValue(1), nullptr},
                                               {nullptr, 0, DataWithValue(2), nullptr}};
         const std::int64_t id = 6;
         const auto r = Worker_Connection_SendCreateEntityRequest(s.connection, 2, components, &id,
                                                                  nullptr);
         EXPECT_EQ(components[1].schema_type, nullptr);
         return r;
       },
       -1,
       "Disconnected: failed to send create entity request for entity ID 6: component id 0" +
           kRange},
      {"interest, second override id 2^29",
       [](ConnectionOverStack& s) {
         // The first override is valid, and still nothing may be sent: the message goes out with
         // its overrides complete or not at all.
         const Worker_InterestOverride overrides[] = {{kComponent, 1}, {536870912, 1}};
         Worker_Connection_SendComponentInterest(s.connection, 1, overrides, 2);
         return std::int64_t{0};
       },
       0, "Disconnected: failed to send component interest: component id 536870912" + kRange},
      {"acknowledgement, id 0",
       [](ConnectionOverStack& s) {
         // No loss of authority is pending here, a state in which a valid id would quietly send
         // nothing. Id 0 must be refused even so, which means the range is checked before the
         // authority is looked up.
         Worker_Connection_SendAuthorityLossImminentAcknowledgement(s.connection, 1, 0);
         return std::int64_t{0};
       },
       0,
       "Disconnected: failed to send authority loss imminent acknowledgement: component id 0" +
           kRange},
      {"query, nested component constraint id 0",
       [](ConnectionOverStack& s) {
         // The braces leave the component id at 0. It is nested below a NOT, so the range check
         // has to reach the children of the constraint.
         Worker_Constraint child{};
         child.constraint_type = WORKER_CONSTRAINT_TYPE_COMPONENT;
         Worker_EntityQuery query{};
         query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_NOT;
         query.constraint.constraint.not_constraint.constraint = &child;
         query.result_type = WORKER_RESULT_TYPE_COUNT;
         return Worker_Connection_SendEntityQueryRequest(s.connection, &query, nullptr);
       },
       -1, "Disconnected: failed to send entity query request: component id 0" + kRange},
      {"query, snapshot of component 2^29",
       [](ConnectionOverStack& s) {
         // Here the constraint names no component, and the bad id is the second one in the
         // snapshot list, so that list needs a range check of its own.
         const std::uint32_t ids[] = {kComponent, 536870912};
         Worker_EntityQuery query{};
         query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
         query.result_type = WORKER_RESULT_TYPE_SNAPSHOT;
         query.snapshot_result_type_component_id_count = 2;
         query.snapshot_result_type_component_ids = ids;
         return Worker_Connection_SendEntityQueryRequest(s.connection, &query, nullptr);
       },
       -1, "Disconnected: failed to send entity query request: component id 536870912" + kRange},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s = DynamicConnection();
    ExpectRefusal(s, c);
  }
}

// A command travels in field 2i - 1 (request) or 2i (response) of its
// component's object. Index 0, or one whose field is past 536870911, was
// queued with a request id and then ended the connection from the writer
// ("failed to serialize command request ...: serialization failed").
TEST(SendCalls, CommandIndicesWithoutAFieldAreRefusedAtTheCall) {
  // Returns a call for the given index, so the same code serves the refusals and the last accepted
  // index. The index is captured by value because the inner lambda outlives the outer parameter.
  auto request_with_index = [](std::uint32_t index) {
    return [index](ConnectionOverStack& s) {
      Worker_CommandRequest request{nullptr, kComponent, index, RequestWithValue(1), nullptr};
      const auto r =
          Worker_Connection_SendCommandRequest(s.connection, 1, &request, nullptr, nullptr);
      // Holds for both outcomes: the object is taken whether the request is sent or refused.
      EXPECT_EQ(request.schema_type, nullptr);
      return r;
    };
  };
  // The refused cases can do with a made-up request id of 1. The accepted one passes the id of a
  // request that was really received.
  auto response_with_index = [](std::uint32_t index, std::int64_t request_id = 1) {
    return [index, request_id](ConnectionOverStack& s) {
      Worker_CommandResponse response{nullptr, kComponent, index, ResponseWithValue(1), nullptr};
      const int r = Worker_Connection_SendCommandResponse(s.connection, request_id, &response);
      EXPECT_EQ(response.schema_type, nullptr);
      return std::int64_t{r};
    };
  };
  // The two limits differ by one. Request index 268435456 uses field 2 * 268435456 - 1 =
  // 536870911, the last valid field, and index 268435457 would need 536870913. Response index
  // 268435455 uses field 536870910, and index 268435456 would need 536870912.
  const RefusalCase cases[] = {
      {"request, index 0", request_with_index(0), -1,
       "Disconnected: failed to send command request: command index 0 is outside the valid "
       "range 1 to 268435456 (indices count from 1)."},
      {"request, index 2^28 + 1", request_with_index(268435457), -1,
       "Disconnected: failed to send command request: command index 268435457 is outside the "
       "valid range 1 to 268435456 (indices count from 1)."},
      {"response, index 0", response_with_index(0), -1,
       "Disconnected: failed to send command response: command index 0 is outside the valid "
       "range 1 to 268435455 (indices count from 1)."},
      {"response, index 2^28", response_with_index(268435456), -1,
       "Disconnected: failed to send command response: command index 268435456 is outside the "
       "valid range 1 to 268435455 (indices count from 1)."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s = DynamicConnection();
    ExpectRefusal(s, c);
  }
  // The last index of each kind still goes out, and the connection stays.
  ConnectionOverStack s = DynamicConnection();
  // Gives the accepted response below a request to answer.
  const std::int64_t received = ReceiveCommandRequest(s, 9);
  EXPECT_GE(request_with_index(268435456)(s), 0);
  EXPECT_EQ(response_with_index(268435455, received)(s), 0);
  // The payloads are encoded on the writer thread, so good results from the calls do not yet prove
  // that the fields could be written. Waiting for both messages does.
  s.state->WaitForSent(2);
  EXPECT_EQ(s.state->sent_count(), 2u);
  // Polls with a wait, so that a disconnect raised late by the writer would still be seen.
  for (const Worker_Op& op : s.Poll(50)) EXPECT_NE(op.op_type, WORKER_OP_TYPE_DISCONNECT);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
}

// A payload without a schema object whose vtable cannot make one was queued
// and failed the connection later ("vtable serialize did not create a valid
// schema object"). Component 77 has the default vtable, which has no
// callbacks.
TEST(SendCalls, PayloadsThatNothingCanSerialiseAreRefusedAtTheCall) {
  // Common ending of the texts; each case puts its own call and record name in front.
  static const std::string kNoSchema =
      " has a null schema_type and its vtable has no serialize callback to make one.";
  // Handed over as the user handle, so the records are not empty. The refusal is about the vtable
  // having no way to turn the handle into a schema object.
  pipeline_testing::UserObject object{4};
  const RefusalCase cases[] = {
      {"update",
       [&](ConnectionOverStack& s) {
         // Component 77 falls back to the default vtable set below. That gets it past the missing
         // vtable refusal and on to the check of the payload itself.
         Worker_ComponentUpdate update{nullptr, 77, nullptr, &object};
         return Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
       },
       -1, "Disconnected: failed to send component update: the update" + kNoSchema},
      {"added component",
       [&](ConnectionOverStack& s) {
         Worker_ComponentData data{nullptr, 77, nullptr, &object};
         return Worker_Connection_SendAddComponent(s.connection, 1, &data, nullptr);
       },
       -1, "Disconnected: failed to add component: the component data" + kNoSchema},
      {"command request",
       [&](ConnectionOverStack& s) {
         Worker_CommandRequest request{nullptr, 77, 1, nullptr, &object};
         return Worker_Connection_SendCommandRequest(s.connection, 1, &request, nullptr, nullptr);
       },
       -1, "Disconnected: failed to send command request: the request" + kNoSchema},
      {"command response",
       [&](ConnectionOverStack& s) {
         // The request id 1 belongs to no received request, yet the unusable payload is the reason
         // reported.
         Worker_CommandResponse response{nullptr, 77, 1, nullptr, &object};
         return Worker_Connection_SendCommandResponse(s.connection, 1, &response);
       },
       -1, "Disconnected: failed to send command response: the response" + kNoSchema},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s([](Worker_ConnectionParameters& p, InMemoryStackState&) {
      p.enable_dynamic_components = 1;
      // The vtable is passed by address and lives at namespace scope, so it outlives the
      // connections made here.
      p.default_component_vtable = &kSerializerless;
    });
    ExpectRefusal(s, c);
  }
  // A null schema_type is fine where the vtable serialises the user handle.
  ConnectionOverStack s;
  // The same kind of record with component 54, whose own vtable has a serialize callback: the
  // missing schema object is then made from the handle.
  Worker_ComponentUpdate update{nullptr, kComponent, nullptr, &object};
  EXPECT_EQ(Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr), 0);
  // A result of 0 means no more than that the update was queued. Waiting for the message shows
  // that the callback really produced something to send.
  EXPECT_EQ(s.Sent(1).size(), 1u);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
}

// Objects below `top` until the deepest lies `depth` levels down (at most
// 266). Past 256 no add makes that: a chain is shared (shallow copy) below a
// deep object of the same value and then grown where it was made, higher up.
void NestTo(Schema_Object* top, int depth) {
  // The depth is counted from `top`, which is level 0: the first object added below it lies at
  // level 1.
  Schema_Object* level = top;
  if (depth <= 256) {
    for (int i = 0; i < depth; ++i) level = Schema_AddObject(level, 1);
    return;
  }
  // Traced for depth 257: `level` ends at level 10, `side` is at 1 and `shared` at 2. After the
  // shallow copy `shared` also hangs below `level`, at level 11. The last loop adds 257 - 11 = 246
  // objects, which lie at levels 3 to 248 along the short path, where adding is allowed, but reach
  // 11 + 246 = 257 along the long one.
  for (int i = 0; i < 10; ++i) level = Schema_AddObject(level, 1);
  Schema_Object* side = Schema_AddObject(top, 2);
  Schema_Object* shared = Schema_AddObject(side, 1);
  // Has to come after `shared` exists and before the chain grows: the copy shares the chain, so
  // what is added through the short path appears below the deep object as well.
  Schema_ShallowCopy(side, level);
  for (int i = 11; i < depth; ++i) shared = Schema_AddObject(shared, 1);
}

// Regression: a payload nested deeper than the writer goes was queued (0)
// and then ended the connection with status 3 ("failed to serialize update
// ... serialization failed"). Such a payload is refused at the call: -1, an
// error log op naming the depth, nothing sent, and the connection stays.
TEST(SendCalls, PayloadsNestedTooDeepToWriteAreRefusedAndTheConnectionStays) {
  static const std::string kTooDeep =
      "nesting of objects exceeds the maximum depth of 256; it cannot be serialized";
  // One kind of payload. The depth is a parameter so that the same call is tried on both sides of
  // the limit.
  struct Case {
    const char* name;
    std::function<std::int64_t(ConnectionOverStack&, int depth)> send;
    std::string refusal;
  };
  const Case cases[] = {
      {"component update",
       [](ConnectionOverStack& s, int depth) {
         // Nests inside the fields of the update; the next case nests inside its events.
         Schema_ComponentUpdate* payload = Schema_CreateComponentUpdate();
         NestTo(Schema_GetComponentUpdateFields(payload), depth);
         Worker_ComponentUpdate update{nullptr, kComponent, payload, nullptr};
         return Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
       },
       "failed to send component update: " + kTooDeep},
      {"component update event",
       [](ConnectionOverStack& s, int depth) {
         Schema_ComponentUpdate* payload = Schema_CreateComponentUpdate();
         // Fields and events are separate objects of one update, so a depth check that looked at
         // the fields alone would let this one through.
         NestTo(Schema_GetComponentUpdateEvents(payload), depth);
         Worker_ComponentUpdate update{nullptr, kComponent, payload, nullptr};
         return Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
       },
       "failed to send component update: " + kTooDeep},
      {"add component",
       [](ConnectionOverStack& s, int depth) {
         Schema_ComponentData* payload = Schema_CreateComponentData();
         NestTo(Schema_GetComponentDataFields(payload), depth);
         Worker_ComponentData data{nullptr, kComponent, payload, nullptr};
         return Worker_Connection_SendAddComponent(s.connection, 1, &data, nullptr);
       },
       "failed to add component: " + kTooDeep},
      {"command request",
       [](ConnectionOverStack& s, int depth) {
         Schema_CommandRequest* payload = Schema_CreateCommandRequest();
         NestTo(Schema_GetCommandRequestObject(payload), depth);
         Worker_CommandRequest request{nullptr, kComponent, 1, payload, nullptr};
         return Worker_Connection_SendCommandRequest(s.connection, 1, &request, nullptr, nullptr);
       },
       "failed to send command request: " + kTooDeep},
      {"command response",
       [](ConnectionOverStack& s, int depth) {
         // The depth doubles as the peer's request id, which gives each round on the shared
         // connection a request id of its own.
         const std::int64_t id = ReceiveCommandRequest(s, static_cast<std::uint32_t>(depth));
         Schema_CommandResponse* payload = Schema_CreateCommandResponse();
         NestTo(Schema_GetCommandResponseObject(payload), depth);
         Worker_CommandResponse response{nullptr, kComponent, 1, payload, nullptr};
         return Worker_Connection_SendCommandResponse(s.connection, id, &response);
       },
       "failed to send command response: " + kTooDeep},
      {"create entity",
       [](ConnectionOverStack& s, int depth) {
         Schema_ComponentData* payload = Schema_CreateComponentData();
         NestTo(Schema_GetComponentDataFields(payload), depth);
         // The sound component comes first and the deep one second. Both objects must be gone
         // afterwards, including the one that was not to blame.
         Worker_ComponentData components[2] = {{nullptr, 60, DataWithValue(1), nullptr},
                                               {nullptr, kComponent, payload, nullptr}};
         const std::int64_t entity = 8;
         const std::int64_t r = Worker_Connection_SendCreateEntityRequest(
             s.connection, 2, components, &entity, nullptr);
         EXPECT_EQ(components[0].schema_type, nullptr);
         EXPECT_EQ(components[1].schema_type, nullptr);
         return r;
       },
       "failed to send create entity request for entity ID 8: " + kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s([](Worker_ConnectionParameters& p, InMemoryStackState&) {
      p.enable_dynamic_components = 1;
      // Gives component 60 a vtable to fall back on. It has no callbacks, which is enough for
      // payloads that bring their own schema object.
      p.default_component_vtable = &kSerializerless;
    });
    // 255 and 256 are still writable, 257 is the first depth that is not, and 266 lies well
    // beyond. Running them on one connection also shows that it keeps working after a refusal.
    for (const int depth : {255, 256, 257, 266}) {
      SCOPED_TRACE(depth);
      s.FreeLists();
      const std::uint64_t before = s.state->sent_count();
      const std::int64_t result = c.send(s, depth);
      std::vector<std::string> errors;
      for (const Worker_Op& op : s.Poll()) {
        // Polling can return other ops too, such as the loopback of an accepted update, so just
        // the error log ops are collected.
        if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE &&
            op.op.log_message.level == WORKER_LOG_LEVEL_ERROR) {
          errors.emplace_back(op.op.log_message.message);
        }
      }
      // Checked at every depth: a refused payload costs the call, not the connection.
      EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1)
          << Worker_Connection_GetConnectionStatusDetailString(s.connection);
      if (depth <= 256) {
        // Not compared with 0, because requests return their request id, which grows from round to
        // round.
        EXPECT_GE(result, 0);
        EXPECT_TRUE(errors.empty()) << errors[0];
        EXPECT_EQ(s.Sent(before + 1).size(), 1u);
        continue;
      }
      EXPECT_EQ(result, -1);
      // Comparing the whole list requires exactly one error op, with the exact text.
      EXPECT_EQ(errors, std::vector<std::string>{c.refusal});
      // Nothing of it went out: a log message sent next is the next message.
      const Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "t", "after", nullptr};
      // Messages leave in the order they were queued. If the refused payload had been queued after
      // all, it would arrive along with this one, and the checks for a single message with this
      // text would fail.
      Worker_Connection_SendLogMessage(s.connection, &log);
      const auto sent = s.Sent(before + 1);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(ConnectionOverStack::Decode(sent[0]).find("rendered_message: \"after\""),
                std::string::npos);
    }
  }
}

// Damage that leaves a payload's root with an error; what the error says.
struct Damage {
  // Names the damage in a failing test's trace.
  const char* name;
  // A plain function pointer, so the lambdas in the table below cannot capture anything.
  void (*apply)(Schema_Object* top);
  // The text the root holds afterwards. The test puts the call's prefix and "the payload holds an
  // error: " in front of it.
  std::string error;
};

// 300 levels of objects bytes-encoded (field 1 each), merged into `top`.
void MergeDeepBytes(Schema_Object* top) {
  // Built from the inside out: each pass wraps what exists so far in one more field header and
  // length. The first pass gives the two bytes 0a 00, the second 0a 02 0a 00, and so on, so the
  // outermost level is written last.
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> outer{0x0a};
    // Writes the length as a varint, seven bits at a time with the lowest first. The loop has no
    // condition of its own because a length of 0 still needs one byte. Pass 65 is the first with
    // two: its length is 128, written as 80 01.
    for (std::size_t length = bytes.size(); ; length >>= 7) {
      if (length < 0x80) {
        outer.push_back(static_cast<std::uint8_t>(length));
        break;
      }
      // The high bit says that more bytes follow.
      outer.push_back(static_cast<std::uint8_t>(0x80 | (length & 0x7f)));
    }
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    bytes = std::move(outer);
  }
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // The bytes are copied into memory that belongs to the payload, because the local vector is gone
  // when this function returns while the nested levels are read afterwards.
  std::uint8_t* kept = Schema_AllocateBuffer(top, length);
  std::copy(bytes.begin(), bytes.end(), kept);
  // The merge succeeds despite the 300 levels. The depth is noticed only when the levels are read,
  // which is the next step of the damage that uses this.
  ASSERT_EQ(Schema_MergeFromBuffer(top, kept, length), 1);
}

// Three ways for a root to end up with an error: adding too deep, reading too deep, and adding a
// field with an id that cannot be encoded.
const Damage kDamages[] = {
    {"300 adds, the 257th refused",
     [](Schema_Object* top) {
       // Adds 1 to 256 fill the permitted levels. What was really added is thus not too deep to
       // write, and the payload is refused for its error rather than with the depth text of the
       // previous test.
       Schema_Object* level = top;
       for (int i = 0; i < 300; ++i) level = Schema_AddObject(level, 1);
     },
     "nesting of objects exceeds the maximum depth of 256; nested object not added"},
    {"300 levels merged from bytes and read until reading stopped",
     [](Schema_Object* top) {
       MergeDeepBytes(top);
       // Merging alone is not the damage; walking down the levels is what leaves the "not read"
       // error on the root.
       Schema_Object* level = top;
       for (int i = 0; i < 300; ++i) level = Schema_GetObject(level, 1);
     },
     "nesting of objects exceeds the maximum depth of 256; nested object not read"},
    {"a shallow payload with a refused field id",
     [](Schema_Object* top) {
       // The first field is valid and would be sent without trouble. The point is that the payload
       // lost its second field, so sending the rest would pass off a partial payload as a whole
       // one.
       Schema_AddInt32(top, 2, 7);
       Schema_AddInt32(top, 0, 1);
     },
     "field ID 0 cannot be encoded; field not added"},
};

// Regression: a payload whose root holds an error was sent without the
// part that failed, and the call returned 0. Each call that takes a schema
// object refuses it at the call: -1, an error log op naming the call and
// the error, the record's object taken over (null, freed: the leak check
// sees any left), nothing sent, and the connection stays.
TEST(SendCalls, PayloadsWhoseRootHoldsAnErrorAreRefusedAndTheConnectionStays) {
  // One kind of call. Each `send` applies the damage to the root object that its payload type
  // provides.
  struct Case {
    const char* name;
    // Sends a payload `damage` was applied to; its result, and whether the
    // record's schema object was left with the caller.
    std::function<std::int64_t(ConnectionOverStack&, const Damage&, bool& left)> send;
    std::string prefix;
  };
  const Case cases[] = {
      {"component update",
       [](ConnectionOverStack& s, const Damage& d, bool& left) {
         Schema_ComponentUpdate* payload = Schema_CreateComponentUpdate();
         d.apply(Schema_GetComponentUpdateFields(payload));
         Worker_ComponentUpdate update{nullptr, kComponent, payload, nullptr};
         const std::int64_t r =
             Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
         left = update.schema_type != nullptr;
         return r;
       },
       "failed to send component update: "},
      {"component update event",
       [](ConnectionOverStack& s, const Damage& d, bool& left) {
         Schema_ComponentUpdate* payload = Schema_CreateComponentUpdate();
         // The error sits on the events object while the fields are intact, so both roots of an
         // update have to be looked at.
         d.apply(Schema_GetComponentUpdateEvents(payload));
         Worker_ComponentUpdate update{nullptr, kComponent, payload, nullptr};
         // Asks for no loopback, which shows that the refusal does not hang on the local copy
         // being made.
         const Worker_UpdateParameters no_loopback{WORKER_COMPONENT_UPDATE_LOOPBACK_NONE};
         const std::int64_t r =
             Worker_Connection_SendComponentUpdate(s.connection, 1, &update, &no_loopback);
         left = update.schema_type != nullptr;
         return r;
       },
       "failed to send component update: "},
      {"add component",
       [](ConnectionOverStack& s, const Damage& d, bool& left) {
         Schema_ComponentData* payload = Schema_CreateComponentData();
         d.apply(Schema_GetComponentDataFields(payload));
         Worker_ComponentData data{nullptr, kComponent, payload, nullptr};
         const std::int64_t r = Worker_Connection_SendAddComponent(s.connection, 1, &data, nullptr);
         left = data.schema_type != nullptr;
         return r;
       },
       "failed to add component: "},
      {"command request",
       [](ConnectionOverStack& s, const Damage& d, bool& left) {
         Schema_CommandRequest* payload = Schema_CreateCommandRequest();
         d.apply(Schema_GetCommandRequestObject(payload));
         Worker_CommandRequest request{nullptr, kComponent, 1, payload, nullptr};
         const std::int64_t r =
             Worker_Connection_SendCommandRequest(s.connection, 1, &request, nullptr, nullptr);
         left = request.schema_type != nullptr;
         return r;
       },
       "failed to send command request: "},
      {"command response",
       [](ConnectionOverStack& s, const Damage& d, bool& left) {
         const std::int64_t id = ReceiveCommandRequest(s, 40);
         s.FreeLists();
         Schema_CommandResponse* payload = Schema_CreateCommandResponse();
         d.apply(Schema_GetCommandResponseObject(payload));
         Worker_CommandResponse response{nullptr, kComponent, 1, payload, nullptr};
         const std::int64_t r = Worker_Connection_SendCommandResponse(s.connection, id, &response);
         left = response.schema_type != nullptr;
         return r;
       },
       "failed to send command response: "},
      {"create entity",
       [](ConnectionOverStack& s, const Damage& d, bool& left) {
         Schema_ComponentData* payload = Schema_CreateComponentData();
         d.apply(Schema_GetComponentDataFields(payload));
         // An undamaged component goes first, to check that the damaged one further on is still
         // found.
         Worker_ComponentData components[2] = {{nullptr, 60, DataWithValue(1), nullptr},
                                               {nullptr, kComponent, payload, nullptr}};
         const std::int64_t entity = 8;
         const std::int64_t r = Worker_Connection_SendCreateEntityRequest(
             s.connection, 2, components, &entity, nullptr);
         // True if either object was left behind, as the call has to take the whole array.
         left = components[0].schema_type != nullptr || components[1].schema_type != nullptr;
         return r;
       },
       "failed to send create entity request for entity ID 8: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s([](Worker_ConnectionParameters& p, InMemoryStackState&) {
      p.enable_dynamic_components = 1;
      p.default_component_vtable = &kSerializerless;
    });
    // The damages share one connection, so each round also shows that the refusal before it left
    // the connection usable.
    for (const Damage& damage : kDamages) {
      SCOPED_TRACE(damage.name);
      s.FreeLists();
      const std::uint64_t before = s.state->sent_count();
      // Starts as true, so a case that forgets to report back fails the check below.
      bool left = true;
      // The refusal is -1 for the calls that return a request id as well, so no request is left
      // waiting for an answer.
      EXPECT_EQ(c.send(s, damage, left), -1);
      EXPECT_FALSE(left) << "the refused payload was left with the caller";
      std::vector<std::string> errors;
      for (const Worker_Op& op : s.Poll()) {
        if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE &&
            op.op.log_message.level == WORKER_LOG_LEVEL_ERROR) {
          errors.emplace_back(op.op.log_message.message);
        }
      }
      // For an added component with the refused field id the full text reads "failed to add
      // component: the payload holds an error: field ID 0 cannot be encoded; field not added".
      // Exactly one such op may appear.
      EXPECT_EQ(errors,
                std::vector<std::string>{c.prefix + "the payload holds an error: " + damage.error});
      EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1)
          << Worker_Connection_GetConnectionStatusDetailString(s.connection);
      // Nothing of it went out: a log message sent next is the next message.
      const Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "t", "after", nullptr};
      Worker_Connection_SendLogMessage(s.connection, &log);
      // One message after the refused call, and it must be the log message; a queued payload would
      // have come before it.
      const auto sent = s.Sent(before + 1);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(ConnectionOverStack::Decode(sent[0]).find("rendered_message: \"after\""),
                std::string::npos);
    }
  }
}

// Other calls refuse a count with a null array; metrics were sent without
// the entries.
TEST(SendCalls, MetricsWithACountAndANullArrayAreRefused) {
  // Static so that the lambda of the histogram case can point at it without a capture.
  static const Worker_GaugeMetric gauge{"fps", 60};
  const RefusalCase cases[] = {
      {"gauges",
       [](ConnectionOverStack& s) {
         // The load is null as well, but that is allowed and simply means that none is reported.
         // The gauge count of 2 is what makes the null array unusable.
         const Worker_Metrics metrics{nullptr, 2, nullptr, 0, nullptr};
         Worker_Connection_SendMetrics(s.connection, &metrics);
         return std::int64_t{0};
       },
       0, "Disconnected: failed to send metrics: the gauge metric array is null."},
      {"histograms",
       [](ConnectionOverStack& s) {
         // The gauges are valid here, so the check has to go on to the histogram array.
         const Worker_Metrics metrics{nullptr, 1, &gauge, 1, nullptr};
         Worker_Connection_SendMetrics(s.connection, &metrics);
         return std::int64_t{0};
       },
       0, "Disconnected: failed to send metrics: the histogram metric array is null."},
      {"buckets",
       [](ConnectionOverStack& s) {
         // The histogram array itself is present, and the null array is one level down, in the
         // buckets of its single entry.
         const Worker_HistogramMetric histogram{"latency", 1.5, 3, nullptr};
         const Worker_Metrics metrics{nullptr, 0, nullptr, 1, &histogram};
         Worker_Connection_SendMetrics(s.connection, &metrics);
         return std::int64_t{0};
       },
       0, "Disconnected: failed to send metrics: a histogram's bucket array is null."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s;
    ExpectRefusal(s, c);
  }
  // Null arrays with counts of 0 are empty lists.
  ConnectionOverStack s;
  // The same null bucket pointer as above but with a count of 0, which makes it an empty list. The
  // decoded text then has the key and the sum and no bucket lines.
  const Worker_HistogramMetric empty{"latency", 1.5, 0, nullptr};
  const Worker_Metrics metrics{nullptr, 0, nullptr, 1, &empty};
  Worker_Connection_SendMetrics(s.connection, &metrics);
  const auto sent = s.Sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ConnectionOverStack::Decode(sent[0]),
            "worker_metrics {\n  histogram_metric {\n    key: \"latency\"\n    sum: 1.5\n"
            "  }\n}\n");
  // The empty lists were accepted without disconnecting.
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
}

TEST(SendCalls, DynamicComponentCallsAreRefusedWhenTheFeatureIsOff) {
  // Made with the default parameters, in which dynamic components are off.
  ConnectionOverStack s;
  Worker_ComponentData data{nullptr, kComponent, DataWithValue(1), nullptr};
  EXPECT_EQ(Worker_Connection_SendAddComponent(s.connection, 1, &data, nullptr), -1);
  // The object is taken even though the whole feature is unavailable.
  EXPECT_EQ(data.schema_type, nullptr);
  Worker_Connection_SendRemoveComponent(s.connection, 1, kComponent, nullptr);
  // This refusal is milder than that of an unusable argument: it gives error log ops and leaves
  // the connection up.
  EXPECT_EQ(Worker_Connection_IsConnected(s.connection), 1);
  std::vector<std::string> errors;
  for (const Worker_Op& op : s.Poll()) {
    if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE && op.op.log_message.level == WORKER_LOG_LEVEL_ERROR) {
      errors.emplace_back(op.op.log_message.message);
    }
  }
  // One op per refused call, in the order of the calls, each naming its function.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "SendAddComponent called but the dynamic components feature is not "
                        "enabled in the connection parameters.",
                        "SendRemoveComponent called but the dynamic components feature is not "
                        "enabled in the connection parameters."}));
  EXPECT_EQ(s.state->sent_count(), 0u);
}

TEST(SendCalls, LoopbackOnlyForNullParametersOrShortCircuited) {
  ConnectionOverStack s;
  // The value 1 asks for the loopback. The value 2 is included to show that other values count as
  // "no loopback" rather than as an error.
  const Worker_UpdateParameters none{0}, two{2}, looped{1};
  const Worker_UpdateParameters* choices[] = {nullptr, &none, &two, &looped};
  for (int i = 0; i < 4; ++i) {
    Worker_ComponentUpdate update{nullptr, kComponent, UpdateWithValue(i), nullptr};
    // The entity id records the choice: 10 is the null parameters, 11 and 12 are the values 0 and
    // 2, and 13 is the value 1.
    Worker_Connection_SendComponentUpdate(s.connection, 10 + i, &update, choices[i]);
  }
  std::vector<std::int64_t> looped_back;
  for (const Worker_Op& op : s.Poll()) {
    if (op.op_type == WORKER_OP_TYPE_COMPONENT_UPDATE) looped_back.push_back(op.op.component_update.entity_id);
  }
  // 10 and 13 come back, so leaving the parameters out means the same as asking for the loopback.
  EXPECT_EQ(looped_back, (std::vector<std::int64_t>{10, 13}));
  // The choice affects the local copy alone; the peer gets the four updates regardless.
  EXPECT_EQ(s.Sent(4).size(), 4u);
}

TEST(SendCalls, AcknowledgementWithoutImminentLossAndEmptyInterestSendNothing) {
  ConnectionOverStack s;
  // No imminent loss was set for this entity, so there is nothing to acknowledge. Unlike an id out
  // of range, this does not disconnect.
  Worker_Connection_SendAuthorityLossImminentAcknowledgement(s.connection, 1, kComponent);
  // A null array is fine with a count of 0, and an empty interest change is not worth a message.
  Worker_Connection_SendComponentInterest(s.connection, 1, nullptr, 0);
  // A sent count of 0 would prove little while messages could still be queued. The test flushes
  // and waits for the flush to reach the stack, so that anything queued before it would have been
  // counted by then.
  Worker_Connection_Alpha_Flush(s.connection);
  while (s.state->flushes() == 0) std::this_thread::yield();
  EXPECT_EQ(s.state->sent_count(), 0u);
  EXPECT_EQ(Worker_Connection_IsConnected(s.connection), 1);
}

// The header promises that the schema object is taken whatever the
// outcome; on a null connection it was left with the caller (and leaked by
// callers that trusted the promise; ASan's leak check sees it).
TEST(SendCalls, NullConnectionStillTakesTheSchemaObjects) {
  // Each record is built with a real object, so a call that returned early on the null connection
  // would leave a pointer that is not null.
  Worker_ComponentUpdate update{nullptr, kComponent, UpdateWithValue(1), nullptr};
  EXPECT_EQ(Worker_Connection_SendComponentUpdate(nullptr, 1, &update, nullptr), -1);
  EXPECT_EQ(update.schema_type, nullptr);
  Worker_ComponentData data{nullptr, kComponent, DataWithValue(1), nullptr};
  EXPECT_EQ(Worker_Connection_SendAddComponent(nullptr, 1, &data, nullptr), -1);
  EXPECT_EQ(data.schema_type, nullptr);
  // With no connection there is no vtable to look up, and the request's object is taken, unlike in
  // the missing vtable case above.
  Worker_CommandRequest request{nullptr, kComponent, 1, RequestWithValue(1), nullptr};
  EXPECT_EQ(Worker_Connection_SendCommandRequest(nullptr, 1, &request, nullptr, nullptr), -1);
  EXPECT_EQ(request.schema_type, nullptr);
  Worker_CommandResponse response{nullptr, kComponent, 1, ResponseWithValue(1), nullptr};
  EXPECT_EQ(Worker_Connection_SendCommandResponse(nullptr, 1, &response), -1);
  EXPECT_EQ(response.schema_type, nullptr);
  // Two records, because the whole array has to be taken over and not just its first element.
  Worker_ComponentData components[2] = {{nullptr, kComponent, DataWithValue(1), nullptr},
                                        {nullptr, 60, DataWithValue(2), nullptr}};
  EXPECT_EQ(Worker_Connection_SendCreateEntityRequest(nullptr, 2, components, nullptr, nullptr),
            -1);
  EXPECT_EQ(components[0].schema_type, nullptr);
  EXPECT_EQ(components[1].schema_type, nullptr);
  // Null records and arrays are no harm either.
  EXPECT_EQ(Worker_Connection_SendComponentUpdate(nullptr, 1, nullptr, nullptr), -1);
  // The count of 3 must not lead to reading the null array.
  EXPECT_EQ(Worker_Connection_SendCreateEntityRequest(nullptr, 3, nullptr, nullptr, nullptr), -1);
}

TEST(SendCalls, NullConnectionIsRefusedEverywhere) {
  // Without a schema object there is nothing to take over, and the result is the same -1.
  Worker_ComponentUpdate update{nullptr, kComponent, nullptr, nullptr};
  EXPECT_EQ(Worker_Connection_SendComponentUpdate(nullptr, 1, &update, nullptr), -1);
  EXPECT_EQ(Worker_Connection_SendReserveEntityIdsRequest(nullptr, 1, nullptr), -1);
  // A null connection reports the same status as an unusable argument.
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(nullptr), 3);
  EXPECT_EQ(Worker_Connection_IsConnected(nullptr), 0);
  // Polling still gives a list, just an empty one, so a caller can loop over it and destroy it
  // without a special case.
  Worker_OpList* list = Worker_Connection_GetOpList(nullptr, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->op_count, 0u);
  // The empty list belongs to the caller like any other and has to be destroyed.
  Worker_OpList_Destroy(list);
  Worker_Connection_Destroy(nullptr);
}

}  // namespace
}  // namespace quendalith::connection_testing
