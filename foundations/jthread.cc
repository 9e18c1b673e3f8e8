/*
 * Runs stop requests against callbacks that other threads may register or destroy meanwhile, and
 * counts the sources that can still ask. The flag is set first and the list drained afterwards
 * under the mutex, so a callback is either found by the drain or turned away by add_callback.
 * Removal then meets one of three cases: still listed, finished, or running.
 */
#include "foundations/jthread.h"

#include <algorithm>

namespace quendalith::qsl {
namespace detail {

bool stop_state::request_stop() {
  std::uint8_t expected = 0;
  if (!stop_requested_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return false;
  }
  std::unique_lock lock(mutex_);
  while (!callbacks_.empty()) {
    stop_callback_base* callback = callbacks_[0];
    // Taken off before it runs, so remove_callback no longer finds it and must go by
    // running_thread_ instead.
    callbacks_.consume_front(1);
    bool destroyed = false;
    callback->running_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    callback->destroyed_while_running_ = &destroyed;
    lock.unlock();
    callback->Run();
    // A callback that destroyed itself is gone: touch nothing of it.
    if (!destroyed) {
      callback->destroyed_while_running_ = nullptr;
      // Must be the last touch: once the default id is visible, a destructor waiting in
      // remove_callback may return and free the callback.
      callback->running_thread_.store(std::thread::id(), std::memory_order_release);
    }
    lock.lock();
  }
  return true;
}

bool stop_state::add_callback(stop_callback_base* callback) {
  std::lock_guard lock(mutex_);
  // Read under the mutex: when the flag is still 0 here, the callback is listed before
  // request_stop first gets the lock.
  if (stop_requested()) return false;
  callbacks_.push_back(callback);
  return true;
}

void stop_state::remove_callback(stop_callback_base* callback) {
  {
    std::lock_guard lock(mutex_);
    auto* const it = std::find(callbacks_.begin(), callbacks_.end(), callback);
    if (it != callbacks_.end()) {
      callbacks_.erase_back(it, it + 1);
      return;
    }
  }
  // Already taken from the list: it has run or is running now. The running
  // thread was recorded under the mutex, so this read sees it.
  const std::thread::id runner = callback->running_thread_.load(std::memory_order_acquire);
  if (runner == std::thread::id()) return;
  if (runner == std::this_thread::get_id()) {
    *callback->destroyed_while_running_ = true;
    return;
  }
  while (callback->running_thread_.load(std::memory_order_acquire) != std::thread::id()) {
    std::this_thread::yield();
  }
}

}  // namespace detail

stop_source::stop_source() : state_(make_shared<detail::stop_state>()) {
  state_->sources().fetch_add(1);
}

stop_source::stop_source(const stop_source& other) noexcept : state_(other.state_) {
  if (state_) state_->sources().fetch_add(1);
}

stop_source& stop_source::operator=(const stop_source& other) noexcept {
  if (this != &other) {
    release();
    state_ = other.state_;
    if (state_) state_->sources().fetch_add(1);
  }
  return *this;
}

stop_source& stop_source::operator=(stop_source&& other) noexcept {
  if (this != &other) {
    release();
    // The count moves with the pointer, since the emptied source no longer lowers it in release().
    state_ = std::move(other.state_);
  }
  return *this;
}

stop_source::~stop_source() { release(); }

void stop_source::release() noexcept {
  if (!state_) return;
  state_->sources().fetch_sub(1);
  state_.reset();
}

bool stop_source::request_stop() { return state_ && state_->request_stop(); }

}  // namespace quendalith::qsl
