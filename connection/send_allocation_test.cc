// Every send call with one allocation of the calling thread refused, for
// each allocation the call makes: the call either fails (-1 or, for the
// void calls, status 2 "out of memory") and nothing of it reaches the peer
// or the op list, or it succeeds and the peer receives the same bytes, and
// the op list the same loopback op, as without a refusal. Only the calling
// thread's allocations are counted, so each sweep is the same every run;
// the writer thread's own failures are the connection's e2e sweep's.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "connection/testing/connection.h"
#include "foundations/testing/counting_allocator.h"
#include "pipeline/payload_codecs.h"

namespace quendalith::connection_testing {
namespace {

using pipeline_testing::DataWithValue;
using pipeline_testing::RequestWithValue;
using pipeline_testing::ResponseWithValue;
using pipeline_testing::UpdateWithValue;
using testing_support::CountingAllocator;

constexpr std::int64_t kEntity = 5;

std::string Hex(const Schema_Object* object) {
  std::vector<std::uint8_t> bytes(Schema_GetWriteBufferLength(object));
  if (Schema_SerializeToBuffer(object, bytes.data(), static_cast<std::uint32_t>(bytes.size())) == 0) {
    return "(unwritable)";
  }
  std::string out;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// The ops a send loops back, as text: kind, entity and payload.
std::vector<std::string> LoopbackOps(const std::vector<Worker_Op>& ops) {
  std::vector<std::string> out;
  for (const Worker_Op& op : ops) {
    switch (op.op_type) {
      case WORKER_OP_TYPE_COMPONENT_UPDATE: {
        const auto& u = op.op.component_update;
        out.push_back("update " + std::to_string(u.entity_id) + " " +
                      (u.update.schema_type == nullptr
                           ? std::string("(null)")
                           : Hex(Schema_GetComponentUpdateFields(u.update.schema_type))));
        break;
      }
      case WORKER_OP_TYPE_ADD_COMPONENT: {
        const auto& a = op.op.add_component;
        out.push_back("add " + std::to_string(a.entity_id) + " " +
                      (a.data.schema_type == nullptr
                           ? std::string("(null)")
                           : Hex(Schema_GetComponentDataFields(a.data.schema_type))));
        break;
      }
      case WORKER_OP_TYPE_REMOVE_COMPONENT:
        out.push_back("remove " + std::to_string(op.op.remove_component.entity_id) + " " +
                      std::to_string(op.op.remove_component.component_id));
        break;
      default:
        break;
    }
  }
  return out;
}

// What the peer got, comparable across calls: protoc's text without the
// request id and the log timestamp, which differ from call to call.
std::string Received(const SentMessage& message) {
  std::istringstream lines(ConnectionOverStack::Decode(message));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {"request_id: ", "timestamp: "}) {
      const std::size_t at = line.find(key);
      if (at != std::string::npos) line = line.substr(0, at) + key + "<varies>";
    }
    out += line + "\n";
  }
  return out;
}

struct SweepCase {
  const char* name;
  bool has_result;  // false for the void calls
  // Runs before the refusals are armed (state the call needs); gives what
  // `send` takes as `prepared`.
  std::function<std::int64_t(ConnectionOverStack&)> prepare;
  // Makes its records, calls `arm`, then the send call; gives the call's
  // result (0 for the void calls).
  std::function<std::int64_t(ConnectionOverStack&, const std::function<void()>& arm,
                             std::int64_t prepared)>
      send;
};

std::int64_t Nothing(ConnectionOverStack&) { return 0; }

const std::vector<SweepCase>& Cases() {
  static const std::vector<SweepCase> cases = {
      {"component update", true, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         Worker_ComponentUpdate r{nullptr, kComponent, UpdateWithValue(9), nullptr};
         arm();
         return std::int64_t{Worker_Connection_SendComponentUpdate(s.connection, kEntity, &r, nullptr)};
       }},
      {"component update with a nested object", true, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         Schema_ComponentUpdate* u = Schema_CreateComponentUpdate();
         Schema_AddInt32(Schema_AddObject(Schema_GetComponentUpdateFields(u), 3), 1, 7);
         Schema_AddInt32(Schema_AddObject(Schema_GetComponentUpdateEvents(u), 1), 2, 8);
         Worker_ComponentUpdate r{nullptr, kComponent, u, nullptr};
         arm();
         return std::int64_t{Worker_Connection_SendComponentUpdate(s.connection, kEntity, &r, nullptr)};
       }},
      {"add component", true, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         Worker_ComponentData r{nullptr, kComponent, DataWithValue(8), nullptr};
         arm();
         return std::int64_t{Worker_Connection_SendAddComponent(s.connection, kEntity, &r, nullptr)};
       }},
      {"remove component", false, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         arm();
         Worker_Connection_SendRemoveComponent(s.connection, kEntity, kComponent, nullptr);
         return std::int64_t{0};
       }},
      {"command request", true, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         Worker_CommandRequest r{nullptr, kComponent, 2, RequestWithValue(7), nullptr};
         const std::uint32_t timeout = 700;
         arm();
         return Worker_Connection_SendCommandRequest(s.connection, kEntity, &r, &timeout, nullptr);
       }},
      {"command response", true, [](ConnectionOverStack& s) { return ReceiveCommandRequest(s, 31, kEntity); },
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t id) {
         Worker_CommandResponse r{nullptr, kComponent, 1, ResponseWithValue(4), nullptr};
         arm();
         return std::int64_t{Worker_Connection_SendCommandResponse(s.connection, id, &r)};
       }},
      {"command failure", false, [](ConnectionOverStack& s) { return ReceiveCommandRequest(s, 32, kEntity); },
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t id) {
         arm();
         Worker_Connection_SendCommandFailure(s.connection, id, "no can do");
         return std::int64_t{0};
       }},
      {"reserve entity ids", true, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         arm();
         return Worker_Connection_SendReserveEntityIdsRequest(s.connection, 3, nullptr);
       }},
      {"create entity", true, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         Worker_ComponentData r[2] = {{nullptr, kComponent, DataWithValue(1), nullptr},
                                      {nullptr, 60, DataWithValue(2), nullptr}};
         const std::int64_t id = 9;
         arm();
         return Worker_Connection_SendCreateEntityRequest(s.connection, 2, r, &id, nullptr);
       }},
      {"delete entity", true, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         arm();
         return Worker_Connection_SendDeleteEntityRequest(s.connection, kEntity, nullptr);
       }},
      {"entity query", true, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         Worker_Constraint children[2]{};
         children[0].constraint_type = WORKER_CONSTRAINT_TYPE_COMPONENT;
         children[0].constraint.component_constraint.component_id = kComponent;
         children[1].constraint_type = WORKER_CONSTRAINT_TYPE_SPHERE;
         children[1].constraint.sphere_constraint = {1, 2, 3, 4};
         Worker_EntityQuery query{};
         query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_AND;
         query.constraint.constraint.and_constraint = {2, children};
         query.result_type = WORKER_RESULT_TYPE_COUNT;
         arm();
         return Worker_Connection_SendEntityQueryRequest(s.connection, &query, nullptr);
       }},
      {"component interest", false, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         const Worker_InterestOverride overrides[] = {{54, 1}, {60, 0}};
         arm();
         Worker_Connection_SendComponentInterest(s.connection, kEntity, overrides, 2);
         return std::int64_t{0};
       }},
      {"authority loss imminent acknowledgement", false,
       [](ConnectionOverStack& s) {
         s.connection->global_data.SetAuthority(kEntity, kComponent,
                                                WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
         return std::int64_t{0};
       },
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         arm();
         Worker_Connection_SendAuthorityLossImminentAcknowledgement(s.connection, kEntity,
                                                                    kComponent);
         return std::int64_t{0};
       }},
      {"log message", false, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         const Worker_LogMessage log{WORKER_LOG_LEVEL_WARN, "physics", "too fast", &kEntity};
         arm();
         Worker_Connection_SendLogMessage(s.connection, &log);
         return std::int64_t{0};
       }},
      {"metrics", false, Nothing,
       [](ConnectionOverStack& s, const std::function<void()>& arm, std::int64_t) {
         const double load = 0.5;
         const Worker_GaugeMetric gauges[] = {{"fps", 60}};
         const Worker_HistogramMetricBucket buckets[] = {{1, 2}, {10, 3}};
         const Worker_HistogramMetric histograms[] = {{"latency", 12.5, 2, buckets}};
         const Worker_Metrics metrics{&load, 1, gauges, 1, histograms};
         arm();
         Worker_Connection_SendMetrics(s.connection, &metrics);
         return std::int64_t{0};
       }},
  };
  return cases;
}

std::unique_ptr<ConnectionOverStack> NewConnection() {
  // Component 60 has the default vtable, which carries schema objects.
  static const Worker_ComponentVtable kDefault{};
  return std::make_unique<ConnectionOverStack>(
      [](Worker_ConnectionParameters& p, InMemoryStackState&) {
        p.enable_dynamic_components = 1;
        p.default_component_vtable = &kDefault;
      });
}

// Regression: a query whose constraint could not be allocated went out
// without it under a request id; an update or added component whose
// loopback copy could not be made came back as an op with a null
// schema_type; and messages whose last part could not be stored were
// queued all the same.
TEST(SendAllocation, EachSendEitherFailsWholeOrSendsWhatItWouldWithoutTheRefusal) {
  // Installed before any connection and removed after the last: what a
  // connection's threads allocate meanwhile is freed through it too.
  CountingAllocator allocator;
  allocator.CountOnlyThisThread();
  constexpr std::int64_t kNever = std::int64_t{1} << 60;
  for (const SweepCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ConnectionOverStack> s = NewConnection();
    // What the call sends and loops back when nothing is refused.
    std::vector<std::uint8_t> expected_bytes;
    std::string expected_wire;
    std::vector<std::string> expected_loopback;
    {
      const std::int64_t prepared = c.prepare(*s);
      s->FreeLists();
      const std::uint64_t before = s->state->sent_count();
      const std::int64_t result = c.send(*s, [] {}, prepared);
      ASSERT_GE(result, 0);
      const auto sent = s->Sent(before + 1);
      ASSERT_EQ(sent.size(), 1u);
      expected_bytes = sent[0].bytes;
      expected_wire = Received(sent[0]);
      expected_loopback = LoopbackOps(s->Poll());
    }
    int refused = 0;
    int succeeded = 0;
    bool done = false;
    for (std::int64_t n = 1; n < 400 && !done; ++n) {
      SCOPED_TRACE(n);
      if (s == nullptr) s = NewConnection();
      const std::int64_t prepared = c.prepare(*s);
      s->FreeLists();
      const std::uint64_t before = s->state->sent_count();
      const std::int64_t failures = allocator.failures();
      const std::int64_t result =
          c.send(*s, [&] { allocator.FailAllocationNumber(n); }, prepared);
      allocator.FailAllocationNumber(kNever);
      done = allocator.failures() == failures;
      const std::uint8_t status = Worker_Connection_GetConnectionStatusCode(s->connection);
      const std::vector<std::string> loopback = LoopbackOps(s->Poll());
      if (result >= 0 && status == WORKER_CONNECTION_STATUS_CODE_SUCCESS) {
        ++succeeded;
        const auto sent = s->Sent(before + 1);
        ASSERT_EQ(sent.size(), 1u);
        // Only calls with a request id or a timestamp need the decoder.
        if (sent[0].bytes != expected_bytes) {
          EXPECT_EQ(Received(sent[0]), expected_wire);
        }
        EXPECT_EQ(loopback, expected_loopback);
        continue;
      }
      ++refused;
      EXPECT_EQ(result, c.has_result ? -1 : 0);
      EXPECT_EQ(status, WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
      EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(s->connection),
                   "Disconnected: out of memory");
      EXPECT_TRUE(loopback.empty()) << loopback[0];
      // Once every thread of the connection has ended, nothing of the call
      // has reached the peer.
      std::shared_ptr<InMemoryStackState> state = s->state;
      s.reset();
      EXPECT_EQ(state->sent_count(), before);
    }
    EXPECT_TRUE(done);
    EXPECT_GT(refused, 0);
    EXPECT_GT(succeeded + refused, 1);
  }
}

}  // namespace
}  // namespace quendalith::connection_testing
