// qsl::jthread: a joining thread that can be asked to stop, with its stop
// source, stop tokens and stop callbacks.
//
// One stop state is shared by a source, its tokens and its callbacks. It
// goes from running to stop-requested once. Requesting stop runs every
// registered callback exactly once, in registration order, on the thread
// that requested stop, without the state's mutex held; a callback
// registered after stop was requested runs at once on the registering
// thread.
//
// Thread rules: the state's mutex guards the callback list; the stop flag is
// read without it and set only by compare-and-swap. A callback's destructor
// never returns while another thread is still running that callback; a
// callback may destroy itself from inside its own callable.
//
// The jthread destructor requests stop, then joins.
#ifndef QUENDALITH_FOUNDATIONS_JTHREAD_H_
#define QUENDALITH_FOUNDATIONS_JTHREAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundations/qsl_containers.h"
#include "foundations/small_devector.h"

namespace quendalith::qsl {

class stop_token;
class stop_source;

namespace detail {

class stop_callback_base {
 public:
  virtual ~stop_callback_base() = default;
  virtual void Run() noexcept = 0;

 protected:
  friend class stop_state;
  // The thread running the callable (default id when none).
  std::atomic<std::thread::id> running_thread_{};
  // Points at a flag of the running thread's stack while the callable runs.
  bool* destroyed_while_running_ = nullptr;
};

class stop_state {
 public:
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire) != 0; }
  // True for the one call that moved the state to stop-requested.
  bool request_stop();
  // Appends the callback unless stop was already requested (then false).
  bool add_callback(stop_callback_base* callback);
  void remove_callback(stop_callback_base* callback);

  std::atomic<std::uint64_t>& sources() { return sources_; }

 private:
  // Registration order; room for three in place, then the library heap.
  // Running takes the oldest by moving the begin forward; unregistering
  // another moves the later entries down.
  small_devector<stop_callback_base*, 3> callbacks_;
  std::mutex mutex_;
  std::atomic<std::uint8_t> stop_requested_{0};
  std::atomic<std::uint64_t> sources_{0};
};

}  // namespace detail

class stop_token {
 public:
  stop_token() noexcept = default;
  bool stop_requested() const noexcept { return state_ && state_->stop_requested(); }
  // False for a token without a state, or when no source can ask any more.
  bool stop_possible() const noexcept {
    return state_ && (state_->stop_requested() || state_->sources().load() > 0);
  }

 private:
  friend class stop_source;
  template <typename Callback>
  friend class stop_callback;
  explicit stop_token(std::shared_ptr<detail::stop_state> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::stop_state> state_;
};

struct nostopstate_t {
  explicit nostopstate_t() = default;
};
inline constexpr nostopstate_t nostopstate{};

class stop_source {
 public:
  // A fresh stop state from the library allocator (std::bad_alloc if none).
  stop_source();
  explicit stop_source(nostopstate_t) noexcept {}
  stop_source(const stop_source& other) noexcept;
  stop_source(stop_source&& other) noexcept = default;
  stop_source& operator=(const stop_source& other) noexcept;
  stop_source& operator=(stop_source&& other) noexcept;
  ~stop_source();

  // True for the call that requested stop first (and ran the callbacks).
  bool request_stop();
  bool stop_requested() const noexcept { return state_ && state_->stop_requested(); }
  stop_token get_token() const noexcept { return stop_token(state_); }

 private:
  void release() noexcept;
  std::shared_ptr<detail::stop_state> state_;
};

template <typename Callback>
class stop_callback final : public detail::stop_callback_base {
 public:
  template <typename C>
    requires std::is_constructible_v<Callback, C>
  stop_callback(const stop_token& token, C&& callback)
      : state_(token.state_), callback_(std::forward<C>(callback)) {
    if (state_ && !state_->add_callback(this)) {
      state_.reset();
      callback_();
    }
  }
  ~stop_callback() override {
    if (state_) state_->remove_callback(this);
  }
  stop_callback(const stop_callback&) = delete;
  stop_callback& operator=(const stop_callback&) = delete;

  void Run() noexcept override { callback_(); }

 private:
  std::shared_ptr<detail::stop_state> state_;
  Callback callback_;
};

template <typename Callback>
stop_callback(stop_token, Callback) -> stop_callback<Callback>;

class jthread {
 public:
  jthread() noexcept : source_(nostopstate) {}
  // The body takes a stop_token first when it can; std::system_error when
  // no thread can be started.
  template <typename F, typename... Args>
    requires(!std::is_same_v<std::decay_t<F>, jthread>)
  explicit jthread(F&& f, Args&&... args) : source_() {
    if constexpr (std::is_invocable_v<std::decay_t<F>, stop_token, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(f), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    }
  }
  jthread(jthread&&) noexcept = default;
  jthread& operator=(jthread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      source_ = std::move(other.source_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~jthread() { stop_and_join(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }
  bool request_stop() { return source_.request_stop(); }
  stop_token get_stop_token() const noexcept { return source_.get_token(); }
  stop_source& get_stop_source() noexcept { return source_; }

 private:
  void stop_and_join() noexcept {
    if (!thread_.joinable()) return;
    source_.request_stop();
    thread_.join();
  }

  stop_source source_;
  std::thread thread_;
};

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_JTHREAD_H_
