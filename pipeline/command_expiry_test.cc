// Expiry of command requests, driven cycle by cycle with chosen clock
// values (the clean-up thread's own timing is exercised by the threaded
// suite).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "foundations/callback_logsink.h"

#include "foundations/testing/counting_allocator.h"
#include "pipeline/clock.h"
#include "pipeline/message_pipeline.h"
#include "pipeline/payload_codecs.h"
#include "pipeline/testing/command_counters.h"
#include "pipeline/testing/harness.h"

namespace quendalith::message_pipeline {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers
namespace proto = pbio_temporary::quendalith::protocol;

double Gauge(InternalMetrics& metrics, const std::string& key) {
  for (const auto& sample : metrics.GetMetricSamples(0).gauges) {
    if (key == sample.key) return sample.value;
  }
  return -1;
}

std::int64_t SendRequest(PipelineFixture& f, std::uint32_t timeout_ms) {
  const auto& vtable = *f.state.LookupComponentVtable(54, f.api_logger);
  auto [id, short_circuit] = f.commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 2}, &vtable, RequestWithValue(5), true, nullptr), timeout_ms,
      false);
  EXPECT_FALSE(short_circuit);
  return id;
}

void Respond(PipelineFixture& f, std::int64_t id) {
  ToWorkerRoot envelope;
  auto end = envelope->add_end_command();
  end.set_request_id(static_cast<std::uint32_t>(id));
  end.add_status().set_status_code(1);
  OwnedCommandResponse payload(ResponseWithValue(3));
  auto bytes = std::move(CommandResponseToShunt(54, 2, *payload)).value();
  auto response = end.add_response().add_entity_command_response();
  response.set_payload(response.Copy(pbio::lib::ByteSpan(bytes.data(), bytes.size())));
  f.pipeline.ProcessMessage(*envelope);
}

// The time-out lines reach the sinks once the pipeline's lock is released:
// a user's sink may call back into the connection, here as far as the
// poll, which takes that lock.
TEST(CommandExpiry, TimeoutLinesAreWrittenWithoutThePipelineLock) {
  std::atomic<PipelineFixture*> fixture{nullptr};
  std::vector<std::string> lines;
  std::size_t polled = 0;
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      [](logging::Categories, logging::Level) { return true; },
      qsl::make_unique<logging::CallbackLogsink>([&](const logging::LogData& record) {
        lines.emplace_back(record.message);
        if (PipelineFixture* f = fixture.load()) polled += f->pipeline.GetAndResetOpList()->size();
      })));
  PipelineFixture f({}, true, qsl::make_shared<logging::Logger>(std::move(configs)));
  fixture.store(&f);
  const std::int64_t start = clock::Now();
  const std::int64_t id = SendRequest(f, 100);
  // A deadlock never returns: the guard reports it instead of hanging.
  auto expired = std::async(std::launch::async, [&] { return f.pipeline.ExpireRequests(start + 500); });
  if (expired.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: a sink that polls deadlocked the clean-up pass\n");
    std::_Exit(1);
  }
  EXPECT_TRUE(expired.get());
  fixture.store(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"<Command> ==TIMEOUT== request: " + std::to_string(id) +
                                            ", entity: 1, component: 54, command: 2"});
  EXPECT_EQ(polled, 1u);  // the time-out's op, taken by the sink's poll
}

TEST(CommandExpiry, UnansweredRequestTimesOutOnceAndLateResponsesAreDropped) {
  PipelineFixture f;
  const std::int64_t start = clock::Now();
  const std::int64_t id = SendRequest(f, 100);
  const std::string unexpected = "connection_unexpected_command_response_receives";
  const double unexpected_before = Gauge(f.metrics, unexpected);

  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 50));
  EXPECT_TRUE(f.pipeline.GetAndResetOpList()->empty());
  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 500));  // past the deadline, not the clean-up
  OpListPtr ops = f.pipeline.GetAndResetOpList();
  ASSERT_EQ(ops->size(), 1u);
  const Worker_CommandResponseOp& op = ops->ops()[0].op.command_response;
  EXPECT_EQ(op.request_id, id);
  EXPECT_EQ(op.status_code, 2);
  EXPECT_STREQ(op.message, "timed out locally");
  EXPECT_EQ(op.response.component_id, 54u);
  EXPECT_EQ(op.response.command_index, 2u);
  EXPECT_EQ(Gauge(f.metrics, "connection_local_command_timeouts"), 1);

  // Never reported twice.
  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 600));
  EXPECT_TRUE(f.pipeline.GetAndResetOpList()->empty());

  // A response while the expired record is kept: dropped silently.
  Respond(f, id);
  EXPECT_TRUE(f.pipeline.GetAndResetOpList()->empty());
  EXPECT_EQ(Gauge(f.metrics, unexpected), unexpected_before);
  // The record is gone now: a second response counts as unexpected.
  Respond(f, id);
  EXPECT_EQ(Gauge(f.metrics, unexpected), unexpected_before + 1);
}

// Memory running out while a time-out is reported (on the clean-up thread,
// which nothing above catches) shuts the connection down instead of
// throwing; with memory, the time-out op comes as usual.
TEST(CommandExpiry, TimeOutShortOfMemoryShutsTheConnectionDown) {
  bool reported = false;
  for (std::int64_t failing = 1; !reported; ++failing) {
    SCOPED_TRACE(failing);
    ASSERT_LT(failing, 1000);
    PipelineFixture f;
    const std::int64_t start = clock::Now();
    SendRequest(f, 100);
    bool going_on = false;
    {
      testing_support::CountingAllocator allocator;
      allocator.FailAllocationNumber(failing);
      EXPECT_NO_THROW(going_on = f.pipeline.ExpireRequests(start + 500));
    }
    if (going_on) {
      EXPECT_EQ(f.pipeline.GetAndResetOpList()->size(), 1u);
      reported = true;
    } else {
      const auto error = f.network.error();
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->second, "out of memory while handling a message");
    }
  }
}

TEST(CommandExpiry, ExpiredRecordsAreCleanedUpAfterTheirCleanupTime) {
  PipelineFixture f;
  const std::int64_t start = clock::Now();
  const std::int64_t id = SendRequest(f, 100);
  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 200));
  EXPECT_EQ(f.pipeline.GetAndResetOpList()->size(), 1u);
  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 100000));  // past the clean-up time
  {
    std::lock_guard lock(f.state.outgoing_requests().mutex);
    EXPECT_FALSE(f.state.outgoing_requests().records.contains(id));
  }
}

TEST(CommandExpiry, ResponseBeforeTheCycleThatMarksItIsDelivered) {
  PipelineFixture f;
  const std::int64_t id = SendRequest(f, 100000);
  Respond(f, id);
  OpListPtr ops = f.pipeline.GetAndResetOpList();
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ(ops->ops()[0].op.command_response.status_code, 1);
  ASSERT_TRUE(f.pipeline.ExpireRequests(clock::Now() + 10000000));
  EXPECT_TRUE(f.pipeline.GetAndResetOpList()->empty());
}

TEST(CommandExpiry, EverySystemCommandKindTimesOut) {
  PipelineFixture f;
  const std::int64_t start = clock::Now();
  proto::SystemCommandRequest none(nullptr);
  f.commands.RegisterOutgoingRequest(10, RequestType::kReserveEntityIds, none, 0);
  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 5000));
  f.commands.RegisterOutgoingRequest(10, RequestType::kCreateEntity, none, 0);
  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 5000));
  f.commands.RegisterOutgoingRequest(10, RequestType::kDeleteEntity, none, 44);
  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 5000));
  f.commands.RegisterOutgoingRequest(10, RequestType::kEntityQuery, none, 0);
  ASSERT_TRUE(f.pipeline.ExpireRequests(start + 5000));
  OpListPtr ops = f.pipeline.GetAndResetOpList();
  ASSERT_EQ(ops->size(), 4u);
  const Worker_Op* o = ops->ops().data();
  EXPECT_EQ(o[0].op_type, WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE);
  EXPECT_EQ(o[0].op.reserve_entity_ids_response.number_of_entity_ids, 0u);
  EXPECT_EQ(o[1].op.create_entity_response.status_code, 2);
  EXPECT_EQ(o[2].op.delete_entity_response.entity_id, 44);
  EXPECT_STREQ(o[3].op.entity_query_response.message, "timed out locally");
  EXPECT_EQ(o[3].op.entity_query_response.results, nullptr);
}

TEST(CommandExpiry, UnansweredIncomingRequestIsReportedThenForgotten) {
  PipelineFixture f;
  ToWorkerRoot envelope;
  auto begin = envelope->add_begin_command();
  begin.set_request_id(9);
  auto request = begin.add_request().add_entity_command_request();
  auto endpoint = request.add_endpoint();
  endpoint.set_entity_id(1);
  endpoint.set_component_id(54);
  OwnedCommandRequest payload(RequestWithValue(1));
  auto bytes = std::move(CommandRequestToShunt(54, 1, *payload)).value();
  request.set_payload(request.Copy(pbio::lib::ByteSpan(bytes.data(), bytes.size())));
  begin.add_deadline().set_deadline_ms(0);
  f.pipeline.ProcessMessage(*envelope);
  f.LoggedMessages();
  ASSERT_TRUE(f.pipeline.ExpireRequests(clock::Now() + 1));
  const auto logged = f.LoggedMessages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "Incoming command request with ID 9 to entity ID 1 and component ID 54 was not "
            "handled by the worker within the given timeout.");
  // Before the clean-up time an answer is dropped silently...
  const auto& vtable = *f.state.LookupComponentVtable(54, f.api_logger);
  EXPECT_FALSE(f.commands.HandleOutgoingEntityResponse(
      9, CommandResponseHandle({54, 1}, &vtable, ResponseWithValue(1), true, nullptr)));
  EXPECT_TRUE(f.network.TakeSent().empty());
  EXPECT_TRUE(f.LoggedMessages().empty());
}

// Regression: after the 32-bit counter wrapped, a new request overwrote the
// record of one still pending under the same id.
TEST(CommandExpiry, WrappedCounterSkipsIdsInUse) {
  PipelineFixture f;
  CommandCounters::SetOutgoing(f.commands, 0);
  const std::int64_t first = SendRequest(f, 100000);
  CommandCounters::SetOutgoing(f.commands, 0xffffffffu);
  EXPECT_EQ(SendRequest(f, 100000), 0xffffffff);
  EXPECT_EQ(SendRequest(f, 100000), first + 1);  // 0 is still pending
}

// Regression: an envelope that failed to parse still produced the ops
// parsed before the fault.
TEST(CommandExpiry, EnvelopeThatFailsToParseYieldsNoOpsAndFailsTheConnection) {
  PipelineParameters parameters;
  PipelineFixture f(parameters);
  ToWorkerRoot envelope;
  envelope->add_add_entity().set_entity_id(5);
  auto bytes = std::move(envelope->Serialize()).value();
  bytes.push_back(0x12);  // a length-delimited field cut short
  bytes.push_back(0x05);
  f.network.DeliverBytes(std::move(bytes));
  f.pipeline.StartPipelineThreads(InitialConfiguration{});
  for (int i = 0; i < 1000 && !f.network.error(); ++i) f.pipeline.WaitUntilNonEmpty(5);
  auto error = f.network.error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->first, shunt::ErrorCode::PAYLOAD);
  // Only the initial configuration's ops (none here) are pending.
  EXPECT_TRUE(f.pipeline.GetAndResetOpList()->empty());
}

}  // namespace
}  // namespace quendalith::message_pipeline

namespace quendalith::message_pipeline {
namespace {

// A network whose runtime answers a command request before Send returns:
// the fastest response possible.
class InstantAnswerNetwork : public FakeNetwork {
 public:
  MessagePipeline* pipeline = nullptr;
  void Send(OutgoingMessagePtr message) override {
    auto envelope = std::move(*message).Message();
    if (!envelope.ok() || !envelope->message().has_begin_command()) return;
    ToWorkerRoot answer;
    auto end = answer->add_end_command();
    end.set_request_id(envelope->message().begin_command()->request_id());
    end.add_status().set_status_code(4);
    end.status()->set_message("busy");
    pipeline->ProcessMessage(*answer);
  }
};

// Regression: a request was queued before it was registered, so an answer
// that came back at once was dropped as unexpected (and the request later
// reported as timed out).
TEST(CommandExpiry, ResponseArrivingBeforeSendReturnsFindsItsRequest) {
  InternalMetrics metrics;
  GlobalData state;
  CallbackCounts counts;
  state.RegisterComponentVtable(CountingVtable(54, &counts));
  InstantAnswerNetwork network;
  Logger api_logger(SilentLogger(), 16);
  CommandHandler commands(api_logger, SilentLogger(), metrics, network, state, 5000);
  MessagePipeline pipeline(api_logger, SilentLogger(), network, metrics, state, commands, {});
  network.pipeline = &pipeline;
  const auto& vtable = *state.LookupComponentVtable(54, api_logger);
  auto [id, short_circuit] = commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 1}, &vtable, RequestWithValue(5), true, nullptr), 100, false);
  OpListPtr ops = pipeline.GetAndResetOpList();
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ(ops->ops()[0].op.command_response.request_id, id);
  EXPECT_EQ(ops->ops()[0].op.command_response.status_code, 2);
  EXPECT_STREQ(ops->ops()[0].op.command_response.message, "busy");
  // Nothing is left to time out.
  ASSERT_TRUE(pipeline.ExpireRequests(clock::Now() + 1000000));
  EXPECT_TRUE(pipeline.GetAndResetOpList()->empty());
}

}  // namespace
}  // namespace quendalith::message_pipeline
