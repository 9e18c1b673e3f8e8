// A whole connection with every thread running (pipeline, clean-up,
// writer, a stack thread delivering): destroy while busy, a remote
// disconnect while polling, and a failure latched during start-up. Runs
// under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connection/testing/connection.h"
#include "foundations/testing/deadline.h"

namespace quendalith::connection_testing {
namespace {

// Component 54 without callbacks: schema objects only, nothing shared
// with user code across threads.
const Worker_ComponentVtable kPlainVtable = [] {
  Worker_ComponentVtable v{};
  v.component_id = kComponent;
  return v;
}();

std::unique_ptr<ConnectionOverStack> PlainConnection(bool close_on_thread) {
  return std::make_unique<ConnectionOverStack>([&](Worker_ConnectionParameters& p,
                                                   InMemoryStackState& state) {
    p.component_vtables = &kPlainVtable;
    p.send_queue_capacity = 8;
    p.receive_queue_capacity = 8;
    state.close_on_thread = close_on_thread;
  });
}

std::vector<std::uint8_t> AddEntityBytes(std::int64_t entity_id) {
  message_pipeline::ToWorkerRoot root;
  root->add_add_entity().set_entity_id(entity_id);
  const auto bytes = root->Serialize().value();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(ConnectionThreads, DestroyWhileTheStackDeliversAndTheUserSends) {
  for (int round = 0; round < 10; ++round) {
    auto s = PlainConnection(round % 2 == 0);
    auto state = s->state;
    std::atomic<bool> stop{false};
    // The stack thread may block on the full receive queue; destroy must
    // release it (the queue shutdown comes before the wait for closure).
    std::thread stack([&] {
      for (int i = 0; !stop.load() && !state->ended(); ++i) state->Deliver(AddEntityBytes(i));
    });
    {
      testing_support::Deadline deadline("sending and polling while the stack delivers");
      for (int i = 0; i < 20; ++i) {
        Worker_ComponentUpdate update{nullptr, kComponent,
                                      pipeline_testing::UpdateWithValue(i), nullptr};
        Worker_Connection_SendComponentUpdate(s->connection, 1, &update, nullptr);
        s->Poll(0);
      }
    }
    {
      testing_support::Deadline deadline(
          "destroying the connection returns while its stack thread delivers");
      s.reset();
    }
    stop.store(true);
    {
      testing_support::Deadline deadline(
          "the stack thread's delivery returns once the connection is destroyed");
      stack.join();
    }
  }
}

TEST(ConnectionThreads, RemoteDisconnectEndsAWaitingPollPromptly) {
  auto s = PlainConnection(true);
  std::thread remote([state = s->state] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state->End(shunt::ErrorCode::REMOTE_SHUTDOWN, "server going away");
  });
  bool disconnected = false;
  for (int i = 0; i < 100 && !disconnected; ++i) {
    for (const Worker_Op& op : s->Poll(60000)) {
      if (op.op_type != WORKER_OP_TYPE_DISCONNECT) continue;
      disconnected = true;
      EXPECT_EQ(op.op.disconnect.connection_status_code, 12);
      EXPECT_STREQ(op.op.disconnect.reason, "Disconnected: server going away");
    }
  }
  remote.join();
  EXPECT_TRUE(disconnected);
  s.reset();
}

// Messages that arrived before the peer ended the connection become ops
// before the disconnect op: a worker that stops at the disconnect (as most
// do) used to lose the last few when the failure overtook the pipeline.
TEST(ConnectionThreads, MessagesReceivedBeforeARemoteEndArriveBeforeTheDisconnect) {
  for (int round = 0; round < 20; ++round) {
    auto s = PlainConnection(true);
    constexpr int kMessages = 6;
    for (int i = 0; i < kMessages; ++i) s->state->Deliver(AddEntityBytes(100 + i));
    s->state->End(shunt::ErrorCode::REMOTE_SHUTDOWN, "server going away");
    int added = 0;
    bool disconnected = false;
    for (int i = 0; i < 100 && !disconnected; ++i) {
      for (const Worker_Op& op : s->Poll(1000)) {
        if (op.op_type == WORKER_OP_TYPE_ADD_ENTITY) {
          EXPECT_FALSE(disconnected) << "an op after the disconnect";
          ++added;
        }
        if (op.op_type == WORKER_OP_TYPE_DISCONNECT) disconnected = true;
      }
    }
    EXPECT_TRUE(disconnected);
    EXPECT_EQ(added, kMessages) << "round " << round;
  }
}

TEST(ConnectionThreads, FailureDuringStartUpLeavesNothingRunning) {
  for (int round = 0; round < 10; ++round) {
    ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState& state) {
      p.component_vtables = &kPlainVtable;
      state.fail_during_connect = MakeError(shunt::ErrorCode::TRANSPORT, "reset");
      state.close_on_thread = round % 2 == 0;
    });
    Worker_Connection_SendDeleteEntityRequest(s.connection, 1, nullptr);
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(s.connection), 4);
    EXPECT_EQ(s.state->sent_count(), 0u);
  }
}

}  // namespace
}  // namespace quendalith::connection_testing
