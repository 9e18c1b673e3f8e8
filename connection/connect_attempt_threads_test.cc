// Connect calls and futures: the direct attempt over an in-memory stack,
// Get and Destroy, pinning of the parameters, the failures of the network
// set-up, and the queue-state exchange of queueing futures.
#include "connection/connect_attempt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection_parameters.h"
#include "connection/testing/in_memory_stack.h"
#include "connection/testing/network_layer.h"
#include "connection/testing/silent_peer.h"

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the API under test
using testing_stack::InMemoryConnector;
using testing_stack::InMemoryStackState;

// What the modular connector was asked for.
struct ConnectRequest {
  // Stays empty until the connector is called, which is how later tests tell that the stack was
  // never asked.
  std::string host;
  std::uint16_t port = 0;
  std::string session_token;
  // Empty also when the connector was given no certificate at all, so the two cases look alike
  // here.
  std::string certificate;
};

// The attempt's thread writes `request` without a lock, through the `this` that the factory
// captured. A fixture must therefore outlive its attempt, and a test may read `request` only once
// Get or Destroy has returned.
struct Fixture {
  Fixture() : state(std::make_shared<InMemoryStackState>()) {
    state->configuration = testing_stack::TestConfiguration();
    parameters = DefaultConnectionParameters();
    parameters.built_in_metrics_report_period_millis = 0;
  }
  // A factory over the in-memory stack that records its request and, when
  // `gate` is set, waits for it before connecting.
  ModularConnectorFactory Factory(std::shared_future<void> gate = {}) {
    // The gate is captured by value, so the connector holds its own handle on it. The views passed
    // in are copied into strings, because the record is read long after this call has ended.
    return [this, gate](std::string_view host, std::uint16_t port,
                        const shunt::ClientConnectionParameters& client,
                        std::shared_ptr<logging::Logger>, const shunt::BinaryLoggerParameters&) {
      // A default-constructed shared_future has no shared state and waiting on it is undefined, so
      // an absent gate has to be recognised by valid().
      if (gate.valid()) gate.wait();
      request.host = std::string(host);
      request.port = port;
      request.session_token = std::string(client.session_token);
      request.certificate =
          client.deployment_certificate ? std::string(*client.deployment_certificate) : "";
      return InMemoryConnector(state);
    };
  }
  // The first test checks exactly these literals. The parameters are passed at this point, so a
  // test has to change `parameters` before it calls Connect.
  Worker_ConnectionFuture* Connect(std::shared_future<void> gate = {}) {
    return ConnectDirectAsync("127.0.0.1", 7777, "token-1", "CERT", parameters, Factory(gate));
  }

  std::shared_ptr<InMemoryStackState> state;
  Worker_ConnectionParameters parameters{};
  ConnectRequest request;
};

TEST(ConnectDirect, ConnectsWithTheDetailsItWasGiven) {
  Fixture f;
  Worker_ConnectionFuture* future = f.Connect();
  ASSERT_NE(future, nullptr);
  // A null time-out waits for as long as the attempt takes, so no sleep or retry is needed before
  // the checks below.
  Worker_Connection* connection = GetConnection(*future, nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  EXPECT_EQ(f.request.host, "127.0.0.1");
  EXPECT_EQ(f.request.port, 7777);
  EXPECT_EQ(f.request.session_token, "token-1");
  EXPECT_EQ(f.request.certificate, "CERT");
  // Handed out once, with or without a time-out.
  const std::uint32_t zero = 0;
  // The attempt is over, so this untimed call has nothing left to wait for and must return null
  // instead of blocking.
  EXPECT_EQ(GetConnection(*future, nullptr), nullptr);
  EXPECT_EQ(GetConnection(*future, &zero), nullptr);
  DestroyConnectionFuture(future);  // leaves the handed-out connection alone
  EXPECT_EQ(connection->GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  Worker_Connection_Destroy(connection);
  // The test's own share of the state keeps the counter readable after the connection is gone. At
  // least one request is expected rather than exactly one.
  EXPECT_GE(f.state->shutdown_requests(), 1);
}

TEST(ConnectDirect, GetTimesOutAndTheFutureStaysUsable) {
  Fixture f;
  std::promise<void> open;
  // The closed gate holds the attempt inside the connector, so both timed calls below are certain
  // to find it unfinished, however fast the machine is.
  Worker_ConnectionFuture* future = f.Connect(open.get_future().share());
  ASSERT_NE(future, nullptr);
  const std::uint32_t zero = 0;
  const std::uint32_t short_wait = 20;
  // A time-out of zero is a plain poll, while the 20 ms call really waits. Neither may use up the
  // result that the untimed Get collects later.
  EXPECT_EQ(GetConnection(*future, &zero), nullptr);
  EXPECT_EQ(GetConnection(*future, &short_wait), nullptr);
  open.set_value();
  Worker_Connection* connection = GetConnection(*future, nullptr);
  ASSERT_NE(connection, nullptr);
  // The connection belongs to the caller once Get has returned it, so the future can go first and
  // the connection is destroyed separately.
  DestroyConnectionFuture(future);
  Worker_Connection_Destroy(connection);
}

TEST(ConnectDirect, DestroyWithoutGetDestroysTheConnectionItMade) {
  {
    // The attempt has ended: its connection is destroyed.
    Fixture f;
    Worker_ConnectionFuture* future = f.Connect();
    // Waiting on the result does not take it out. The connection still belongs to the future, and
    // Destroy has to dispose of it.
    future->result.wait();
    DestroyConnectionFuture(future);
    EXPECT_GE(f.state->shutdown_requests(), 1);
  }
  {
    // Still under way: the attempt is asked to stop, and whatever it made
    // is destroyed before Destroy returns.
    Fixture f;
    std::promise<void> open;
    Worker_ConnectionFuture* future = f.Connect(open.get_future().share());
    // The gate knows nothing of the request to stop, so an attempt blocked in it cannot end by
    // itself. A second thread has to open it while this one is inside Destroy.
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      open.set_value();
    });
    DestroyConnectionFuture(future);
    opener.join();
    // Two endings are right. An attempt that stopped before calling the connector left the request
    // empty and has no stack to shut down; one that got further must have shut its stack down.
    if (!f.request.host.empty()) {
      EXPECT_GE(f.state->shutdown_requests(), 1);
    }
  }
}

TEST(ConnectDirect, CallerMayFreeItsParameterMemoryAtOnce) {
  Fixture f;
  // Each lent object has a heap allocation of its own, so that it can really be freed while the
  // attempt is still running.
  auto worker_type = std::make_unique<std::string>("physics-worker");
  auto heartbeat = std::make_unique<Worker_HeartbeatParameters>();
  heartbeat->interval_millis = 1234;
  auto sinks = std::make_unique<Worker_LogsinkParameters[]>(1);
  sinks[0] = Worker_LogsinkParameters{};
  sinks[0].kind = WORKER_LOGSINK_TYPE_CALLBACK;
  f.parameters.worker_type = worker_type->c_str();
  f.parameters.network.modular_tcp.upstream_heartbeat = heartbeat.get();
  f.parameters.logsinks = sinks.get();
  f.parameters.logsink_count = 1;
  // The gate keeps the attempt from connecting until the lent memory has been overwritten and
  // freed, so the rest of the attempt runs with the pinned copies alone.
  std::promise<void> open;
  Worker_ConnectionFuture* future = f.Connect(open.get_future().share());
  // Overwrite, then free, everything the caller lent.
  std::memset(heartbeat.get(), 0xAB, sizeof(*heartbeat));
  std::memset(sinks.get(), 0xAB, sizeof(Worker_LogsinkParameters));
  // The new text needs no more room than "physics-worker", so it overwrites the old characters in
  // place before the string is freed.
  worker_type->assign("xxxxxxxxxxxxxx");
  worker_type.reset();
  heartbeat.reset();
  sinks.reset();
  // Checked while the gate is still closed. The nested heartbeat and the sink array are reached
  // through pointers, so copying the outer struct alone would not pass.
  EXPECT_STREQ(future->parameters.worker_type, "physics-worker");
  EXPECT_EQ(future->parameters.network.modular_tcp.upstream_heartbeat->interval_millis, 1234u);
  EXPECT_EQ(future->parameters.logsinks[0].kind, WORKER_LOGSINK_TYPE_CALLBACK);
  open.set_value();
  Worker_Connection* connection = GetConnection(*future, nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  DestroyConnectionFuture(future);
  Worker_Connection_Destroy(connection);
}

TEST(PinnedParameters, NullPrefixesBecomeTheDefaultPrefix) {
  Worker_ConnectionParameters parameters = DefaultConnectionParameters();
  // Only the kind is set by this test. The prefix, the 10 files and the 1048576 bytes (1 MiB)
  // expected below have to come from elsewhere than these lines.
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_ROTATING_FILE;
  parameters.logsinks = &sink;
  parameters.logsink_count = 1;
  parameters.protocol_logging.log_prefix = nullptr;
  // Built directly, with no attempt behind it: the first argument says that it does not queue, so
  // there is neither a callback nor user data.
  Worker_ConnectionFuture future(false, nullptr, nullptr);
  future.SetAndPinConnectionParameters(parameters);
  const Worker_RotatingLogFileParameters& file = future.parameters.logsinks[0].rotating_log_file;
  EXPECT_STREQ(file.log_prefix, "protocol-log-");
  EXPECT_EQ(file.max_log_files, 10u);
  EXPECT_EQ(file.max_log_file_size_bytes, 1048576u);
  EXPECT_STREQ(future.parameters.protocol_logging.log_prefix, "protocol-log-");
  // The array must be the future's own, since the caller's is a local variable here.
  EXPECT_NE(future.parameters.logsinks, &sink);
  // No thread will ever complete this future, so the test does it, with null because there is no
  // connection to own.
  future.Fulfil(nullptr);
}

// Failures of the network set-up become the connection's latched status.
struct SetupCase {
  // Becomes part of the generated test name, so it must be a plain identifier without spaces or
  // punctuation.
  const char* name;
  std::uint8_t connection_type;
  // What the in-memory stack answers a connect with. With nullopt it reports no error, so the
  // failure has to arise before or outside the stack.
  std::optional<ErrorT<shunt::ErrorCode>> connect_error;
  std::uint8_t status;
  // Only the beginning is compared, which leaves room for further text after the cause.
  const char* detail_prefix;
};

class SetupFailure : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupFailure, IsLatchedWithItsStatusAndText) {
  const SetupCase& c = GetParam();
  Fixture f;
  f.parameters.network.connection_type = c.connection_type;
  f.state->connect_error = c.connect_error;
  Worker_ConnectionFuture* future = f.Connect();
  // A failed attempt still yields a connection, because that is where its status and text are
  // kept. Null here would mean that the failure was lost.
  Worker_Connection* connection = GetConnection(*future, nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->GetConnectionStatusCode(), c.status);
  // rfind with position 0 can match only at the very start, so it returns 0 when the text begins
  // with the prefix and npos otherwise.
  EXPECT_EQ(std::string(connection->GetConnectionStatusDetailString()).rfind(c.detail_prefix, 0), 0u)
      << connection->GetConnectionStatusDetailString();
  DestroyConnectionFuture(future);
  Worker_Connection_Destroy(connection);
}

// The expected statuses are written as numbers, which pins the values callers see and not just the
// constants' names. Time-out gives 5, remote shutdown 7 and transport failure 4. Type 9 gives 3
// with no stack error set, so that refusal concerns the type itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFailure,
    ::testing::Values(
        SetupCase{"timeout", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP,
                  MakeError(shunt::ErrorCode::TIMEOUT, "no answer"), 5,
                  "Connection failed: no answer"},
        SetupCase{"rejected", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP,
                  MakeError(shunt::ErrorCode::REMOTE_SHUTDOWN, "go away"), 7,
                  "Connection failed: go away"},
        SetupCase{"transport", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP,
                  MakeError(shunt::ErrorCode::TRANSPORT, "refused"), 4,
                  "Connection failed: refused"},
        SetupCase{"unknown", 9, std::nullopt, 3, "Connection failed: connection type 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetupNetworkLayer, RefusesAPortThatDoesNotFitSixteenBits) {
  Fixture f;
  // With no future involved, the set-up runs on the test's own thread and its latched status can
  // be read as soon as the call returns.
  Worker_Connection connection(f.parameters);
  ConnectionDetails details;
  details.internal_host = "127.0.0.1";
  details.internal_port = 7777;
  // The largest port is 65535. Cut down to sixteen bits, 70000 would become 70000 - 65536 = 4464,
  // a valid port that nobody asked for, so the value has to be checked before it is narrowed.
  details.external_port = 70000;  // chosen whatever use_external_ip says
  details.session_token = "t";
  auto factory = f.Factory();
  SetupNetworkLayer(connection, details, Timeout(1000), factory);
  EXPECT_EQ(connection.GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT);
  EXPECT_STREQ(connection.GetConnectionStatusDetailString(),
               "Connection failed: port 70000 is out of range");
}

// An empty host or port 0 used to go to the stack as given.
TEST(SetupNetworkLayer, RefusesAnEmptyHostAndPortZero) {
  struct Case {
    const char* host;
    std::uint32_t port;
    const char* detail;
  };
  // Each case spoils one detail and keeps the other usable, so the text shows which of the two was
  // refused.
  const Case cases[] = {
      {"", 7777, "Connection failed: the host to connect to is empty"},
      {"127.0.0.1", 0, "Connection failed: port 0 is not a port to connect to"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Worker_Connection connection(f.parameters);
    ConnectionDetails details;
    details.internal_host = c.host;
    details.internal_port = c.port;
    details.session_token = "t";
    auto factory = f.Factory();
    SetupNetworkLayer(connection, details, Timeout(1000), factory);
    EXPECT_EQ(connection.GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT);
    EXPECT_STREQ(connection.GetConnectionStatusDetailString(), c.detail);
    EXPECT_TRUE(f.request.host.empty());  // the stack was never asked
  }
}

// The session token is left absent, not empty. The connection type is not set either, so this
// relies on the default parameters choosing a modular stack. The expected text lacks the
// "Connection failed: " that the other set-up failures carry.
TEST(SetupNetworkLayer, ModularStackWithoutASessionIsRefused) {
  Fixture f;
  Worker_Connection connection(f.parameters);
  ConnectionDetails details;
  details.internal_host = "127.0.0.1";
  details.internal_port = 7777;
  auto factory = f.Factory();
  SetupNetworkLayer(connection, details, Timeout(1000), factory);
  EXPECT_EQ(connection.GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
  EXPECT_STREQ(connection.GetConnectionStatusDetailString(),
               "The new network stack requires a session token.");
}


// Destroying the future of a running attempt used to wait for the whole
// connection time-out (here ten minutes: the test's hang guard fires).
TEST(ConnectDirect, DestroyDuringAttemptReturnsWithoutWaitingForTheTimeOut) {
  // The peer has to stay open for the whole attempt; with its port closed the connect would be
  // refused and there would be nothing to cancel.
  SilentPeer listener;
  Worker_ConnectionParameters parameters = DefaultConnectionParameters();
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  parameters.network.connection_timeout_millis = 600000;
  Worker_ConnectionFuture* future = ConnectDirectAsync(
      "127.0.0.1", listener.port, "token", "", parameters, DefaultModularConnectorFactory());
  ASSERT_NE(future, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the socket
  std::promise<void> destroyed;
  // Destroy runs on a thread of its own so that this one can give up after 60 seconds, far below
  // the ten-minute time-out, and report the failure.
  std::thread destroyer([&] {
    DestroyConnectionFuture(future);
    destroyed.set_value();
  });
  const bool returned = destroyed.get_future().wait_for(std::chrono::seconds(60)) ==
                        std::future_status::ready;
  if (!returned) {
    // FAIL returns from the test, and destroying a thread that is still joinable terminates the
    // process, so the thread is detached first.
    destroyer.detach();
    FAIL() << "Worker_ConnectionFuture_Destroy waited for the connection time-out";
  }
  destroyer.join();
}

// A refused TCP connect used to read as a rejection by the runtime (7)
// with no word of where it tried to connect.
TEST(ConnectDirect, RefusedConnectIsANetworkErrorNamingHostAndPort) {
  // The number is taken from a peer that is closed at the end of the block, so nothing listens
  // there when the attempt connects and the system refuses it.
  std::uint16_t closed_port;
  {
    SilentPeer gone;
    closed_port = gone.port;
  }
  Worker_ConnectionParameters parameters = DefaultConnectionParameters();
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  parameters.network.connection_timeout_millis = 20000;
  // The library's own connector is used, because the refusal has to come from a real socket for
  // the host, the port and the system's text to appear in the detail.
  Worker_ConnectionFuture* future = ConnectDirectAsync(
      "127.0.0.1", closed_port, "token", "", parameters, DefaultModularConnectorFactory());
  ASSERT_NE(future, nullptr);
  Worker_Connection* connection = GetConnection(*future, nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR);
  const std::string detail = connection->GetConnectionStatusDetailString();
  EXPECT_EQ(detail.rfind("Connection failed: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("127.0.0.1:" + std::to_string(closed_port)), std::string::npos) << detail;
  EXPECT_NE(detail.find("Connection refused"), std::string::npos) << detail;
  DestroyConnectionFuture(future);
  Worker_Connection_Destroy(connection);
}

// Regression: a failed connect gave its level-5 log op twice (the start-up
// queued one of its own before the poll added the promised one), then the
// disconnect op. Through the C API, for every cause of a failed connect:
// one Fatal log op with the status text, then the disconnect op with the
// same text, in that order and once.
TEST(ConnectDirect, EveryFailedConnectEndsWithOneFatalLogOpThenTheDisconnectOp) {
  std::uint16_t closed_port;
  {
    SilentPeer gone;
    closed_port = gone.port;
  }
  // Both peers live outside the loop, so their ports stay taken while the cases run. The DTLS case
  // needs the datagram one because its stack runs over UDP.
  SilentPeer silent_tcp;
  SilentPeer silent_udp(SOCK_DGRAM);
  struct Case {
    const char* name;
    const char* host;
    std::uint16_t port;
    std::uint8_t type;
    std::uint8_t security;
  };
  const Case cases[] = {
      {"refused port", "127.0.0.1", closed_port, WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, 0},
      {"time-out", "127.0.0.1", silent_tcp.port, WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, 0},
      {"TLS without a certificate", "127.0.0.1", silent_tcp.port,
       WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, 1},
      {"DTLS without a certificate", "127.0.0.1", silent_udp.port,
       WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, 1},
      {"bad connection type", "127.0.0.1", silent_tcp.port, 9, 0},
      {"empty host", "", silent_tcp.port, WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, 0},
      {"port 0", "127.0.0.1", 0, WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = c.type;
    // Half a second keeps the time-out case short; the other cases fail for reasons of their own.
    parameters.network.connection_timeout_millis = 500;
    // Set on both stacks, so a case need not say which one its connection type selects.
    parameters.network.modular_tcp.security_type = c.security;
    parameters.network.modular_kcp.security_type = c.security;
    parameters.built_in_metrics_report_period_millis = 0;
    Worker_ConnectionFuture* future =
        Worker_Test_ConnectDirectAsync(c.host, c.port, "token", nullptr, 0, &parameters);
    ASSERT_NE(future, nullptr);
    // Far longer than the 500 ms the attempt may take, so a null connection below means that the
    // attempt hung.
    std::uint32_t wait = 30000;
    Worker_Connection* connection = Worker_ConnectionFuture_Get(future, &wait);
    // The future goes before the connection is checked, so it is released even if the assertion
    // ends the test, and the polling below shows that the connection does not depend on it.
    Worker_ConnectionFuture_Destroy(future);
    ASSERT_NE(connection, nullptr);
    const std::uint8_t status = Worker_Connection_GetConnectionStatusCode(connection);
    const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection);
    EXPECT_NE(status, WORKER_CONNECTION_STATUS_CODE_SUCCESS);
    EXPECT_EQ(detail.rfind("Connection failed: ", 0), 0u) << detail;
    // Kinds in order: 'F' a Fatal log op, 'D' the disconnect op.
    std::string ends;
    // The first poll waits up to a second for the ops. The four short ones go on after the
    // disconnect op, so that an op repeated late is still recorded.
    for (int poll = 0; poll < 5; ++poll) {
      Worker_OpList* ops = Worker_Connection_GetOpList(connection, poll == 0 ? 1000 : 10);
      for (std::uint32_t i = 0; i < ops->op_count; ++i) {
        const Worker_Op& op = ops->ops[i];
        // Log ops of lower levels may appear in any number and are ignored; only the Fatal one is
        // promised once.
        if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE &&
            op.op.log_message.level == WORKER_LOG_LEVEL_FATAL) {
          ends += 'F';
          EXPECT_EQ(op.op.log_message.message, detail);
        } else if (op.op_type == WORKER_OP_TYPE_DISCONNECT) {
          ends += 'D';
          EXPECT_EQ(op.op.disconnect.connection_status_code, status);
          EXPECT_EQ(op.op.disconnect.reason, detail);
          // The disconnect op must be the last of its list: in a list of two it has index 1, and 1
          // + 1 equals the count.
          EXPECT_EQ(i + 1, ops->op_count) << "ops after the disconnect op";
        }
      }
      Worker_OpList_Destroy(ops);
    }
    // One string checks count and order together: "FFD" would be a doubled log op, "DF" the wrong
    // order and "FDD" a second disconnect.
    EXPECT_EQ(ends, "FD");
    Worker_Connection_Destroy(connection);
  }
}

TEST(SetupNetworkLayer, CancelledAttemptFailsWithStatusCancelled) {
  SilentPeer listener;
  Fixture f;
  f.parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  f.parameters.network.connection_timeout_millis = 600000;
  Worker_Connection connection(f.parameters);
  ConnectionDetails details;
  details.internal_host = "127.0.0.1";
  details.internal_port = listener.port;
  details.session_token = "t";
  // The in-memory stack would connect at once, so the real one is pointed at a silent peer to have
  // an attempt that lasts until it is cancelled.
  auto factory = DefaultModularConnectorFactory();
  std::atomic<bool> cancelled{false};
  // The set-up occupies this thread, so the flag has to be set from another. The 50 ms let the
  // attempt get under way first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled.store(true);
  });
  SetupNetworkLayer(connection, details, Timeout(600000), factory, &cancelled);
  canceller.join();
  EXPECT_EQ(connection.GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_CANCELLED);
  EXPECT_STREQ(connection.GetConnectionStatusDetailString(),
               "Connection failed: connection attempt cancelled");
  // Cancelled before the attempt starts: nothing is tried.
  Worker_Connection early(f.parameters);
  // The flag is still set from the first attempt, and a fresh connection is used because the first
  // already holds its latched status.
  SetupNetworkLayer(early, details, Timeout(600000), factory, &cancelled);
  EXPECT_EQ(early.GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_CANCELLED);
}

// The queue-state exchange, with the test playing the connect thread.
struct QueueLog {
  // Guards the two vectors, which the callback fills on whichever thread is inside Get.
  std::mutex mutex;
  std::vector<std::uint32_t> positions;
  std::vector<std::string> errors;
  // No position used in these tests equals -1, so by default the callback never cancels.
  std::atomic<int> cancel_at{-1};  // position at which the callback cancels
};

std::uint8_t RecordQueueState(void* user_data, const Worker_QueueState* state) {
  auto* log = static_cast<QueueLog*>(user_data);
  std::lock_guard lock(log->mutex);
  // The text is copied into the log, so the record does not depend on how long the state lives.
  if (state->error_text != nullptr) log->errors.emplace_back(state->error_text);
  log->positions.push_back(state->position);
  // Zero asks for the attempt to be cancelled. With cancel_at 2, position 3 returns 1 and goes on,
  // and position 2 returns 0.
  return static_cast<int>(state->position) == log->cancel_at.load() ? 0 : 1;
}

// Gives the same address on every call, so tests can compare pointers. There is no connection
// behind it: it must never be used or destroyed, and so has to be taken out by Get before its
// future is destroyed.
Worker_Connection* FakeConnection() {
  static int token;
  return reinterpret_cast<Worker_Connection*>(&token);
}

// Connect-thread side: waits until the user is inside Get, so the state is
// one the thread waits for, then hands it over.
bool HandOverWhileWaited(Worker_ConnectionFuture& future, std::uint32_t position) {
  for (;;) {
    {
      // The lock ends with the block, before both the yield and the hand-over, so that Get can
      // enter and the hand-over does not run with this thread holding the mutex.
      std::lock_guard lock(future.mutex);
      if (future.waiter_present) break;
    }
    std::this_thread::yield();
  }
  // False means that the attempt should stop, either because the callback returned zero or because
  // the future is being destroyed.
  return future.HandOverQueueState(position);
}

TEST(QueueingFuture, EveryWaitedForPositionReachesTheCallback) {
  QueueLog log;
  Worker_ConnectionFuture future(true, &RecordQueueState, &log);
  std::thread connect_thread([&] {
    for (std::uint32_t position : {3u, 2u, 1u}) {
      EXPECT_TRUE(HandOverWhileWaited(future, position));
    }
    future.FinishQueueing("");
    future.Fulfil(FakeConnection());
  });
  // No deadline, and false because this is an ordinary Get, not the one made while destroying. It
  // runs the callback for each position and returns once the future is fulfilled.
  EXPECT_EQ(future.Get(std::nullopt, false), FakeConnection());
  // Joined before the log is read, so the vector can be compared without its mutex.
  connect_thread.join();
  EXPECT_EQ(log.positions, (std::vector<std::uint32_t>{3, 2, 1}));
}

TEST(QueueingFuture, CallbackReturningZeroCancels) {
  QueueLog log;
  // Position 3 is accepted, 2 is answered with zero so its hand-over returns false, and the loop
  // stops before 1 is offered.
  log.cancel_at = 2;
  Worker_ConnectionFuture future(true, &RecordQueueState, &log);
  std::atomic<bool> cancelled{false};
  std::thread connect_thread([&] {
    for (std::uint32_t position : {3u, 2u, 1u}) {
      if (!HandOverWhileWaited(future, position)) {
        cancelled = true;
        break;
      }
    }
    // Fulfilled after a cancel too, since the Get below has no deadline and would otherwise wait
    // for ever.
    future.Fulfil(FakeConnection());
  });
  EXPECT_EQ(future.Get(std::nullopt, false), FakeConnection());
  connect_thread.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(log.positions, (std::vector<std::uint32_t>{3, 2}));
}

TEST(QueueingFuture, FailureTextIsShownOnce) {
  QueueLog log;
  Worker_ConnectionFuture future(true, &RecordQueueState, &log);
  // Everything happens before Get, so no second thread is needed: the reason has to be kept until
  // someone calls Get, shown to the callback, and followed by the connection in that same call.
  future.FinishQueueing("Log in via locator failed: no such deployment");
  future.Fulfil(FakeConnection());
  EXPECT_EQ(future.Get(std::nullopt, false), FakeConnection());
  EXPECT_EQ(log.errors, (std::vector<std::string>{"Log in via locator failed: no such deployment"}));
}

TEST(QueueingFuture, TimeOutHoldsAlsoAfterQueueingFinished) {
  QueueLog log;
  Worker_ConnectionFuture future(true, &RecordQueueState, &log);
  // Get takes a point in time, not a duration, so each call needs a new one; a reused deadline
  // would already have passed.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  EXPECT_EQ(future.Get(soon(), false), nullptr);  // still queueing
  future.FinishQueueing("");
  EXPECT_EQ(future.Get(soon(), false), nullptr);  // queueing over, network not set up yet
  future.Fulfil(FakeConnection());
  EXPECT_EQ(future.Get(soon(), false), FakeConnection());
}

TEST(QueueingFuture, DestroyingCancelsAtTheNextHandOver) {
  QueueLog log;
  Worker_ConnectionFuture future(true, &RecordQueueState, &log);
  std::atomic<bool> cancelled{false};
  std::thread connect_thread([&] {
    // The positions are offered without waiting for a Get, as the destroying one never serves the
    // callback. A hundred steps of 1 ms leave it time to arrive, after which a hand-over returns
    // false.
    for (std::uint32_t position = 100; position > 0; --position) {
      if (!future.HandOverQueueState(position)) {
        cancelled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    future.Fulfil(FakeConnection());
  });
  EXPECT_EQ(future.Get(std::nullopt, true), FakeConnection());
  connect_thread.join();
  EXPECT_TRUE(cancelled);
  std::lock_guard lock(log.mutex);
  EXPECT_TRUE(log.positions.empty());  // the callback never runs while destroying
}

// The state a queue callback is shown stays as it was for the whole call,
// though the attempt's thread finishes queueing with a reason meanwhile;
// that reason then comes in a call of its own.
TEST(QueueingFuture, CallbackSeesAStateThatNobodyChangesWhileItRuns) {
  struct Probe {
    // Guards `inside`, `finished` and `seen`, which the callback and the connect thread use to
    // take turns.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool finished = false;
    std::vector<std::string> seen;  // each call: the state at entry " / " at exit
  } probe;
  // A lambda without captures converts to the plain function pointer the future expects, so the
  // probe has to travel through user_data.
  Worker_QueueStateCallback* callback = [](void* user_data,
                                           const Worker_QueueState* state) -> std::uint8_t {
    auto& p = *static_cast<Probe*>(user_data);
    // Reads the state afresh at each call, giving "5 -" for position 5 without a text. Comparing
    // the strings from entry and exit reveals a change in between.
    const auto show = [state] {
      return std::to_string(state->position) + " " +
             (state->error_text != nullptr ? state->error_text : "-");
    };
    const std::string at_entry = show();
    std::unique_lock lock(p.mutex);
    // Only the first call waits. The second finds `inside` set and goes straight to recording.
    if (!p.inside) {
      p.inside = true;
      p.changed.notify_all();
      // The wait releases the mutex, which lets the connect thread set `finished`. Its 10 seconds
      // bound a run in which that never happens.
      p.changed.wait_for(lock, std::chrono::seconds(10), [&] { return p.finished; });
    }
    p.seen.push_back(at_entry + " / " + show());
    return 1;
  };
  Worker_ConnectionFuture future(true, callback, &probe);
  EXPECT_TRUE(future.HandOverQueueState(5));  // nobody waits yet: it stays available
  std::thread connect_thread([&] {
    {
      std::unique_lock lock(probe.mutex);
      probe.changed.wait_for(lock, std::chrono::seconds(10), [&] { return probe.inside; });
    }
    // Called while the callback is still inside, so it must not wait for the callback to return:
    // the callback itself waits for `finished`, which is set only after this.
    future.FinishQueueing("Log in via locator failed: the deployment stopped");
    {
      std::lock_guard lock(probe.mutex);
      probe.finished = true;
    }
    probe.changed.notify_all();
    future.Fulfil(FakeConnection());
  });
  EXPECT_EQ(future.Get(std::nullopt, false), FakeConnection());
  connect_thread.join();
  // Two calls are expected. The first saw no text even at its exit, and the second shows the
  // reason with the position still 5.
  EXPECT_EQ(probe.seen, (std::vector<std::string>{
                            "5 - / 5 -",
                            "5 Log in via locator failed: the deployment stopped / 5 Log in via "
                            "locator failed: the deployment stopped"}));
}

// Get and Destroy of a future called from inside its own queue callback
// are refused: the Get that runs the callback goes on with the future (a
// Destroy there would free it, or wait on the attempt that waits for the
// callback). A watchdog ends a run that hangs.
TEST(QueueingFuture, GetAndDestroyInsideItsCallbackAreRefused) {
  struct Probe {
    Worker_ConnectionFuture* future = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> got_null{false};
  } probe;
  Worker_QueueStateCallback* callback = [](void* user_data,
                                           const Worker_QueueState*) -> std::uint8_t {
    auto& p = *static_cast<Probe*>(user_data);
    const std::uint32_t no_wait = 0;
    p.got_null = Worker_ConnectionFuture_Get(p.future, &no_wait) == nullptr;
    Worker_ConnectionFuture_Destroy(p.future);
    ++p.calls;
    return 1;
  };
  // Released from its unique_ptr because Worker_ConnectionFuture_Destroy frees it at the end,
  // which is also why it comes from the library's allocator. The pointer is stored before any
  // thread starts, so the callback can read it without a lock.
  probe.future = qsl::make_unique<Worker_ConnectionFuture>(true, callback, &probe).release();
  ASSERT_NE(probe.future, nullptr);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done.load()) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "FAILED: a future's Get hung inside its queue callback\n");
        // Ends the process without destructors or joins, which would themselves block on the
        // threads that hang.
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread connect_thread([&] {
    // Waits for the outer Get, so the single position is delivered by a callback that runs inside
    // it. True shows that the refused calls did not cancel the attempt.
    EXPECT_TRUE(HandOverWhileWaited(*probe.future, 1));
    probe.future->FinishQueueing("");
    probe.future->Fulfil(FakeConnection());
  });
  EXPECT_EQ(Worker_ConnectionFuture_Get(probe.future, nullptr), FakeConnection());
  connect_thread.join();
  // Set only after the connect thread has been joined, so the watchdog covers a hang on either
  // side.
  done = true;
  watchdog.join();
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_TRUE(probe.got_null.load());
  Worker_ConnectionFuture_Destroy(probe.future);  // handed out: frees the future alone
}

}  // namespace
}  // namespace quendalith
