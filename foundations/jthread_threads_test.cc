/*
 * Exercises the stop machinery with real threads: joining on destruction, callback order and
 * thread, self-destruction, and destructors that meet a running callable. Atomic flags and
 * WaitUntil bring the threads to a known point before a test acts, and results are read after the
 * joins that order them. The last test instead leaves the order open and repeats the race,
 * checking only what must hold in every interleaving.
 */
#include "foundations/jthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "foundations/function.h"
#include "foundations/testing/wait_until.h"

namespace quendalith::qsl {
namespace {

using testing_support::CountingAllocator;
using testing_support::WaitUntil;

TEST(JThread, DestructorRequestsStopAndJoins) {
  std::atomic<int> loops{0};
  std::atomic<bool> saw_stop{false};
  {
    jthread worker([&](stop_token token, int step) {
      while (!token.stop_requested()) loops += step;
      saw_stop = true;
    }, 1);
    // Makes sure the body is really looping before the scope ends, so the stop arrives in the
    // middle of its work.
    ASSERT_TRUE(WaitUntil([&] { return loops.load() > 0; }));
  }
  // Dependable only because the destructor joined: the body sets saw_stop after it leaves its
  // loop.
  EXPECT_TRUE(saw_stop.load());
}

TEST(JThread, BodyWithoutTokenAndExplicitJoin) {
  std::atomic<int> value{0};
  // The lambda cannot take a stop_token first, so the constructor passes it the 9 alone.
  jthread worker([&value](int v) { value = v; }, 9);
  ASSERT_TRUE(worker.joinable());
  worker.join();
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(value.load(), 9);
}

// The body is long gone; destruction still runs the stop request with its
// callbacks, and the join returns at once.
TEST(JThread, DestroyAfterBodyReturnedStillRunsCallbacks) {
  std::atomic<bool> body_done{false};
  int callback_runs = 0;
  std::optional<jthread> worker;
  worker.emplace([&body_done](stop_token) { body_done = true; });
  ASSERT_TRUE(WaitUntil([&] { return body_done.load(); }));
  // The token keeps the stop state alive, so it can still be asked after the worker is gone.
  stop_token token = worker->get_stop_token();
  {
    stop_callback cb(token, [&callback_runs] { ++callback_runs; });
    // A thread whose body returned is still joinable until joined, so the destructor does not
    // leave early. The callback runs on this thread, which is why a plain int is enough for the
    // count.
    worker.reset();
    EXPECT_EQ(callback_runs, 1);
    EXPECT_TRUE(token.stop_requested());
  }
  EXPECT_EQ(callback_runs, 1);
}

TEST(StopCallback, RunsOnceInRegistrationOrderOnTheStoppingThread) {
  CountingAllocator counting;
  {
    stop_source source;
    // Taken after the source has made its stop state, so that allocation is not counted against
    // the callbacks.
    const std::int64_t after_state = counting.allocations();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto make = [&](int i) {
      return [&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      };
    };
    using Cb = stop_callback<decltype(make(0))>;
    // Held by pointer because the state's list stores each callback's address: erasing from the
    // vector shifts the pointers, while the callbacks stay where they are.
    std::vector<std::unique_ptr<Cb>> callbacks;
    for (int i = 0; i < 3; ++i) callbacks.push_back(std::make_unique<Cb>(source.get_token(), make(i)));
    EXPECT_EQ(counting.allocations(), after_state);  // three fit in place
    for (int i = 3; i < 7; ++i) callbacks.push_back(std::make_unique<Cb>(source.get_token(), make(i)));
    EXPECT_GT(counting.allocations(), after_state);  // the fourth moved the list out

    callbacks.erase(callbacks.begin() + 1);  // unregistered: never runs
    std::thread stopper([&] { EXPECT_TRUE(source.request_stop()); });
    // Read before the join, after which get_id() gives the default id.
    const std::thread::id stopper_id = stopper.get_id();
    stopper.join();
    EXPECT_FALSE(source.request_stop());  // only the first request runs them
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3, 4, 5, 6}));
    for (auto id : threads) EXPECT_EQ(id, stopper_id);

    // Registered after the stop: runs at once, on the registering thread.
    Cb late(source.get_token(), make(7));
    EXPECT_EQ(order.back(), 7);
    EXPECT_EQ(threads.back(), std::this_thread::get_id());
    callbacks.clear();
  }
  // The block above has ended, so the source and every callback have let go of the shared state by
  // now.
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(StopCallback, TokenWithoutStateNeverRuns) {
  bool ran = false;
  stop_token empty;
  {
    // With no state there is nothing to register with, and the constructor must not take that for
    // a stop already requested.
    stop_callback cb(empty, [&ran] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(empty.stop_possible());
  stop_token orphan;
  {
    stop_source source;
    orphan = source.get_token();
    EXPECT_TRUE(orphan.stop_possible());
  }
  // The token still owns the state, but the source count fell from 1 to 0 and no stop was
  // requested.
  EXPECT_FALSE(orphan.stop_possible());  // no source left to ask
}

TEST(StopCallback, CallbackMayDestroyItself) {
  stop_source source;
  struct Holder {
    std::optional<stop_callback<unique_function<void()>>> cb;
  } holder;
  int runs = 0;
  holder.cb.emplace(source.get_token(), unique_function<void()>([&] {
                      // Counted before the reset, which destroys this callable together with its
                      // captures.
                      ++runs;
                      holder.cb.reset();
                    }));
  int after = 0;
  // Registered second, so it runs only if request_stop carries on correctly after the first
  // callback has vanished.
  stop_callback next(source.get_token(), [&after] { ++after; });
  source.request_stop();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(after, 1);
  EXPECT_FALSE(holder.cb.has_value());
}

// A destructor on another thread must wait for the running callable.
TEST(StopCallback, DestructorWaitsForTheCallableRunningElsewhere) {
  stop_source source;
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<bool> finished_when_destroyed{false};
  auto cb = std::make_unique<stop_callback<std::function<void()>>>(
      source.get_token(), std::function<void()>([&] {
        started = true;
        while (!release.load()) std::this_thread::yield();
        finished = true;
      }));
  std::thread stopper([&] { source.request_stop(); });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  // The callback is already off the list, so reset() has to wait in remove_callback until the
  // stopping thread clears the running id. Had it returned early, finished would still read false
  // here.
  std::thread destroyer([&] {
    cb.reset();
    finished_when_destroyed = finished.load();
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // let a faulty destructor return
  // Lets the callable end. If the destroyer starts only after this, the test still passes: late
  // scheduling can hide a fault but not invent one.
  release = true;
  destroyer.join();
  stopper.join();
  EXPECT_TRUE(finished_when_destroyed.load());
}

// Registration, unregistration and stop requests race: every callback runs
// at most once, never after its destructor returned, and exactly once when
// it was still registered when the stop request ended.
TEST(StopCallback, RacesWithStopRequests) {
  constexpr int kRounds = 200;
  constexpr int kCallbacks = 8;
  for (int round = 0; round < kRounds; ++round) {
    stop_source source;
    struct Slot {
      std::atomic<int> runs{0};
      std::atomic<bool> destroyed{false};
      std::atomic<int> runs_after_destruction{0};
    };
    // Two slots for each step, 16 in all: even ones for the brief callbacks, odd ones for the
    // kept. The vector is never resized, so the pointers given to the callables stay valid.
    std::vector<Slot> slots(2 * kCallbacks);
    auto body = [](Slot* s) {
      return [s] {
        if (s->destroyed.load()) s->runs_after_destruction.fetch_add(1);
        s->runs.fetch_add(1);
      };
    };
    using Cb = stop_callback<decltype(body(nullptr))>;
    // Holds both threads back until each exists, so that their work overlaps more often.
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<Cb>> kept;
    std::thread registrar([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCallbacks; ++i) {
        // One short-lived callback and one kept past the stop request.
        {
          Cb brief(source.get_token(), body(&slots[2 * i]));
        }
        // Set only once the destructor has returned, so a callable that reads true has run too
        // late.
        slots[2 * i].destroyed = true;
        kept.push_back(std::make_unique<Cb>(source.get_token(), body(&slots[2 * i + 1])));
      }
    });
    std::thread stopper([&] {
      while (!go.load()) std::this_thread::yield();
      source.request_stop();
    });
    go = true;
    registrar.join();
    stopper.join();
    for (int i = 0; i < kCallbacks; ++i) {
      EXPECT_LE(slots[2 * i].runs.load(), 1);
      EXPECT_EQ(slots[2 * i].runs_after_destruction.load(), 0);
      // Exactly one either way: a callback registered before the stop is run by request_stop, a
      // later one by its own constructor.
      EXPECT_EQ(slots[2 * i + 1].runs.load(), 1) << "round " << round << " callback " << i;
    }
    kept.clear();
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace quendalith::qsl
