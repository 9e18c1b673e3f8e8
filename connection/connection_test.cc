// The connection object through its exported calls: op-list order, the
// metrics op, the final disconnect op, status codes and texts, identity,
// flags, logging switches and flush.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "connection/connection_metrics.h"
#include "connection/testing/connection.h"
#include "connection/send_calls.h"

namespace quendalith::connection_testing {
namespace {

using pipeline_testing::UpdateWithValue;

// Builds a root message holding a single add-entity op and serialises it, which gives tests a
// payload to hand to the stack's Deliver. The result is a copy that no longer depends on the root.
std::vector<std::uint8_t> AddEntityBytes(std::int64_t entity_id) {
  message_pipeline::ToWorkerRoot root;
  root->add_add_entity().set_entity_id(entity_id);
  const auto bytes = root->Serialize().value();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Polls until an op of `type` arrives (bounded); returns every op seen.
std::vector<Worker_Op> PollUntil(ConnectionOverStack& s, std::uint8_t type) {
  // Gathers ops over as many polls as it takes, since the wanted op may come several lists later.
  // The limit is 500 polls of 10 ms each, about 5 seconds.
  std::vector<Worker_Op> seen;
  for (int i = 0; i < 500; ++i) {
    for (const Worker_Op& op : s.Poll(10)) {
      seen.push_back(op);
      // Stops at the first match, so the wanted op is the last element and callers may use back().
      // Ops that follow it in the same list are dropped.
      if (op.op_type == type) return seen;
    }
  }
  // Marks the test as failed but lets it run on, so a caller that indexes into the result must
  // check its size first.
  ADD_FAILURE() << "no op of type " << int(type);
  return seen;
}

// Makes one op of each origin pending and takes them with a single poll, because the order is a
// promise about one list and not about successive polls.
TEST(Connection, OpListPutsLoopbackFirstThenLogsThenPipelineOps) {
  ConnectionOverStack s;
  // Let the flag update of the initial configuration go by first.
  PollUntil(s, WORKER_OP_TYPE_FLAG_UPDATE);
  Worker_ComponentUpdate update{nullptr, kComponent, UpdateWithValue(1), nullptr};
  // With null update parameters the update also comes back to the sender as an op, which is the
  // loopback entry expected at index 0.
  Worker_Connection_SendComponentUpdate(s.connection, 7, &update, nullptr);
  s.connection->api_logger.Log(WORKER_LOG_LEVEL_WARN, "careful");
  s.state->Deliver(AddEntityBytes(41));
  // Waits for the delivered entity to reach the pipeline. Without this the poll could return just
  // the loopback and log ops, and the size check would fail.
  s.connection->message_pipeline.WaitUntilNonEmpty(5000);
  const auto ops = s.Poll();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].op_type, WORKER_OP_TYPE_COMPONENT_UPDATE);
  EXPECT_EQ(ops[0].op.component_update.entity_id, 7);
  EXPECT_EQ(ops[1].op_type, WORKER_OP_TYPE_LOG_MESSAGE);
  EXPECT_STREQ(ops[1].op.log_message.message, "careful");
  EXPECT_EQ(ops[2].op_type, WORKER_OP_TYPE_ADD_ENTITY);
  EXPECT_EQ(ops[2].op.add_entity.entity_id, 41);
}

TEST(Connection, ZeroTimeoutWithNothingPendingReturnsAnEmptyList) {
  ConnectionOverStack s;
  PollUntil(s, WORKER_OP_TYPE_FLAG_UPDATE);
  // The initial flag update has been taken by the line before; left pending, it would make this
  // list non-empty.
  EXPECT_TRUE(s.Poll(0).empty());
}

// One way for an established connection to end, with the status and text that the user must then
// see.
struct StatusCase {
  shunt::ErrorCode code;
  const char* message;
  std::uint8_t status;
  const char* detail;
};

// Ends a fresh connection per row, then checks the same result in three places: the fatal log op,
// the disconnect op and the status getters. The first error wins and later ones leave it alone.
TEST(Connection, NetworkFailuresMapToStatusCodesAndAreReportedOnce) {
  // Distinct errors may share a status: RESOLUTION and TRANSPORT both give 4. A code with no
  // mapping of its own, here 9, gives 2, the same as PAYLOAD.
  const StatusCase cases[] = {
      {shunt::ErrorCode::REMOTE_SHUTDOWN, "bye", 12, "Disconnected: bye"},
      {shunt::ErrorCode::TIMEOUT, "no heartbeat", 5, "Disconnected: no heartbeat"},
      {shunt::ErrorCode::RESOLUTION, "no such host", 4, "Disconnected: no such host"},
      {shunt::ErrorCode::TRANSPORT, "", 4, "Disconnected: "},
      {shunt::ErrorCode::LOCAL_SHUTDOWN, "stop", 6, "Disconnected: stop"},
      {shunt::ErrorCode::PAYLOAD, "garbage", 2, "Disconnected: garbage"},
      {shunt::ErrorCode::INVALID_ARGUMENT, "bad", 3, "Disconnected: bad"},
      {static_cast<shunt::ErrorCode>(9), "odd", 2, "Disconnected: odd"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.detail);
    ConnectionOverStack s;
    // 1 with the text "OK" is the status of a working connection, checked first so that the later
    // change is known to come from End.
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
    EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s.connection), "OK");
    s.state->End(c.code, c.message);
    // A later error changes nothing.
    s.connection->network_layer.Shutdown(shunt::ErrorCode::PAYLOAD, "later");
    const auto ops = PollUntil(s, WORKER_OP_TYPE_DISCONNECT);
    // Needed before the access at size() - 2, which would be out of range with fewer than two ops.
    ASSERT_GE(ops.size(), 2u);
    // The disconnect is the last op collected, so this is the one directly before it: the fatal
    // log line has to precede the disconnect with nothing in between.
    const Worker_Op& log = ops[ops.size() - 2];
    EXPECT_EQ(log.op_type, WORKER_OP_TYPE_LOG_MESSAGE);
    EXPECT_EQ(log.op.log_message.level, WORKER_LOG_LEVEL_FATAL);
    EXPECT_STREQ(log.op.log_message.message, c.detail);
    EXPECT_EQ(ops.back().op.disconnect.connection_status_code, c.status);
    EXPECT_STREQ(ops.back().op.disconnect.reason, c.detail);
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), c.status);
    EXPECT_EQ(Worker_Connection_IsConnected(s.connection), 0);
    EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s.connection), c.detail);
    // Polling after the disconnect is safe and reports it no more.
    for (int i = 0; i < 3; ++i) {
      for (const Worker_Op& op : s.Poll(1)) EXPECT_NE(op.op_type, WORKER_OP_TYPE_DISCONNECT);
    }
  }
}

// A refused send also brings the network layer down. A local shutdown on its own maps to 6 in the
// table above, so reading 3 afterwards proves that the first cause is kept.
TEST(Connection, InvalidArgumentStaysTheStatusAfterTheLocalShutdownItCauses) {
  ConnectionOverStack s;
  Worker_ComponentUpdate update{nullptr, 1234, UpdateWithValue(1), nullptr};
  EXPECT_EQ(Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr), -1);
  EXPECT_FALSE(s.connection->network_layer.CheckConnectionStatus().ok());
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 3);
}

// A change to the parameters or the in-memory stack, with the outcome expected from it. The tests
// hand the change to the fixture's constructor, so it takes part in the start-up.
struct StartupCase {
  const char* name;
  // A std::function and not a plain function pointer, because one of the cases captures a local
  // log sink.
  std::function<void(Worker_ConnectionParameters&, InMemoryStackState&)> adjust;
  std::uint8_t status;
  std::string detail;
};

// Here the connection fails before it is up. The texts start with "Connection failed: " where a
// later loss says "Disconnected: ", and the status is already set before the first poll.
TEST(Connection, StartUpFailuresAreLatchedAndReportedByTheFirstPoll) {
  const StartupCase cases[] = {
      {"unknown connection type",
       [](Worker_ConnectionParameters& p, InMemoryStackState&) { p.network.connection_type = 5; },
       3, "Connection failed: connection type 5 is not one of the known types (0 to 4)"},
      {"stack refuses",
       [](Worker_ConnectionParameters&, InMemoryStackState& state) {
         // The same error gives 12 once a connection is up, as in the earlier table, but 7 while
         // connecting.
         state.connect_error = MakeError(shunt::ErrorCode::REMOTE_SHUTDOWN, "rejected");
       },
       7, "Connection failed: rejected"},
      {"stack times out",
       [](Worker_ConnectionParameters&, InMemoryStackState& state) {
         state.connect_error = MakeError(shunt::ErrorCode::TIMEOUT, "too slow");
       },
       5, "Connection failed: too slow"},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s(c.adjust);
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), c.status);
    // A single poll must bring the whole report, the fatal line and the disconnect, so there is no
    // loop here.
    const auto ops = s.Poll(1000);
    // Collects every fatal line and not just the first, so that a duplicate report makes the
    // comparison below fail.
    std::vector<std::string> fatal;
    for (const Worker_Op& op : ops) {
      if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE && op.op.log_message.level == 5) {
        fatal.emplace_back(op.op.log_message.message);
      }
    }
    // Once, as the header promises (the start-up used to queue one of its own).
    EXPECT_EQ(fatal, (std::vector<std::string>{c.detail}));
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().op_type, WORKER_OP_TYPE_DISCONNECT);
    EXPECT_EQ(ops.back().op.disconnect.connection_status_code, c.status);
    // The failure is found without a single message having been handed to the stack.
    EXPECT_EQ(s.state->sent_count(), 0u);
    // Later polls return at once however long they may wait (a regression
    // blocks here for ten minutes and the test times out).
    for (const Worker_Op& op : s.Poll(600000)) EXPECT_NE(op.op_type, WORKER_OP_TYPE_DISCONNECT);
  }
}

// After any failed start-up nothing drains the send queue: sends, flushes
// and metrics reports must not wait for room (a regression hangs here).
TEST(Connection, FailedConnectDoesNotBlockSendsOnTheFullQueue) {
  // Declared outside the cases because the parameters store only its address; it has to stay alive
  // while the connections are made.
  Worker_LogsinkParameters bad_sink{};
  bad_sink.kind = WORKER_LOGSINK_TYPE_ROTATING_FILE;
  bad_sink.filter.categories = 0xff;
  bad_sink.filter.level = 1;
  bad_sink.rotating_log_file.log_prefix = "/nonexistent-directory-qw/log-";
  const StartupCase cases[] = {
      {"refused",
       [](Worker_ConnectionParameters&, InMemoryStackState& state) {
         state.connect_error = MakeError(shunt::ErrorCode::TRANSPORT, "refused");
       },
       4, ""},
      {"timed out",
       [](Worker_ConnectionParameters&, InMemoryStackState& state) {
         state.connect_error = MakeError(shunt::ErrorCode::TIMEOUT, "too slow");
       },
       5, ""},
      {"wrong type",
       [](Worker_ConnectionParameters& p, InMemoryStackState&) { p.network.connection_type = 9; },
       3, ""},
      {"bad log sink",
       [&](Worker_ConnectionParameters& p, InMemoryStackState&) {
         p.logsink_count = 1;
         p.logsinks = &bad_sink;
       },
       3, ""},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState& state) {
      c.adjust(p, state);
      // Four places against 20 log messages and 20 flushes: the messages alone would fill the
      // queue five times over, so any send that waits for room would hang the test.
      p.send_queue_capacity = 4;
      // The shortest non-zero period, so that a 2 ms pause is enough to make a metrics report due
      // at each poll below.
      p.built_in_metrics_report_period_millis = 1;
    });
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), c.status);
    const Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "test", "after failure", nullptr};
    for (int i = 0; i < 20; ++i) {
      Worker_Connection_SendLogMessage(s.connection, &log);
      Worker_Connection_Alpha_Flush(s.connection);
    }
    // Each poll queues a metrics report once a millisecond has passed.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      s.Poll();
    }
    // Checked again after the sends and reports: none of them may replace the status that the
    // start-up set.
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), c.status);
    EXPECT_EQ(s.state->sent_count(), 0u);
  }
}

// These were accepted (the last silently, so no protocol log was ever
// written): each is refused with status 3 and says why, before connecting.
// Nothing was connected, so the text is the reason alone, as for the other
// start-up failures; 1 secures KCP with DTLS, TCP with TLS.
TEST(Connection, UnusableParametersAreRefusedWithInvalidArgument) {
  // Each row spoils one setting. The expected text names the setting and its value, so rewording a
  // message in the library means changing it here too.
  const StartupCase cases[] = {
      {"vtable count without an array",
       [](Worker_ConnectionParameters& p, InMemoryStackState&) {
         p.component_vtable_count = 3;
         p.component_vtables = nullptr;
       },
       3, "component_vtable_count is 3 but component_vtables is null"},
      {"security type 2",
       [](Worker_ConnectionParameters& p, InMemoryStackState&) {
         // Selects the transport whose block is changed next; the expected message names that
         // transport as well as the value.
         p.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
         p.network.modular_tcp.security_type = 2;
       },
       3, "security_type 2 of the ModularTcp parameters is neither 0 (insecure) nor 1 (TLS)"},
      {"security type 255 of modular KCP",
       [](Worker_ConnectionParameters& p, InMemoryStackState&) {
         p.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
         p.network.modular_kcp.security_type = 255;
       },
       3, "security_type 255 of the ModularKcp parameters is neither 0 (insecure) nor 1 (DTLS)"},
      {"security type 3 of legacy KCP",
       [](Worker_ConnectionParameters& p, InMemoryStackState&) {
         p.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
         p.network.kcp.security_type = 3;
       },
       3, "security_type 3 of the Kcp parameters is neither 0 (insecure) nor 1 (DTLS)"},
      {"protocol log in a missing folder",
       [](Worker_ConnectionParameters& p, InMemoryStackState&) {
         // The prefix is a folder followed by the start of a file name: here the folder is
         // "/nonexistent-directory-qw/sub" and "plog-" begins the name. It is the folder that has
         // to exist.
         p.protocol_logging.log_prefix = "/nonexistent-directory-qw/sub/plog-";
       },
       3,
       "the protocol log prefix \"/nonexistent-directory-qw/sub/plog-\" names a folder that does "
       "not exist"},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOverStack s(c.adjust);
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), c.status);
    // Wrapped in a string so that the texts are compared, not the addresses.
    EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(s.connection)),
              c.detail);
    const auto ops = s.Poll();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().op_type, WORKER_OP_TYPE_DISCONNECT);
    // The disconnect op repeats the status text word for word, so a user who only reads ops still
    // learns the reason.
    EXPECT_EQ(ops.back().op.disconnect.reason, c.detail);
    EXPECT_EQ(s.state->sent_count(), 0u);
  }
  // An existing folder is fine.
  ConnectionOverStack fine([](Worker_ConnectionParameters& p, InMemoryStackState&) {
    p.protocol_logging.log_prefix = "/tmp/plog-";
  });
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(fine.connection), 1);
}

// Reads identity and flags through the getters without taking the flag update op first, so the
// getters do not depend on the user having polled it.
TEST(Connection, IdentityAndFlagsComeFromTheRuntimesConfiguration) {
  ConnectionOverStack s;
  EXPECT_STREQ(Worker_Connection_GetWorkerId(s.connection), "worker-1");
  const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(s.connection);
  ASSERT_EQ(attributes->attribute_count, 1u);
  EXPECT_STREQ(attributes->attributes[0], "physics");
  // Records what a flag callback received. The value is copied into a string, so the check does
  // not rely on the library's pointer after the callback returns.
  struct Seen {
    int calls = 0;
    std::string value;
    // Starts as false, so finding it true also proves that the callback ran.
    bool null = false;
  };
  // Captures nothing and so converts to the C callback type; the target travels through user_data.
  auto record = [](void* user_data, const char* value) {
    auto* seen = static_cast<Seen*>(user_data);
    ++seen->calls;
    seen->null = value == nullptr;
    if (value != nullptr) seen->value = value;
  };
  Seen colour, missing, unnamed;
  Worker_Connection_GetWorkerFlag(s.connection, "colour", &colour, record);
  // Flag names are case-sensitive: "Colour" does not find "colour". A missing flag still calls
  // back once, with a null value.
  Worker_Connection_GetWorkerFlag(s.connection, "Colour", &missing, record);
  // A null name is answered like an unknown flag, by a callback with null.
  Worker_Connection_GetWorkerFlag(s.connection, nullptr, &unnamed, record);
  EXPECT_EQ(colour.calls, 1);
  EXPECT_EQ(colour.value, "red");
  EXPECT_EQ(missing.calls, 1);
  EXPECT_TRUE(missing.null);
  EXPECT_TRUE(unnamed.null);
  EXPECT_EQ(Worker_Connection_IsConnected(s.connection), 1);
}

// Two requests and then a flush: the flush has to keep its place behind messages already queued
// and must not overtake them on the way to the stack.
TEST(Connection, FlushFollowsTheMessagesSentBeforeIt) {
  ConnectionOverStack s;
  Worker_Connection_SendDeleteEntityRequest(s.connection, 1, nullptr);
  Worker_Connection_SendDeleteEntityRequest(s.connection, 2, nullptr);
  Worker_Connection_Alpha_Flush(s.connection);
  while (s.state->flushes() == 0) std::this_thread::yield();
  // One entry of value 2 means one flush, reached after both requests. A flush that overtook them
  // would show 0 or 1.
  EXPECT_EQ(s.state->flush_positions(), std::vector<std::uint64_t>{2});
}

// A callback sink that keeps every line.
// Sinks run on whichever thread logs (the writer's too), hence the lock.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Has the signature of the sink callback, with the Lines object passed as user_data. The text is
  // copied, since the record belongs to the caller.
  static void Keep(void* user_data, const Worker_LogRecord* record) {
    auto* self = static_cast<Lines*>(user_data);
    std::lock_guard lock(self->mutex);
    self->lines.emplace_back(record->content);
  }
  bool Has(const std::string& prefix) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      // rfind with position 0 can only match at the start of the line, which makes this a
      // starts-with test and avoids scanning the rest.
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    lines.clear();
  }
  // For lines written by another thread (bounded wait).
  bool WaitFor(const std::string& prefix) {
    // Up to 5000 tries with a pause of 1 ms, so at least 5 seconds pass before giving up. The lock
    // is taken inside Has and is free during the sleep, so the writing thread can add its line.
    for (int i = 0; i < 5000; ++i) {
      if (Has(prefix)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// Makes a sink with a wide filter, so that a missing line points to the logging switch and not to
// the filter. It keeps the raw pointer, so the Lines object must outlive the connection that uses
// the sink.
Worker_LogsinkParameters CallbackSink(Lines* lines) {
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
  sink.filter.categories = 0xff;
  sink.filter.level = WORKER_LOG_LEVEL_DEBUG;
  sink.callback_sink.callback = &Lines::Keep;
  sink.callback_sink.user_data = lines;
  return sink;
}

// Lines and sink are declared outside the inner blocks: a connection writes to them up to its own
// destruction, and the test reads them after that.
TEST(Connection, LoggingSwitchesTurnTheConnectionsLogOnAndOff) {
  Lines lines;
  Worker_LogsinkParameters sink = CallbackSink(&lines);
  {
    ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState&) {
      p.logsink_count = 1;
      p.logsinks = &sink;
    });
    // Both start-up switches off: not even the creation line.
    EXPECT_FALSE(lines.Has("<Connection> created with"));
    Worker_Connection_EnableLogging(s.connection);
    Worker_Connection_SendDeleteEntityRequest(s.connection, 1, nullptr);
    // Read straight after the send, without waiting: this line is written before the send call
    // returns. The same holds for the negative check on entity 2, which could otherwise pass too
    // early.
    EXPECT_TRUE(lines.Has("<DeleteEntity> entity: 1"));
    Worker_Connection_DisableLogging(s.connection);
    Worker_Connection_SendDeleteEntityRequest(s.connection, 2, nullptr);
    EXPECT_FALSE(lines.Has("<DeleteEntity> entity: 2"));
  }
  // Empties the record, so that lines of the first connection cannot satisfy the checks on the
  // second.
  lines.Clear();
  {
    ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState&) {
      p.logsink_count = 1;
      p.logsinks = &sink;
      p.enable_logging_at_startup = 1;
    });
    // The creation line has to be present as soon as the constructor is done, and it shows the
    // settings in use, for example the default capacity of 4096 for both queues.
    EXPECT_TRUE(lines.Has("<Connection> created with use_external_ip: false, connection_type: "
                          "ModularTcp, multiplex_level: 1, security_type: (D)TLS, "
                          "send_queue_capacity: 4096, receive_queue_capacity: 4096"));
  }
  // Checked after the block has closed, since the line is written while the connection is being
  // destroyed.
  EXPECT_TRUE(lines.Has("<Connection> destroyed"));
}

// Follows schema payloads in both directions: an outgoing update and an incoming added component
// each write a line, an outgoing added component does not.
TEST(Connection, SchemaPayloadsOfTrafficAreLoggedWhenNetLinesAreWanted) {
  Lines lines;
  Worker_LogsinkParameters sink = CallbackSink(&lines);
  ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState&) {
    p.logsink_count = 1;
    p.logsinks = &sink;
    p.enable_logging_at_startup = 1;
    // Needed for the SendAddComponent below. Without the switch the same call is refused with -1,
    // as RefusedSendsCountNothingAndLoopbackOpsCountAsReceived shows.
    p.enable_dynamic_components = 1;
  });
  Worker_ComponentData data{nullptr, kComponent, pipeline_testing::DataWithValue(3), nullptr};
  Worker_Connection_SendAddComponent(s.connection, 1, &data, nullptr);
  Worker_ComponentUpdate update{nullptr, kComponent, UpdateWithValue(9), nullptr};
  Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
  // Waits for both messages to get through, so that the check for an absent snapshot line is made
  // after the added component has been handled.
  s.Sent(2);
  // Waits for the line because outgoing payloads are logged by the writer thread and may appear a
  // little after the message itself.
  EXPECT_TRUE(lines.WaitFor("component update schema data: "));
  // An outbound added component writes no schema line.
  EXPECT_FALSE(lines.Has("component snapshot schema data"));
  message_pipeline::ToWorkerRoot root;
  auto added = root->add_add_component();
  added.set_entity_id(1);
  added.set_component_id(kComponent);
  const std::uint8_t state[] = {0xb2, 0x03, 0x02, 0x08, 0x05};  // {54: {1: 5}}
  added.set_entity_state(pbio::lib::ByteSpan(state, sizeof state));
  const auto bytes = root->Serialize().value();
  s.state->Deliver(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // No wait here: the check relies on the line being written before Deliver returns.
  EXPECT_TRUE(lines.Has("component snapshot schema data: "));
}

// Turns protocol logging on at start-up and twice more by call, then counts a marker line in the
// files. A second sink on the same prefix would write the marker twice.
TEST(Connection, ProtocolLoggingAddsOneSinkWhateverTheSwitchesSay) {
  // The process id keeps parallel runs apart, and the closing dash keeps ids apart that begin
  // alike: the prefix for 12 does not match the files of 123.
  const std::string prefix =
      ::testing::TempDir() + "qw_conn_protocol_" + std::to_string(::getpid()) + "-";
  {
    // The connection lives in its own block so that the log files are finished before they are
    // read.
    ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState&) {
      p.protocol_logging.log_prefix = prefix.c_str();
      p.enable_protocol_logging_at_startup = 1;
    });
    EXPECT_TRUE(s.connection->protocol_logging_sink_added);
    Worker_Connection_SetProtocolLoggingEnabled(s.connection, 1);
    Worker_Connection_SetProtocolLoggingEnabled(s.connection, 0);
    // Left switched on, because the marker that follows has to reach the file.
    Worker_Connection_SetProtocolLoggingEnabled(s.connection, 1);
    s.connection->logger->Log(logging::Category::kApi, logging::Level::kInfo, "marker-7f3a");
  }
  // One sink writes the line once.
  int seen = 0;
  const std::filesystem::path directory = std::filesystem::path(prefix).parent_path();
  const std::string stem = std::filesystem::path(prefix).filename().string();
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // The temporary folder may hold unrelated files; only names that start with this run's stem
    // are read and removed.
    if (entry.path().filename().string().rfind(stem, 0) != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // Adds up over every file with the stem, so the marker is found whichever file of a rotation
      // it landed in.
      seen += line.find("marker-7f3a") != std::string::npos ? 1 : 0;
    }
    std::filesystem::remove(entry.path());
  }
  EXPECT_EQ(seen, 1);
}

// Asking for a log file that cannot be opened stops the start-up with status 3; the connection
// does not carry on without the log.
TEST(Connection, AnUncreatableRotatingFileSinkFailsTheConnectionWithItsReason) {
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_ROTATING_FILE;
  sink.filter.categories = 0xff;
  sink.filter.level = 1;
  sink.rotating_log_file.log_prefix = "/nonexistent-directory-qw/log-";
  ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState&) {
    p.logsink_count = 1;
    p.logsinks = &sink;
  });
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 3);
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(s.connection);
  // The text must not start with "Disconnected", since nothing was connected yet. rfind at
  // position 0 gives 0 only when the text starts that way.
  EXPECT_NE(detail.rfind("Disconnected", 0), 0u) << detail;
  // The path has to be in the text, so that the user can tell which sink was meant.
  EXPECT_NE(detail.find("/nonexistent-directory-qw/log-"), std::string::npos) << detail;
  EXPECT_EQ(s.Poll().back().op_type, WORKER_OP_TYPE_DISCONNECT);
}

// The gauge samples of a metrics op, by key.
std::map<std::string, double> Gauges(const Worker_Op& op) {
  // Copies keys and values, so the map can be used independently of the op. If a key came twice,
  // the later value would stay.
  std::map<std::string, double> out;
  const Worker_Metrics& m = op.op.metrics.metrics;
  for (std::uint32_t i = 0; i < m.gauge_metric_count; ++i) {
    out[m.gauge_metrics[i].key] = m.gauge_metrics[i].value;
  }
  return out;
}

// Checks one report at both of its destinations: the metrics op for the user, and the worker
// metrics message sent to the runtime.
TEST(Connection, MetricsOpCarriesTheWholeCatalogueAndGoesToTheRuntimeToo) {
  ConnectionOverStack s([](Worker_ConnectionParameters& p, InMemoryStackState& state) {
    p.built_in_metrics_report_period_millis = 1;
    // Takes the name of one of the connection's own gauges on purpose. 999 is far more than three
    // updates could queue, so seeing it would mean that the stack's sample had won.
    state.samples.gauges.push_back({"connection_send_queue_size", 999});
    state.samples.gauges.push_back({"stack_rtt", 12});
  });
  // Each update gives one loopback op. Three of them fill indexes 0 to 2, which is why the metrics
  // op is expected at index 3.
  for (int i = 0; i < 3; ++i) {
    Worker_ComponentUpdate update{nullptr, kComponent, UpdateWithValue(i), nullptr};
    Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
  }
  // Longer than the 1 ms report period, so the next poll finds a report due.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto ops = s.Poll();
  // Loopback ops come first, then the metrics op.
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[3].op_type, WORKER_OP_TYPE_METRICS);
  const auto gauges = Gauges(ops[3]);
  const char* catalogue[] = {
      "connection_flag_update_op_receive_rate", "connection_critical_section_op_receive_rate",
      "connection_add_entity_op_receive_rate", "connection_remove_entity_op_receive_rate",
      "connection_reserve_entity_ids_response_op_receive_rate",
      "connection_create_entity_response_op_receive_rate",
      "connection_delete_entity_response_op_receive_rate",
      "connection_entity_query_response_op_receive_rate",
      "connection_add_component_op_receive_rate", "connection_remove_component_op_receive_rate",
      "connection_authority_change_op_receive_rate",
      "connection_component_update_op_receive_rate", "connection_command_request_op_receive_rate",
      "connection_command_response_op_receive_rate", "connection_send_queue_size",
      "connection_receive_queue_size", "connection_oplist_queue_size",
      "connection_log_message_send_rate", "connection_reserve_entity_ids_request_send_rate",
      "connection_create_entity_request_send_rate", "connection_delete_entity_request_send_rate",
      "connection_entity_query_request_send_rate", "connection_component_update_send_rate",
      "connection_add_component_send_rate", "connection_remove_component_send_rate",
      "connection_command_request_send_rate", "connection_command_request_short_circuit_rate",
      "connection_command_response_send_rate",
      "connection_command_response_short_circuit_rate", "connection_command_failure_send_rate",
      "connection_command_failure_short_circuit_rate", "connection_component_interest_send_rate",
      "connection_authority_loss_imminent_acknowledgement_send_rate",
      "connection_send_queue_fill_rate", "connection_receive_queue_fill_rate", "stack_rtt"};
  for (const char* name : catalogue) EXPECT_EQ(gauges.count(name), 1u) << name;
  // Three updates were sent within the measured interval, so the rate has to be above zero
  // whatever the exact length of the interval.
  EXPECT_GT(gauges.at("connection_component_update_send_rate"), 0);
  // The connection's own gauge wins over the stack's sample of that name.
  EXPECT_NE(gauges.at("connection_send_queue_size"), 999);
  EXPECT_EQ(gauges.at("stack_rtt"), 12);
  // The same report went to the runtime as worker metrics.
  bool reported = false;
  // Four messages: the three updates plus the report.
  for (const auto& message : s.Sent(4)) {
    const std::string text = ConnectionOverStack::Decode(message);
    // Only a message that begins with worker_metrics counts; the key is then looked for in its
    // decoded text.
    if (text.find("worker_metrics {") == 0) {
      reported = text.find("key: \"connection_component_update_send_rate\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(reported);
}

TEST(Connection, ReportPeriodZeroNeverReports) {
  ConnectionOverStack s;
  // The same pause that makes a report due in the previous test; here no metrics op may follow it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const Worker_Op& op : s.Poll(5)) EXPECT_NE(op.op_type, WORKER_OP_TYPE_METRICS);
}

// The counts of the connection's rate metrics since the last sample (which
// this starts afresh).
std::map<std::string, double> Counts(ConnectionOverStack& s) {
  std::map<std::string, double> out;
  // Passes an interval of 1000 ms, so that a rate per second is the same number as the count: 3
  // events over 1 second read as 3.
  for (const auto& gauge : s.connection->metrics.GetMetricSamples(1000).gauges) {
    out[gauge.key] = gauge.value;
  }
  return out;
}

// Separates what was tried from what was accepted: a send that returns -1 leaves its counter
// alone, while an accepted update counts once as sent and once more as received when its loopback
// op is polled.
TEST(Connection, RefusedSendsCountNothingAndLoopbackOpsCountAsReceived) {
  ConnectionOverStack s;
  PollUntil(s, WORKER_OP_TYPE_FLAG_UPDATE);
  Counts(s);  // starts a fresh interval
  Worker_ComponentData data{nullptr, kComponent, pipeline_testing::DataWithValue(1), nullptr};
  // Refused because dynamic components are not switched on for this connection.
  EXPECT_EQ(Worker_Connection_SendAddComponent(s.connection, 1, &data, nullptr), -1);
  Worker_ComponentUpdate update{nullptr, kComponent, UpdateWithValue(1), nullptr};
  Worker_Connection_SendComponentUpdate(s.connection, 1, &update, nullptr);
  // Taking the list is part of the setup: the receive count is expected only after the loopback op
  // has been handed out.
  s.Poll();
  const auto counts = Counts(s);
  EXPECT_EQ(counts.at("connection_add_component_send_rate"), 0);
  EXPECT_EQ(counts.at("connection_component_update_send_rate"), 1);
  EXPECT_EQ(counts.at("connection_component_update_op_receive_rate"), 1);

  // A new connection starts with counters at zero, so no interval has to be reset before the
  // second refusal.
  ConnectionOverStack refused;
  Worker_EntityQuery query{};
  // 99 is not a valid constraint type, which makes the call return -1.
  query.constraint.constraint_type = 99;
  query.result_type = WORKER_RESULT_TYPE_COUNT;
  EXPECT_EQ(Worker_Connection_SendEntityQueryRequest(refused.connection, &query, nullptr), -1);
  EXPECT_EQ(Counts(refused).at("connection_entity_query_request_send_rate"), 0);
}

// Ops of several kinds in the lists taken: each kind counts its own ops.
TEST(Connection, ReceiveRatesCountEachKindInAMixedList) {
  ConnectionOverStack s;
  PollUntil(s, WORKER_OP_TYPE_FLAG_UPDATE);
  Counts(s);  // starts a fresh interval
  // Sends one update that loops back. It is called both before and after the two deliveries, so
  // that updates and added entities are pending together.
  const auto update = [&] {
    Worker_ComponentUpdate u{nullptr, kComponent, UpdateWithValue(1), nullptr};
    Worker_Connection_SendComponentUpdate(s.connection, 1, &u, nullptr);
  };
  update();
  update();
  s.state->Deliver(AddEntityBytes(41));
  s.state->Deliver(AddEntityBytes(42));
  update();
  int added = 0, updated = 0;
  // The delivered entities may arrive over several lists, so polling goes on until two adds and
  // three updates are seen, for at most 100 rounds of 10 ms.
  for (int round = 0; round < 100 && (added < 2 || updated < 3); ++round) {
    for (const Worker_Op& op : s.Poll(10)) {
      added += op.op_type == WORKER_OP_TYPE_ADD_ENTITY;
      updated += op.op_type == WORKER_OP_TYPE_COMPONENT_UPDATE;
    }
  }
  // Settles what was received before the counters are compared; a missing op then stops the test
  // here and is not mistaken for a wrong count.
  ASSERT_EQ(added, 2);
  ASSERT_EQ(updated, 3);
  const auto counts = Counts(s);
  EXPECT_EQ(counts.at("connection_add_entity_op_receive_rate"), 2);
  EXPECT_EQ(counts.at("connection_component_update_op_receive_rate"), 3);
}

// Feeds the counter directly, without sending, so the result depends only on the count and the
// interval passed in.
TEST(Connection, SendRateIsPerSecondOverTheReportInterval) {
  ConnectionOverStack s;
  for (int i = 0; i < 3; ++i) connection_metrics::kComponentUpdateSendsRate.Add(s.connection->metrics);
  const auto samples = s.connection->metrics.GetMetricSamples(5000);
  // Stays at -1 if the gauge is absent, which tells a missing key from a rate of zero.
  double rate = -1;
  for (const auto& gauge : samples.gauges) {
    if (std::string(gauge.key) == "connection_component_update_send_rate") rate = gauge.value;
  }
  // 3 updates over 5000 ms: 3 / 5 = 0.6 per second.
  EXPECT_DOUBLE_EQ(rate, 0.6);
}

}  // namespace
}  // namespace quendalith::connection_testing
