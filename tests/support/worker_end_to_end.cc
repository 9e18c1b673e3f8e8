/*
 * Runs a worker connection made through the C API against a peer that speaks hand-built wire
 * messages over loopback, and checks what each side receives. Towards the worker, a body is built
 * field by field, wrapped in an envelope and sent by the peer; the resulting ops are polled,
 * copied into `seen_` and searched there. Towards the peer, the C API sends and `NextMessage`
 * hands back the one field inside each envelope. A test connects first, since the polling and
 * sending helpers use `connection_` unchecked. `seen_` keeps growing through a test, so some
 * helpers look at its whole history and others just at new ops.
 */
#include "tests/support/worker_end_to_end.h"

#include <cstring>

#include "quendalith/c_schema.h"

namespace quendalith::testing {

using namespace ::worker::c;  // NOLINT: the C API under test

namespace {

// A template because the response ops are unrelated C structs that merely share these two field
// names.
template <class Response>
void KeepResponse(const Response& response, SeenOp& seen) {
  seen.request_id = response.request_id;
  seen.status = response.status_code;
}

}  // namespace

// Copies out of the op what the tests compare, because `PollOnce` destroys the op list, and the
// memory the op points into, right after this call.
SeenOp KeepOp(const Worker_Op& op) {
  SeenOp seen;
  seen.type = op.op_type;
  switch (op.op_type) {
    case WORKER_OP_TYPE_DISCONNECT:
      seen.status = op.op.disconnect.connection_status_code;
      seen.text = op.op.disconnect.reason;
      break;
    case WORKER_OP_TYPE_FLAG_UPDATE:
      // A null value is replaced by an empty string, since appending a null pointer to a
      // `std::string` is undefined. A flag "speed" without a value is kept as "speed=".
      seen.text = std::string(op.op.flag_update.name) + "=" +
                  (op.op.flag_update.value != nullptr ? op.op.flag_update.value : "");
      break;
    case WORKER_OP_TYPE_ADD_ENTITY: seen.entity_id = op.op.add_entity.entity_id; break;
    case WORKER_OP_TYPE_COMPONENT_UPDATE: {
      seen.entity_id = op.op.component_update.entity_id;
      // An update a vtable handles carries no schema object.
      Schema_ComponentUpdate* update = op.op.component_update.update.schema_type;
      if (update == nullptr) break;
      Schema_Object* fields = Schema_GetComponentUpdateFields(update);
      // Field 1 is the one `SendBytesUpdate` and the peer's component bodies fill. When it is
      // absent, `seen.field` stays empty and the op is still recorded.
      const std::uint8_t* bytes = Schema_GetBytes(fields, 1);
      if (bytes != nullptr) seen.field.assign(bytes, bytes + Schema_GetBytesLength(fields, 1));
      break;
    }
    case WORKER_OP_TYPE_COMMAND_REQUEST:
      seen.request_id = op.op.command_request.request_id;
      seen.entity_id = op.op.command_request.entity_id;
      seen.text = op.op.command_request.caller_worker_id;
      break;
    case WORKER_OP_TYPE_COMMAND_RESPONSE: KeepResponse(op.op.command_response, seen); break;
    case WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE:
      KeepResponse(op.op.reserve_entity_ids_response, seen);
      seen.text = op.op.reserve_entity_ids_response.message;
      break;
    // Other ops keep just their type, which is enough for `SeenKinds` and for waiting on a
    // remove-entity op.
    default: break;
  }
  return seen;
}

// The envelope is a message with a single field whose number tells the kind of body. Numbers are
// per direction: 4 carries an added component towards the worker but a component update towards
// the peer.
bool Peer::SendEnvelope(std::uint32_t field, const WireMessage& body, std::uint64_t stream) const {
  return send_(WireMessage().Message(field, body).bytes(), stream);
}

// Returns the next message that is not a metrics report. `keep` owns the bytes the field was split
// from, so leave it alive and unchanged while the field is in use. No value means that nothing was
// received, or that the message did not split into exactly one field.
std::optional<WireField> Peer::NextMessage(Bytes& keep) const {
  for (;;) {
    auto message = receive_();
    if (!message) return std::nullopt;
    keep = std::move(*message);
    const std::string_view bytes(reinterpret_cast<const char*>(keep.data()), keep.size());
    auto fields = SplitFields(bytes);
    if (!fields || fields->size() != 1) return std::nullopt;
    if (fields->front().number != 5) return fields->front();  // 5: metrics
  }
}

// Nests the value as 3 → kComponent → 1, beside the entity id in 1 and the component id in 2.
WireMessage AddComponentBody(std::string_view value) {
  const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, value));
  return WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view());
}

// Same as `AddComponentBody` but one level deeper: the component data sits in field 2 of the
// message in field 3, giving 3 → 2 → kComponent → 1.
WireMessage ComponentStateBody(std::string_view value) {
  const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, value));
  return WireMessage().Varint(1, kEntity).Varint(2, kComponent)
      .Bytes(3, WireMessage().Message(2, data).view());
}

// Walks 4 → 3 → 2 → kComponent → 1, the envelope number followed by the path `ComponentStateBody`
// builds. A missing step makes the later ones yield nothing, so one check at the end covers them
// all. The result is a copy and does not depend on `message`.
std::optional<std::string> UpdateValue(const Bytes& message) {
  const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
  auto update = FindField(bytes, 4);
  if (!update) return std::nullopt;
  auto whole = FindField(update->bytes, 3);
  auto state = whole ? FindField(whole->bytes, 2) : std::nullopt;
  auto object = state ? FindField(state->bytes, kComponent) : std::nullopt;
  auto field = object ? FindField(object->bytes, 1) : std::nullopt;
  if (!field) return std::nullopt;
  return std::string(field->bytes);
}

// The returned parameters point at the member `vtable_`, so they must not be used after this
// object is gone. The vtable is zeroed to hold no callbacks, because `KeepOp` can read an update's
// value just when the op carries a schema object.
Worker_ConnectionParameters WorkerEndToEnd::BaseParameters() {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.network.connection_timeout_millis = 10000;
  parameters.built_in_metrics_report_period_millis = 0;
  std::memset(&vtable_, 0, sizeof vtable_);
  parameters.default_component_vtable = &vtable_;
  return parameters;
}

// `trusted` goes in as pointer and length, so it may hold zero bytes. A non-null connection does
// not yet mean a successful one; `AssertConnected` checks the status. A failed assertion leaves
// this function alone, and the caller runs on unless it checks for fatal failures.
void WorkerEndToEnd::Connect(std::uint16_t port, const char* token, const std::string& trusted,
                             const Worker_ConnectionParameters& parameters) {
  Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
      "127.0.0.1", port, token, reinterpret_cast<const std::uint8_t*>(trusted.data()),
      static_cast<std::uint32_t>(trusted.size()), &parameters);
  ASSERT_NE(future, nullptr);
  connection_ = Worker_ConnectionFuture_Get(future, nullptr);
  // Destroyed before the assertion, which would otherwise return early and leak the future.
  Worker_ConnectionFuture_Destroy(future);
  ASSERT_NE(connection_, nullptr);
}

void WorkerEndToEnd::AssertConnected() {
  ASSERT_NE(connection_, nullptr);
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
}

// Turns a failed send into a fatal test failure, but one that ends just this helper: a caller with
// several sends continues with the next.
void WorkerEndToEnd::SendEnvelope(std::uint32_t field, const WireMessage& body,
                                  std::uint64_t stream) {
  ASSERT_TRUE(peer_.SendEnvelope(field, body, stream));
}

// Clearing the pointer makes a second call harmless and lets `AssertConnected` fail on its null
// check instead of reading a destroyed connection.
void WorkerEndToEnd::DestroyConnection() {
  if (connection_ != nullptr) Worker_Connection_Destroy(connection_);
  connection_ = nullptr;
}

// Appends the whole batch to `seen_` before freeing the list, so ops that the current wait does
// not look for remain available to later scans.
void WorkerEndToEnd::PollOnce(std::uint32_t timeout_ms) {
  Worker_OpList* list = Worker_Connection_GetOpList(connection_, timeout_ms);
  for (std::uint32_t i = 0; i < list->op_count; ++i) seen_.push_back(KeepOp(list->ops[i]));
  Worker_OpList_Destroy(list);
}

// Matches only ops that arrive during this call; one recorded by an earlier poll does not count,
// even if it was never returned. If a poll brings two ops of the type, the first is returned and
// the second stays in `seen_`. A timeout of zero returns without polling.
std::optional<SeenOp> WorkerEndToEnd::WaitForOp(std::uint8_t type, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Marks where the new batch starts: with 3 ops recorded and 2 arriving, indexes 3 and 4 are
    // examined.
    const std::size_t from = seen_.size();
    PollOnce();
    for (std::size_t i = from; i < seen_.size(); ++i) {
      if (seen_[i].type == type) return seen_[i];
    }
  }
  return std::nullopt;
}

std::optional<SeenOp> WorkerEndToEnd::ExpectDisconnect(std::uint8_t status,
                                                       std::optional<std::string> text) {
  auto op = WaitForOp(WORKER_OP_TYPE_DISCONNECT);
  EXPECT_TRUE(op) << "no disconnect op";
  // gtest's fatal assertions need a void function, so the missing op is reported with EXPECT and
  // this return prevents the dereferences below.
  if (!op) return op;
  EXPECT_EQ(op->status, status) << op->text;
  if (text) {
    EXPECT_EQ(op->text, *text);
  }
  return op;
}

// Covers everything recorded so far, in order of arrival and with repeats.
std::vector<std::uint8_t> WorkerEndToEnd::SeenKinds(
    const std::function<bool(std::uint8_t)>& counted) const {
  std::vector<std::uint8_t> kinds;
  for (const SeenOp& op : seen_) {
    if (counted(op.type)) kinds.push_back(op.type);
  }
  return kinds;
}

// Unlike `WaitForOp`, counts entities recorded before the call too. The result can be shorter than
// `count` after a time-out, or longer because a poll records a full batch: with 2 of 3 seen, a
// poll adding 2 returns 4 ids.
std::vector<std::int64_t> WorkerEndToEnd::WaitForAddedEntities(std::size_t count,
                                                                milliseconds timeout) {
  const auto added = [&] {
    std::vector<std::int64_t> ids;
    for (const SeenOp& op : seen_) {
      if (op.type == WORKER_OP_TYPE_ADD_ENTITY) ids.push_back(op.entity_id);
    }
    return ids;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (added().size() < count && std::chrono::steady_clock::now() < deadline) PollOnce(20);
  return added();
}

// Collects the values accepted by `counted` from the whole history, and gives up early once a
// disconnect has been recorded, since waiting longer would just use up the timeout. An update
// without a readable field 1 is offered to `counted` as an empty string.
std::vector<std::string> WorkerEndToEnd::WaitForUpdates(
    const std::function<bool(std::string_view)>& counted, std::size_t count, milliseconds timeout) {
  bool ended = false;
  const auto updates = [&] {
    std::vector<std::string> values;
    for (const SeenOp& op : seen_) {
      if (op.type == WORKER_OP_TYPE_DISCONNECT) ended = true;
      if (op.type != WORKER_OP_TYPE_COMPONENT_UPDATE) continue;
      std::string value(op.field.begin(), op.field.end());
      if (counted(value)) values.push_back(std::move(value));
    }
    return values;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `updates()` has to come first in this condition: scanning `seen_` is also what sets `ended`.
  while (updates().size() < count && !ended && std::chrono::steady_clock::now() < deadline) {
    PollOnce();
  }
  return updates();
}

// Puts the value in bytes field 1, where `UpdateValue` looks for it on the peer's side.
void WorkerEndToEnd::SendBytesUpdate(std::string_view value) {
  Worker_ComponentUpdate update{};
  update.component_id = kComponent;
  update.schema_type = Schema_CreateComponentUpdate();
  Schema_Object* fields = Schema_GetComponentUpdateFields(update.schema_type);
  // The object only points at added bytes: give it its own copy.
  std::uint8_t* copy = Schema_AllocateBuffer(fields, static_cast<std::uint32_t>(value.size()));
  std::memcpy(copy, value.data(), value.size());
  Schema_AddBytes(fields, 1, copy, static_cast<std::uint32_t>(value.size()));
  ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
}

// `text` lives until the send call returns, as the message merely points into it. Being passed as
// a C string, it is cut at a zero byte in `end`.
void WorkerEndToEnd::SendNumberedLogs(int count, std::string_view end) {
  for (int i = 0; i < count; ++i) {
    const std::string text = "message " + std::to_string(i) + std::string(end);
    Worker_LogMessage message{};
    message.level = WORKER_LOG_LEVEL_INFO;
    message.logger_name = "e2e";
    message.message = text.c_str();
    Worker_Connection_SendLogMessage(connection_, &message);
  }
}

// Counterpart of `SendNumberedLogs`, to be called with the same arguments. It requires the logs to
// be the next messages in sending order, so anything else sent in between, metrics aside, fails
// it.
void WorkerEndToEnd::ExpectNumberedLogs(int count, std::string_view end) {
  for (int i = 0; i < count; ++i) {
    Bytes keep;
    const auto field = NextMessage(keep);
    ASSERT_TRUE(field) << "message " << i;
    ASSERT_EQ(field->number, 6u) << "message " << i;  // 6: log message
    const std::string expected = "message " + std::to_string(i) + std::string(end);
    // A search, not a comparison, as the body holds more than the text. A non-empty `end` closes
    // the number: without it "message 1" would also be found in "message 12".
    EXPECT_NE(field->bytes.find(expected), std::string_view::npos) << expected;
  }
}

// Sends an entity's addition, a component, optionally a state under the envelope number given, and
// the removal, all on one stream. The removal goes last, so waiting for its op gives the earlier
// messages time to show up. The kinds returned come from the whole history, including ops from
// before this call.
std::vector<std::uint8_t> WorkerEndToEnd::PlayEntityLifetime(
    std::optional<std::uint32_t> state_field, std::uint64_t stream) {
  SendEnvelope(2, WireMessage().Varint(1, kEntity), stream);
  SendEnvelope(4, AddComponentBody("lantern"), stream);
  if (state_field) SendEnvelope(*state_field, ComponentStateBody("lantern"), stream);
  SendEnvelope(3, WireMessage().Varint(1, kEntity), stream);
  EXPECT_TRUE(WaitForOp(WORKER_OP_TYPE_REMOVE_ENTITY));
  // Flag and log ops do not stem from the messages sent above, so they are left out of the
  // sequence.
  return SeenKinds([](std::uint8_t type) {
    return type != WORKER_OP_TYPE_FLAG_UPDATE && type != WORKER_OP_TYPE_LOG_MESSAGE;
  });
}

// Sends one message of each kind and reads one back before the next, so the peer must have no
// unread messages at the start; a leftover would shift every later comparison. Only the envelope
// number is checked: the command, reserve, create and delete cases all expect 9 and are not told
// apart.
void WorkerEndToEnd::ExpectEverySendKindReaches() {
  struct Case {
    const char* name;
    std::function<void()> send;
    std::uint32_t field;  // the worker-to-peer field the peer must see
  };
  const std::vector<Case> cases = {
      {"update",
       [&] {
         Worker_ComponentUpdate update{};
         update.component_id = kComponent;
         update.schema_type = Schema_CreateComponentUpdate();
         Schema_AddDouble(Schema_GetComponentUpdateFields(update.schema_type), 2, 1.5);
         EXPECT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
       },
       4},
      {"add component",
       [&] {
         Worker_ComponentData data{};
         data.component_id = kComponent;
         data.schema_type = Schema_CreateComponentData();
         EXPECT_EQ(Worker_Connection_SendAddComponent(connection_, kEntity, &data, nullptr), 0);
       },
       13},
      {"remove component",
       [&] { Worker_Connection_SendRemoveComponent(connection_, kEntity, kComponent, nullptr); }, 14},
      {"command request",
       [&] {
         Worker_CommandRequest request{};
         request.component_id = kComponent;
         request.command_index = 1;
         request.schema_type = Schema_CreateCommandRequest();
         EXPECT_GE(Worker_Connection_SendCommandRequest(connection_, kEntity, &request, nullptr,
                                                        nullptr),
                   0);
       },
       9},
      {"reserve ids",
       [&] { EXPECT_GE(Worker_Connection_SendReserveEntityIdsRequest(connection_, 3, nullptr), 0); },
       9},
      {"create entity",
       [&] {
         EXPECT_GE(Worker_Connection_SendCreateEntityRequest(connection_, 0, nullptr, nullptr, nullptr),
                   0);
       },
       9},
      {"delete entity",
       [&] { EXPECT_GE(Worker_Connection_SendDeleteEntityRequest(connection_, kEntity, nullptr), 0); },
       9},
      {"log message",
       [&] {
         Worker_LogMessage message{};
         message.level = WORKER_LOG_LEVEL_INFO;
         message.logger_name = "e2e";
         message.message = "hello peer";
         Worker_Connection_SendLogMessage(connection_, &message);
       },
       6},
      {"interest",
       [&] {
         Worker_InterestOverride interest{kComponent, 1};
         Worker_Connection_SendComponentInterest(connection_, kEntity, &interest, 1);
       },
       3},
  };
  for (const Case& c : cases) {
    // The cases share the assertions below, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    c.send();
    Bytes keep;
    const auto field = NextMessage(keep);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->number, c.field);
  }
}

// Checks that request ids are matched in both directions. Each request has an id on the wire and
// one in the C API, and the test assumes no equality between them. The peer's messages are read
// strictly in order, so none may be pending at the start.
void WorkerEndToEnd::ExpectCommandsRoundTripBothWays(const std::string& caller) {
  // Peer to worker: a request, answered by the worker.
  const WireMessage payload =
      WireMessage().Message(kComponent, WireMessage().Message(1, WireMessage().Varint(1, 7)));
  const WireMessage request = WireMessage().Message(
      1, WireMessage()
             .Message(1, WireMessage().Varint(1, kEntity).Varint(2, kComponent))
             .Bytes(2, payload.view()));
  SendEnvelope(14, WireMessage().Varint(1, 41).Message(2, request)
                       .Message(3, WireMessage().Varint(1, 5000))
                       .Message(4, WireMessage().Bytes(1, caller)));
  const auto incoming = WaitForOp(WORKER_OP_TYPE_COMMAND_REQUEST);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->entity_id, kEntity);
  EXPECT_EQ(incoming->text, caller);
  Worker_CommandResponse response{};
  response.component_id = kComponent;
  response.command_index = 1;
  response.schema_type = Schema_CreateCommandResponse();
  // Answers with the id from the op, not with 41; the peer must still get 41 back, which shows
  // that the answer was tied to the original request.
  EXPECT_EQ(Worker_Connection_SendCommandResponse(connection_, incoming->request_id, &response), 0);
  Bytes keep;
  auto answer = NextMessage(keep);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 10u);  // end_command
  EXPECT_EQ(FindField(answer->bytes, 1)->varint, 41u);

  // Worker to peer: a request, answered by the peer.
  Worker_CommandRequest out{};
  out.component_id = kComponent;
  out.command_index = 1;
  out.schema_type = Schema_CreateCommandRequest();
  const std::int64_t id =
      Worker_Connection_SendCommandRequest(connection_, kEntity, &out, nullptr, nullptr);
  ASSERT_GE(id, 0);
  // Reuses `keep`, so `answer` must not be read from here on.
  auto begin = NextMessage(keep);
  ASSERT_TRUE(begin);
  ASSERT_EQ(begin->number, 9u);
  // The peer has to echo the id it found on the wire, while the response op must carry `id`, the
  // one the send call returned.
  const auto wire_id = FindField(begin->bytes, 1);
  ASSERT_TRUE(wire_id);
  const WireMessage reply_payload = WireMessage().Message(kComponent, WireMessage().Marker(2));
  SendEnvelope(15, WireMessage().Varint(1, wire_id->varint)
                       .Message(2, WireMessage().Message(1, WireMessage().Bytes(1, reply_payload.view())))
                       .Message(3, WireMessage().Varint(1, 1)));
  const auto result = WaitForOp(WORKER_OP_TYPE_COMMAND_RESPONSE);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->request_id, id);
  EXPECT_EQ(result->status, 1);
}

}  // namespace quendalith::testing
