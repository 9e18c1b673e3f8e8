// An in-memory networking stack for tests and benchmarks: it records what
// the writer thread sends and lets a test deliver received messages,
// errors and disconnects, as a real stack's threads would.
//
// The test keeps the shared InMemoryStackState; the stack object itself
// goes into the network layer. A requested shutdown ends the connection
// with LOCAL_SHUTDOWN, on the caller's thread or, with `close_on_thread`,
// on a thread of the stack (as the modular stack does); the stack joins
// that thread when it is destroyed.
#ifndef QUENDALITH_CONNECTION_TESTING_IN_MEMORY_STACK_H_
#define QUENDALITH_CONNECTION_TESTING_IN_MEMORY_STACK_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/network_stack.h"

namespace quendalith::testing_stack {

struct SentMessage {
  std::vector<std::uint8_t> bytes;
  std::int64_t stream_id = 0;
};

class InMemoryStackState {
 public:
  // Connection options, read by the connector.
  std::optional<ErrorT<shunt::ErrorCode>> connect_error;
  // The stack ends the connection with this error inside the connect
  // attempt, before set-up has finished.
  std::optional<ErrorT<shunt::ErrorCode>> fail_during_connect;
  bool close_on_thread = false;
  // Keep only counts of what is sent (benchmarks).
  bool keep_bytes = true;
  shunt::WorkerConfiguration configuration;
  InternalMetrics::MetricSamples samples;

  // What a real stack's receive thread does with one message. Does
  // nothing once the stack is destroyed (a real stack joins its threads
  // then; a test's thread may outlive it).
  void Deliver(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(callback_mutex_);
    if (detached_ || !connected_) return;
    callbacks_.message(qsl::small_devector<std::uint8_t>(bytes.data(), bytes.size()));
  }
  // A run of messages in one call, as a stack that takes several at once
  // hands them over (one by one when the layer takes no runs).
  void DeliverRun(const std::vector<std::vector<std::uint8_t>>& run) {
    std::lock_guard lock(callback_mutex_);
    if (detached_ || !connected_) return;
    std::vector<qsl::small_devector<std::uint8_t>> messages;
    for (const auto& bytes : run) messages.emplace_back(bytes.data(), bytes.size());
    if (!callbacks_.messages) {
      for (auto& message : messages) callbacks_.message(std::move(message));
      return;
    }
    callbacks_.messages(std::span(messages.data(), messages.size()));
  }
  // A run as views of bytes kept elsewhere, as a stack whose protocol keeps
  // received messages in blocks of its own hands them over (as a run of
  // copies when the layer takes no views).
  void DeliverViews(const std::vector<std::vector<std::uint8_t>>& run) {
    {
      std::lock_guard lock(callback_mutex_);
      if (detached_ || !connected_) return;
      if (callbacks_.views) {
        std::vector<std::span<const std::uint8_t>> views;
        for (const auto& bytes : run) views.emplace_back(bytes.data(), bytes.size());
        callbacks_.views(std::span<const std::span<const std::uint8_t>>(views.data(), views.size()));
        return;
      }
    }
    DeliverRun(run);
  }
  // The connection ends (remote shutdown, transport error...): once.
  void End(shunt::ErrorCode code, std::string_view message) {
    // Made first: a text that cannot be allocated leaves the stack running.
    auto error = MakeError(code, message);
    std::lock_guard lock(callback_mutex_);
    if (detached_ || !connected_ || ended_.exchange(true)) return;
    callbacks_.error(error);
  }

  std::vector<SentMessage> TakeSent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  // Waits until `count` messages were sent in all (or the time passed).
  bool WaitForSent(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_count_ >= count; });
  }
  std::uint64_t sent_count() {
    std::lock_guard lock(mutex_);
    return sent_count_;
  }
  std::uint64_t flushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
  }
  // The number of flushes seen after `n` messages had been sent.
  std::vector<std::uint64_t> flush_positions() {
    std::lock_guard lock(mutex_);
    return flush_positions_;
  }
  // Calls of SendRawBatch (each message is also recorded as sent).
  std::uint64_t batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  int shutdown_requests() const { return shutdown_requests_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  friend class InMemoryStack;
  friend StackConnector InMemoryConnector(std::shared_ptr<InMemoryStackState> state);

  void Record(const std::uint8_t* bytes, std::size_t size, std::int64_t stream_id) {
    std::lock_guard lock(mutex_);
    if (keep_bytes) sent_.push_back({std::vector<std::uint8_t>(bytes, bytes + size), stream_id});
    ++sent_count_;
    changed_.notify_all();
  }
  void RecordBatch() {
    std::lock_guard lock(mutex_);
    ++batches_;
  }
  void RecordFlush() {
    std::lock_guard lock(mutex_);
    ++flushes_;
    flush_positions_.push_back(sent_count_);
  }

  void Detach() {
    std::lock_guard lock(callback_mutex_);
    detached_ = true;
  }

  // Held while a callback runs, so the stack's destruction waits for it.
  std::mutex callback_mutex_;
  bool detached_ = false;
  bool connected_ = false;
  NetworkStackCallbacks callbacks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentMessage> sent_;
  std::uint64_t sent_count_ = 0;
  std::uint64_t flushes_ = 0;
  std::uint64_t batches_ = 0;
  std::vector<std::uint64_t> flush_positions_;
  std::recursive_mutex request_mutex_;
  std::atomic<int> shutdown_requests_{0};
  std::atomic<bool> ended_{false};
};

class InMemoryStack final : public NetworkStack {
 public:
  explicit InMemoryStack(std::shared_ptr<InMemoryStackState> state) : state_(std::move(state)) {}
  ~InMemoryStack() override {
    if (closer_.joinable()) closer_.join();
    state_->Detach();
  }
  void SendRaw(const std::uint8_t* bytes, std::size_t size, std::int64_t stream_id) override {
    state_->Record(bytes, size, stream_id);
  }
  void SendRawBatch(std::span<const shunt::RawSend> messages) override {
    state_->RecordBatch();
    NetworkStack::SendRawBatch(messages);
  }
  void Flush() override { state_->RecordFlush(); }
  void RequestShutdown() override {
    // One request at a time, counted once it took effect: one that fails
    // for want of memory leaves the close to the next, also to one made
    // meanwhile on another thread (which found the count raised and
    // returned, and the stack stayed open for good). Recursive: the close's
    // callbacks may ask again on this thread.
    std::lock_guard lock(state_->request_mutex_);
    if (state_->shutdown_requests_.load() > 0) return;
    state_->shutdown_requests_.fetch_add(1);
    try {
      if (state_->close_on_thread) {
        closer_ = std::thread([state = state_] {
          state->End(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally");
        });
      } else {
        state_->End(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally");
      }
    } catch (...) {
      // Out of memory: not asked after all, so that a later request ends it.
      state_->shutdown_requests_.fetch_sub(1);
      throw;
    }
  }
  InternalMetrics::MetricSamples GetMetricSamples() override { return state_->samples; }

 private:
  std::shared_ptr<InMemoryStackState> state_;
  std::thread closer_;
};

inline StackConnector InMemoryConnector(std::shared_ptr<InMemoryStackState> state) {
  return [state](NetworkStackCallbacks callbacks) -> Result<EstablishedStack, shunt::ErrorCode> {
    if (state->connect_error) return *state->connect_error;
    {
      std::lock_guard lock(state->callback_mutex_);
      state->callbacks_ = std::move(callbacks);
      state->connected_ = true;
    }
    EstablishedStack established{std::make_unique<InMemoryStack>(state), state->configuration};
    if (state->fail_during_connect) {
      state->End(state->fail_during_connect->code, state->fail_during_connect->message);
    }
    return established;
  };
}

}  // namespace quendalith::testing_stack

#endif  // QUENDALITH_CONNECTION_TESTING_IN_MEMORY_STACK_H_
