#include "foundations/jthread.h"

#include <cstring>
#include <new>

#include "foundations/allocator.h"

namespace quendalith::qsl {
namespace detail {

stop_callback_list::~stop_callback_list() {
  if (on_heap()) Allocator::Deallocate(data_, capacity_ * sizeof(stop_callback_base*));
}

void stop_callback_list::push_back(stop_callback_base* callback) {
  if (end_ == capacity_) {
    const std::size_t count = size();
    // Room at the front from earlier pops is reused before growing.
    if (count < capacity_ && begin_ > 0) {
      std::memmove(data_, data_ + begin_, count * sizeof(stop_callback_base*));
    } else {
      const std::size_t capacity = capacity_ * 2;
      auto** grown =
          static_cast<stop_callback_base**>(Allocator::Allocate(capacity * sizeof(stop_callback_base*)));
      if (grown == nullptr) throw std::bad_alloc();
      std::memcpy(grown, data_ + begin_, count * sizeof(stop_callback_base*));
      if (on_heap()) Allocator::Deallocate(data_, capacity_ * sizeof(stop_callback_base*));
      data_ = grown;
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = count;
  }
  data_[end_++] = callback;
}

stop_callback_base* stop_callback_list::pop_front() {
  stop_callback_base* front = data_[begin_++];
  if (begin_ == end_) begin_ = end_ = 0;
  return front;
}

bool stop_callback_list::remove(stop_callback_base* callback) {
  for (std::size_t i = begin_; i < end_; ++i) {
    if (data_[i] != callback) continue;
    std::memmove(data_ + i, data_ + i + 1, (end_ - i - 1) * sizeof(stop_callback_base*));
    --end_;
    if (begin_ == end_) begin_ = end_ = 0;
    return true;
  }
  return false;
}

bool stop_state::request_stop() {
  std::uint8_t expected = 0;
  if (!stop_requested_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return false;
  }
  std::unique_lock lock(mutex_);
  while (!callbacks_.empty()) {
    stop_callback_base* callback = callbacks_.pop_front();
    bool destroyed = false;
    callback->running_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    callback->destroyed_while_running_ = &destroyed;
    lock.unlock();
    callback->Run();
    // A callback that destroyed itself is gone: touch nothing of it.
    if (!destroyed) {
      callback->destroyed_while_running_ = nullptr;
      callback->running_thread_.store(std::thread::id(), std::memory_order_release);
    }
    lock.lock();
  }
  return true;
}

bool stop_state::add_callback(stop_callback_base* callback) {
  std::lock_guard lock(mutex_);
  if (stop_requested()) return false;
  callbacks_.push_back(callback);
  return true;
}

void stop_state::remove_callback(stop_callback_base* callback) {
  {
    std::lock_guard lock(mutex_);
    if (callbacks_.remove(callback)) return;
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
