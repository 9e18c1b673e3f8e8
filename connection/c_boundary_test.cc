// The exported connection calls under an allocator that fails the N-th
// allocation, for every N the sequence reaches: nothing may throw into the
// C caller (std::terminate there), crash or leak. The connection's start
// failed, so no thread of its own allocates meanwhile.
#include "connection/c_boundary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "connection/testing/connection.h"
#include "foundations/testing/counting_allocator.h"
#include "foundations/testing/wait_until.h"

namespace quendalith::connection_testing {
namespace {

using testing_support::CountingAllocator;

void RunSequence(Worker_Connection* connection, Schema_ComponentUpdate* update) {
  const Worker_LogMessage log{WORKER_LOG_LEVEL_WARN, "boundary", "a log line", nullptr};
  Worker_Connection_SendLogMessage(connection, &log);
  Worker_ComponentUpdate component_update{nullptr, kComponent, update, nullptr};
  (void)Worker_Connection_SendComponentUpdate(connection, 7, &component_update, nullptr);
  (void)Worker_Connection_SendReserveEntityIdsRequest(connection, 3, nullptr);
  (void)Worker_Connection_SendDeleteEntityRequest(connection, 7, nullptr);
  Worker_Connection_SendCommandFailure(connection, 12, "no such command");
  Worker_Connection_SendAuthorityLossImminentAcknowledgement(connection, 7, kComponent);
  Worker_Connection_Alpha_Flush(connection);
  Worker_OpList_Destroy(Worker_Connection_GetOpList(connection, 0));
  (void)Worker_Connection_GetConnectionStatusCode(connection);
  EXPECT_NE(Worker_Connection_GetConnectionStatusDetailString(connection), nullptr);
  Worker_Connection_GetWorkerFlag(connection, "flag", nullptr, [](void*, const char*) {});
}

// Polls (bounded) until the disconnect op: it ends the ops and carries
// status 2 with the out-of-memory text.
void ExpectOutOfMemoryDisconnectOp(ConnectionOverStack& s) {
  std::vector<Worker_Op> ops;
  for (int poll = 0; poll < 100 && (ops.empty() || ops.back().op_type != WORKER_OP_TYPE_DISCONNECT);
       ++poll) {
    const auto more = s.Poll(poll == 0 ? 0 : 50);
    ops.insert(ops.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(ops.empty());
  ASSERT_EQ(ops.back().op_type, WORKER_OP_TYPE_DISCONNECT);
  EXPECT_EQ(ops.back().op.disconnect.connection_status_code,
            WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
  EXPECT_STREQ(ops.back().op.disconnect.reason, "Disconnected: out of memory");
}

TEST(ConnectionCBoundary, NoExportedCallThrowsWhenTheNthAllocationFails) {
  int failed_runs = 0;
  for (int n = 1; n < 5000; ++n) {
    ConnectionOverStack s([](Worker_ConnectionParameters&, InMemoryStackState& state) {
      state.connect_error = MakeError(shunt::ErrorCode::TRANSPORT, "refused");
    });
    Schema_ComponentUpdate* update = pipeline_testing::UpdateWithValue(5);
    bool reached = false;
    {
      CountingAllocator allocator;
      allocator.FailAllocationNumber(n);
      RunSequence(s.connection, update);
      reached = allocator.allocations() >= n;
    }
    // The failure latched first stays; the connection still answers.
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection),
              WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR);
    if (!reached) break;
    ++failed_runs;
  }
  EXPECT_GT(failed_runs, 10);
}

// A connection whose call ran out of memory fails visibly instead of going
// on as if the call had worked.
TEST(ConnectionCBoundary, AnExceptionFailsTheConnectionWithOutOfMemory) {
  ConnectionOverStack s;
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
  const int result = CallGuarded(s.connection, -1, []() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection),
            WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
  EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s.connection),
               "Disconnected: out of memory");
  EXPECT_EQ(s.Poll(1000).back().op_type, WORKER_OP_TYPE_DISCONNECT);
}

// Regression: when no memory was left to store the status text either, the
// failure latched nothing, the shutdown that followed counted as a local one
// and the connection ended with status 6 "Disconnected: ". The text is a
// static one now: status 2 "out of memory" needs no memory.
TEST(ConnectionCBoundary, OutOfMemoryIsStatusTwoEvenWithNoMemoryForItsText) {
  for (const bool every_thread : {false, true}) {
    SCOPED_TRACE(every_thread ? "every thread" : "the calling thread");
    // Outlives the connection: its threads free through it what they took.
    CountingAllocator allocator;
    if (!every_thread) allocator.CountOnlyThisThread();
    {
      ConnectionOverStack s;
      ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
      Worker_ComponentUpdate update{nullptr, kComponent, pipeline_testing::UpdateWithValue(1),
                                    nullptr};
      allocator.FailNextAllocations(1 << 30);
      EXPECT_EQ(Worker_Connection_SendComponentUpdate(s.connection, 7, &update, nullptr), -1);
      allocator.FailNextAllocations(0);
      // Read once memory is back: what was latched in the failure stays.
      EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection),
                WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
      EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s.connection),
                   "Disconnected: out of memory");
      ExpectOutOfMemoryDisconnectOp(s);
    }
  }
}

// Regression: memory running out on the user's thread latched status 2 but
// only stopped the queues: the stack stayed open, and the runtime kept the
// session, until Destroy. The failed call closes it: with the memory to ask
// the stack, it has ended when the call returns; without (a stack may need
// memory to close), the writer thread asks for it.
TEST(ConnectionCBoundary, OutOfMemoryOnTheUsersThreadClosesTheStack) {
  {
    SCOPED_TRACE("a call that throws");
    ConnectionOverStack s;
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
    EXPECT_EQ(CallGuarded(s.connection, -1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s.connection),
                 "Disconnected: out of memory");
    EXPECT_EQ(s.state->shutdown_requests(), 1);
    EXPECT_TRUE(s.state->ended());
  }
  {
    SCOPED_TRACE("a send call with no memory on the user's thread");
    CountingAllocator allocator;
    allocator.CountOnlyThisThread();
    ConnectionOverStack s;
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
    const Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "boundary", "without memory", nullptr};
    allocator.FailNextAllocations(1 << 30);
    Worker_Connection_SendLogMessage(s.connection, &log);
    allocator.FailNextAllocations(0);
    EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s.connection),
                 "Disconnected: out of memory");
    EXPECT_TRUE(testing_support::WaitUntil([&] { return s.state->ended(); },
                                           std::chrono::seconds(10)))
        << "the stack was left open";
  }
}

// Set by the test around a delivery: the sink then runs on the "stack's
// thread", inside the in-memory stack's delivery lock, which its close
// takes too.
thread_local bool delivering = false;
std::atomic<Worker_Connection*> fail_in_sink{nullptr};
std::atomic<bool> failed_in_sink{false};

void FailingGetterSink(void*, const Worker_LogRecord*) {
  if (!delivering) return;
  Worker_Connection* connection = fail_in_sink.exchange(nullptr);
  if (connection == nullptr) return;
  // Memory runs out inside the getter.
  Worker_Connection_GetWorkerFlag(connection, "flag", nullptr,
                                  [](void*, const char*) { throw std::bad_alloc(); });
  failed_in_sink.store(true);
}

// A getter that runs out of memory inside a callback on a stack thread must
// not close the stack there (the stack's own lock would be taken twice), yet
// the stack must close without Destroy: the writer thread asks for it. The
// failure used to leave the stack open until Destroy.
TEST(ConnectionCBoundary, AGetterOutOfMemoryInsideAStackCallbackClosesTheStackElsewhere) {
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
  sink.filter.categories = 0x7f;
  sink.filter.level = WORKER_LOG_LEVEL_DEBUG;
  sink.callback_sink.callback = &FailingGetterSink;
  ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState&) {
    p.logsinks = &sink;
    p.logsink_count = 1;
    p.enable_logging_at_startup = 1;
  });
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
  fail_in_sink.store(s.connection);
  delivering = true;
  s.state->Deliver(CommandRequestBytes(7));
  delivering = false;
  fail_in_sink.store(nullptr);
  ASSERT_TRUE(failed_in_sink.load()) << "the sink ran no getter inside the delivery";
  EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s.connection),
               "Disconnected: out of memory");
  EXPECT_TRUE(testing_support::WaitUntil([&] { return s.state->ended(); },
                                         std::chrono::seconds(10)))
      << "the stack was left open";
}

// Regression: a library thread out of memory latched its failure without a
// text, and the connection reported status 2 with the bare "Disconnected: ".
// Whatever the thread was doing, it reports "Disconnected: out of memory".
TEST(ConnectionCBoundary, LibraryThreadOutOfMemoryReportsTheOutOfMemoryText) {
  struct Case {
    const char* name;
    void (*fail)(ConnectionOverStack& s, CountingAllocator& allocator);
  };
  static const Case kCases[] = {
      {"a received message the stack's thread cannot take",
       [](ConnectionOverStack& s, CountingAllocator& allocator) {
         const auto wire = CommandRequestBytes(7);
         qsl::small_devector<std::uint8_t> bytes(wire.data(), wire.size());
         allocator.CountOnlyThisThread();
         allocator.FailNextAllocations(1 << 30);
         s.connection->network_layer.OnStackMessage(std::move(bytes));
         allocator.FailNextAllocations(0);
       }},
      {"the stack's end reported without memory for its reason",
       [](ConnectionOverStack& s, CountingAllocator& allocator) {
         const auto error = MakeError(shunt::ErrorCode::REMOTE_SHUTDOWN,
                                      "the runtime closed the session for a long reason");
         allocator.CountOnlyThisThread();
         allocator.FailNextAllocations(1 << 30);
         s.connection->network_layer.OnStackError(error);
         allocator.FailNextAllocations(0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CountingAllocator allocator;
    ConnectionOverStack s;
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 1);
    // On a thread of its own, as the stack's would be; the user's thread
    // keeps its memory.
    std::thread([&] { c.fail(s, allocator); }).join();
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection),
              WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
    EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s.connection),
                 "Disconnected: out of memory");
    ExpectOutOfMemoryDisconnectOp(s);
  }
}

// Regression: a send call that ran out of memory before taking its records
// over (create entity: at its first allocation) left the schema objects with
// a caller who was told they were taken whatever the outcome. With every
// allocation failing and with each N-th, every record ends up null.
TEST(ConnectionCBoundary, SendCallsTakeTheirRecordsOverWhenMemoryRunsOut) {
  using pipeline_testing::DataWithValue;
  struct Case {
    const char* name;
    // Makes its records, fails allocations as `fail` says, sends, and
    // gives the number of schema objects left in the records.
    int (*send)(Worker_Connection* connection, CountingAllocator& allocator, int n);
  };
  static const Case kCases[] = {
      {"component update",
       [](Worker_Connection* c, CountingAllocator& a, int n) {
         Worker_ComponentUpdate r{nullptr, kComponent, pipeline_testing::UpdateWithValue(1),
                                  nullptr};
         a.FailEveryOrNumber(n);
         (void)Worker_Connection_SendComponentUpdate(c, 1, &r, nullptr);
         return r.schema_type != nullptr ? 1 : 0;
       }},
      {"add component",
       [](Worker_Connection* c, CountingAllocator& a, int n) {
         Worker_ComponentData r{nullptr, kComponent, DataWithValue(1), nullptr};
         a.FailEveryOrNumber(n);
         (void)Worker_Connection_SendAddComponent(c, 1, &r, nullptr);
         return r.schema_type != nullptr ? 1 : 0;
       }},
      {"command request",
       [](Worker_Connection* c, CountingAllocator& a, int n) {
         Worker_CommandRequest r{nullptr, kComponent, 1, pipeline_testing::RequestWithValue(1),
                                 nullptr};
         a.FailEveryOrNumber(n);
         (void)Worker_Connection_SendCommandRequest(c, 1, &r, nullptr, nullptr);
         return r.schema_type != nullptr ? 1 : 0;
       }},
      {"command response",
       [](Worker_Connection* c, CountingAllocator& a, int n) {
         Worker_CommandResponse r{nullptr, kComponent, 1, pipeline_testing::ResponseWithValue(1),
                                  nullptr};
         a.FailEveryOrNumber(n);
         (void)Worker_Connection_SendCommandResponse(c, 1, &r);
         return r.schema_type != nullptr ? 1 : 0;
       }},
      {"create entity",
       [](Worker_Connection* c, CountingAllocator& a, int n) {
         Worker_ComponentData r[2] = {{nullptr, kComponent, DataWithValue(1), nullptr},
                                      {nullptr, 60, DataWithValue(2), nullptr}};
         a.FailEveryOrNumber(n);
         (void)Worker_Connection_SendCreateEntityRequest(c, 2, r, nullptr, nullptr);
         return (r[0].schema_type != nullptr ? 1 : 0) + (r[1].schema_type != nullptr ? 1 : 0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool completed = false;
    for (int n = 0; n < 2000 && !completed; ++n) {  // 0: every allocation fails
      ConnectionOverStack s([](Worker_ConnectionParameters& p, InMemoryStackState& state) {
        p.enable_dynamic_components = 1;
        state.connect_error = MakeError(shunt::ErrorCode::TRANSPORT, "refused");
      });
      int left = 0;
      {
        CountingAllocator allocator;
        left = c.send(s.connection, allocator, n);
        allocator.FailNextAllocations(0);
        completed = n > 0 && allocator.failures() == 0;
      }
      EXPECT_EQ(left, 0) << "allocation " << n;
    }
    EXPECT_TRUE(completed);
  }
}

}  // namespace
}  // namespace quendalith::connection_testing
