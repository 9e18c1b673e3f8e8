// The pipeline with its threads running: the pipeline thread, the clean-up
// thread and the user's thread polling and sending at once (also run under
// ThreadSanitizer). Waits are bounded; nothing here asserts on timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "foundations/testing/deadline.h"
#include "foundations/testing/wait_until.h"
#include "pipeline/message_pipeline.h"
#include "pipeline/testing/harness.h"

namespace quendalith::message_pipeline {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers

qsl::vector<std::uint8_t> AddEntityBytes(std::int64_t e) {
  ToWorkerRoot envelope;
  envelope->add_add_entity().set_entity_id(e);
  return std::move(envelope->Serialize()).value();
}

// Polls until `done` says so or about ten seconds pass.
template <typename Done>
void PollUntil(MessagePipeline& pipeline, Done&& done,
               std::function<void(const OpList&)> each = nullptr) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    pipeline.WaitUntilNonEmpty(5);
    OpListPtr ops = pipeline.GetAndResetOpList();
    if (each) each(*ops);
  }
}

TEST(MessagePipelineThreads, SlowPollerHoldsBackTheReceiveSide) {
  constexpr std::uint64_t kLimit = 8;
  constexpr int kMessages = 200;
  PipelineParameters parameters;
  parameters.op_limit = kLimit;
  PipelineFixture f(parameters);
  for (int i = 0; i < kMessages; ++i) f.network.DeliverBytes(AddEntityBytes(i));
  f.pipeline.StartPipelineThreads(InitialConfiguration{1, "me", {}, {}});

  // Nobody polls: the pipeline fills the pending list, takes one more
  // message and waits with it; the rest stays queued.
  const std::size_t held_back = kMessages - kLimit - 1;
  for (int i = 0; i < 2000 && f.network.queued() != held_back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.network.queued(), held_back);

  std::size_t peak = 0;
  std::size_t seen = 0;
  std::int64_t next = 0;
  bool in_order = true;
  PollUntil(
      f.pipeline, [&] { return seen == kMessages; },
      [&](const OpList& ops) {
        peak = std::max(peak, ops.size());
        for (const Worker_Op& op : ops.ops()) {
          in_order = in_order && op.op.add_entity.entity_id == next++;
        }
        seen += ops.size();
      });
  EXPECT_EQ(seen, static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(in_order);
  EXPECT_LE(peak, kLimit);
}

TEST(MessagePipelineThreads, StreamingPollerGetsEveryOpWhetherItWaitsAwakeOrAsleep) {
  constexpr int kMessages = 60;
  PipelineFixture f;
  f.pipeline.StartPipelineThreads(InitialConfiguration{1, "me", {}, {}});
  // Bursts and pauses: some ops come while the poller waits awake after a
  // poll that took ops, some only after it went to sleep.
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      f.network.DeliverBytes(AddEntityBytes(i));
      if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::int64_t next = 0;
  bool in_order = true;
  int empty_after_wait = 0;
  for (int polls = 0; polls < 2000 && next < kMessages; ++polls) {
    // A long time-out, only a guard against a hang: the wait ends when ops
    // are there.
    f.pipeline.WaitUntilNonEmpty(10000);
    OpListPtr ops = f.pipeline.GetAndResetOpList();
    if (ops->empty()) ++empty_after_wait;
    for (const Worker_Op& op : ops->ops()) in_order = in_order && op.op.add_entity.entity_id == next++;
  }
  producer.join();
  EXPECT_EQ(next, kMessages);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(empty_after_wait, 0);
}

TEST(MessagePipelineThreads, PollSendAndExpireAtOnce) {
  constexpr int kRequests = 40;
  constexpr int kMessages = 300;
  PipelineParameters parameters;
  parameters.op_limit = 16;
  PipelineFixture f(parameters);
  f.pipeline.StartPipelineThreads(InitialConfiguration{1, "me", {}, {}});
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) f.network.DeliverBytes(AddEntityBytes(i));
  });

  const auto& vtable = *f.state.LookupComponentVtable(54, f.api_logger);
  std::set<std::int64_t> sent;
  std::multiset<std::int64_t> timed_out;
  int entities = 0;
  const auto collect = [&](const OpList& ops) {
    for (const Worker_Op& op : ops.ops()) {
      if (op.op_type == WORKER_OP_TYPE_ADD_ENTITY) ++entities;
      if (op.op_type == WORKER_OP_TYPE_COMMAND_RESPONSE) {
        EXPECT_EQ(op.op.command_response.status_code, 2);
        timed_out.insert(op.op.command_response.request_id);
      }
    }
  };
  for (int i = 0; i < kRequests; ++i) {
    // Never answered: each ends as one local time-out.
    auto [id, short_circuit] = f.commands.HandleOutgoingEntityRequest(
        1, CommandRequestHandle({54, 1}, &vtable, RequestWithValue(i), true, nullptr), 1, false);
    sent.insert(id);
    f.pipeline.WaitUntilNonEmpty(0);
    collect(*f.pipeline.GetAndResetOpList());
  }
  PollUntil(
      f.pipeline,
      [&] { return entities == kMessages && timed_out.size() >= sent.size(); }, collect);
  producer.join();
  EXPECT_EQ(entities, kMessages);
  EXPECT_EQ(std::set<std::int64_t>(timed_out.begin(), timed_out.end()), sent);
  EXPECT_EQ(timed_out.size(), sent.size());  // none reported twice
  EXPECT_EQ(f.network.TakeSent().size(), static_cast<std::size_t>(kRequests));
}

// Message i of a mixed stream: a flag update (its texts live in the list's
// arena), a batch (a critical section around an added and a removed
// entity), or an added entity.
qsl::vector<std::uint8_t> MixedBytes(int i) {
  ToWorkerRoot envelope;
  const std::string value = std::to_string(i);  // set_value keeps a view until Serialize
  if (i % 5 == 0) {
    auto update = envelope->add_configuration_update();
    auto flag = update.append_worker_flag();
    flag.set_name("flag");
    flag.set_value(value);
  } else if (i % 5 == 1) {
    auto codes = envelope->add_op_codes();
    codes.append_code().add_add_entity().set_entity_id(i);
    codes.append_code().add_remove_entity().set_entity_id(i);
  } else {
    envelope->add_add_entity().set_entity_id(i);
  }
  return std::move(envelope->Serialize()).value();
}

// The ops of MixedBytes(i), as one line each.
void ExpectMixed(int i, std::vector<std::string>& out) {
  const std::string n = std::to_string(i);
  if (i % 5 == 0) {
    out.push_back("flag " + n);
  } else if (i % 5 == 1) {
    out.insert(out.end(), {"critical 1", "add " + n, "remove " + n, "critical 0"});
  } else {
    out.push_back("add " + n);
  }
}

std::string Line(const Worker_Op& op) {
  switch (op.op_type) {
    case WORKER_OP_TYPE_FLAG_UPDATE:
      return std::string("flag ") + op.op.flag_update.value;
    case WORKER_OP_TYPE_CRITICAL_SECTION:
      return "critical " + std::to_string(op.op.critical_section.in_critical_section);
    case WORKER_OP_TYPE_ADD_ENTITY:
      return "add " + std::to_string(op.op.add_entity.entity_id);
    case WORKER_OP_TYPE_REMOVE_ENTITY:
      return "remove " + std::to_string(op.op.remove_entity.entity_id);
    default:
      return "type " + std::to_string(op.op_type);
  }
}

// A user that polls irregularly while messages stream in: the pipeline's
// staged ops land on an empty pending list or behind ops not yet taken,
// whole messages at a time. Every op arrives once, in order, readable
// after the lists it was made in are gone, and no poll returns more than
// the limit plus one message's ops.
TEST(MessagePipelineThreads, StagedOpsKeepOrderAndTheLimitWhileThePollerLags) {
  constexpr std::uint64_t kLimit = 32;
  constexpr int kMessages = 1500;
  PipelineParameters parameters;
  parameters.op_limit = kLimit;
  PipelineFixture f(parameters);
  f.pipeline.StartPipelineThreads(InitialConfiguration{1, "me", {}, {}});
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      f.network.DeliverBytes(MixedBytes(i));
      if (i % 97 == 0) std::this_thread::yield();
    }
  });
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) ExpectMixed(i, expected);
  std::vector<std::string> seen;
  std::size_t peak = 0;
  int polls = 0;
  PollUntil(
      f.pipeline, [&] { return seen.size() >= expected.size(); },
      [&](const OpList& ops) {
        peak = std::max(peak, ops.size());
        for (const Worker_Op& op : ops.ops()) seen.push_back(Line(op));
        // Every few polls the user is busy for a while.
        if (++polls % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      });
  producer.join();
  EXPECT_EQ(seen, expected);
  EXPECT_LE(peak, kLimit + 3);
}

TEST(MessagePipelineThreads, DestroyingWhileThePipelineWaitsForRoomEndsIt) {
  PipelineParameters parameters;
  parameters.op_limit = 1;
  auto f = std::make_unique<PipelineFixture>(parameters);
  for (int i = 0; i < 5; ++i) f->network.DeliverBytes(AddEntityBytes(i));
  f->pipeline.StartPipelineThreads(InitialConfiguration{1, "me", {}, {}});
  // With room for one op the pipeline takes two messages (one handed over,
  // one waiting for room) and leaves three queued.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return f->network.queued() == 3; }))
      << "the pipeline did not stop for room after two messages: " << f->network.queued()
      << " still queued";
  // The network shuts down first, as the connection does, then the pipeline.
  f->network.Shutdown(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally");
  testing_support::Deadline deadline(
      "destroying the pipeline ends its thread while it waits for room");
  f.reset();
}

}  // namespace
}  // namespace quendalith::message_pipeline
