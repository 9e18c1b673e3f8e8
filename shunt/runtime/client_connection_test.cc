// The runtime's side of one connection: events the network thread records
// reach the user's callbacks through the dispatch queue.
#include "shunt/runtime/client_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"

namespace quendalith::shunt::detail {
namespace {

// A dispatch queue the test drives: it takes connections while `accepts`,
// as a queue with no memory for its blocks refuses them otherwise.
struct Queue {
  bool accepts = true;
  std::vector<ConnectionImpl*> queued;
  std::vector<std::string> errors;

  std::shared_ptr<ConnectionImpl> Make(CompletionCallback completion = {}) {
    Connection::Callbacks callbacks;
    callbacks.error_callback = [this](const ErrorT<ErrorCode>& error) {
      errors.emplace_back(error.message);
    };
    return std::make_shared<ConnectionImpl>(
        nullptr, nullptr, nullptr, std::move(callbacks), false, std::move(completion),
        [this](ConnectionImpl* connection, std::uint64_t) {
          if (accepts) queued.push_back(connection);
          return accepts;
        });
  }
};

// Regression: an event whose connection the queue refused was dropped,
// and with the connection's events set nothing ever queued it again: a
// disconnect never reached its owner, which waited for it for good.
TEST(ClientConnection, ADisconnectTheQueueRefusesIsDeliveredAtOnce) {
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "queued" : "refused");
    Queue queue;
    queue.accepts = accepts;
    auto connection = queue.Make();
    connection->OnDisconnect({ErrorCode::REMOTE_SHUTDOWN, "the peer left"});
    if (accepts) {
      ASSERT_EQ(queue.queued.size(), 1u);
      EXPECT_TRUE(queue.errors.empty());  // the dispatch thread's to deliver
      (void)connection->HandleEvents();
    } else {
      EXPECT_TRUE(queue.queued.empty());
    }
    EXPECT_EQ(queue.errors, std::vector<std::string>{"the peer left"});
    EXPECT_TRUE(connection->completed());
  }
}

// The same for a disconnect that comes in during a dispatch pass, which
// the pass queues again when it ends.
TEST(ClientConnection, ADisconnectDuringAPassIsDeliveredWhenItCannotBeQueuedAgain) {
  Queue queue;
  std::shared_ptr<ConnectionImpl> connection;
  bool completed = false;
  connection = queue.Make([&](ConnectionResult result) {
    completed = true;
    if (result.ok()) {
      // Let go without asking for a shutdown: there is no manager here.
      Connection handed = std::move(result.value());
      handed = Connection();
    }
    // The network thread, while the pass runs; then memory runs out.
    connection->OnDisconnect({ErrorCode::TRANSPORT, "reset"});
    queue.accepts = false;
  });
  connection->OnConnectionSuccess(WorkerConfiguration{}, 0);
  ASSERT_EQ(queue.queued.size(), 1u);
  (void)connection->HandleEvents();
  EXPECT_TRUE(completed);
  EXPECT_EQ(queue.queued.size(), 1u);
  EXPECT_EQ(queue.errors, std::vector<std::string>{"reset"});
  EXPECT_TRUE(connection->completed());
}

// Regression: a success whose configuration could not be copied was
// reported as a success with none, which the connect then read through.
// The attempt fails instead.
TEST(ClientConnection, ASuccessWithoutMemoryForItsConfigurationFailsTheAttempt) {
  Queue queue;
  std::vector<std::string> outcomes;
  auto connection = queue.Make([&](ConnectionResult result) {
    if (!result.ok()) {
      outcomes.emplace_back(result.message());
      return;
    }
    Connection handed = std::move(result.value());
    outcomes.emplace_back(handed.InitialConfiguration() == nullptr ? "success without one"
                                                                    : "success");
    handed = Connection();
  });
  {
    quendalith::testing_support::CountingAllocator refusing;
    refusing.FailNextAllocations(1 << 30);
    connection->OnConnectionSuccess(WorkerConfiguration{}, 0);
  }
  (void)connection->HandleEvents();
  EXPECT_EQ(outcomes, std::vector<std::string>{"out of memory"});
  EXPECT_TRUE(connection->completed());
}

}  // namespace
}  // namespace quendalith::shunt::detail
