// The lock-free queue's fences are correct but gcc's TSan cannot model
// them and says so at every inlined use.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "shunt/runtime/socket_driver.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundations/basic_timeout.h"
#include "foundations/monotonic_micros.h"

namespace quendalith::shunt::datagram {
namespace {

using netcore::ErrorCode;

// The pass deadline: now + max(interval, tick duration), at most 7 days.
std::int64_t PassDeadline(const TimedTick& tick, std::uint64_t interval_ms,
                          std::uint64_t duration_ms) {
  // Capped before the cast, so a huge interval cannot overflow the signed sum. An interval of 10
  // ms after a tick of 30 ms gives 30 ms of reading, counted from the end of the tick.
  const std::uint64_t budget =
      std::min<std::uint64_t>(std::max(interval_ms, duration_ms), kMaxTimeoutMs);
  return tick.Now() + static_cast<std::int64_t>(budget);
}

void SleepUntil(const TimedTick& tick, std::int64_t deadline) {
  const std::int64_t left = deadline - tick.Now();
  if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

}  // namespace

namespace detail {

// Success with an empty optional means the socket is quiet, which callers must tell apart from the
// error. Each retry after a truncated datagram starts with the full timeout again.
Result<std::optional<ReceivedDatagram>> SocketRead(DatagramLayer& layer,
                                                   std::optional<std::uint64_t> timeout_ms) {
  for (;;) {
    auto received = layer.Receive(timeout_ms);
    if (received) return std::optional<ReceivedDatagram>(*received);
    switch (received.error().code) {
      case ErrorCode::WOULD_BLOCK:
      case ErrorCode::TIMED_OUT:
        return std::optional<ReceivedDatagram>();
      case ErrorCode::MESSAGE_TOO_LARGE:
        continue;  // a truncated datagram is lost; read on
      default:
        return MakeError("failed");
    }
  }
}

}  // namespace detail

SocketDriver::SocketDriver(DatagramLayer& layer, SessionManagerInterface& session_manager,
                           InternalMetrics& metrics, TimedTick::Clock clock)
    : layer_(layer), session_manager_(session_manager), timed_tick_(metrics, clock) {
  TimedTick::EnableMetrics(metrics);
}

// The tick comes first because its duration sets the deadline. The clock is checked after each
// datagram, so even an interval of 0 reads once, and an empty read ends the pass early.
void SocketDriver::operator()(std::uint64_t tick_interval_ms, std::uint8_t wait) {
  const std::uint64_t duration = timed_tick_.Tick(session_manager_);
  const std::int64_t deadline = PassDeadline(timed_tick_, tick_interval_ms, duration);
  do {
    auto read = detail::SocketRead(layer_, wait ? std::optional<std::uint64_t>(1) : std::nullopt);
    if (!read) {
      // The caller repeats passes, so returning at once on a lasting error would make it spin.
      SleepUntil(timed_tick_, deadline);
      return;
    }
    if (!*read) return;
    const ReceivedDatagram& datagram = **read;
    session_manager_.InputDatagram(*datagram.sender,
                                   qsl::small_devector<std::uint8_t>(datagram.bytes));
  } while (timed_tick_.Now() < deadline);
}

void SocketDriver::WaitingPass(std::uint64_t tick_interval_ms, std::int64_t longest_wait_us) {
  concurrency::WakeEvent* wake = session_manager_.wake_event();
  if (wake == nullptr || !wake->valid()) {
    (*this)(tick_interval_ms, 1);
    return;
  }
  // Clamped before the multiplication, so the conversion to microseconds cannot overflow.
  const std::int64_t interval_us = static_cast<std::int64_t>(
      std::min<std::uint64_t>(tick_interval_ms, kMaxTimeoutMs) * 1000);
  std::int64_t now = MonotonicMicros();
  // tick_due_ covers the first pass and a wake-up consumed at the end of the previous one. With
  // active_ set and an interval of 10 ms, a pass starting 10 ms after the last tick ticks even if
  // the deadline is 200 ms away.
  if (tick_due_ || now >= deadline_us_ || (active_ && now - last_tick_us_ >= interval_us)) {
    (void)timed_tick_.Tick(session_manager_);
    // Taken from the clock read before the tick, so intervals run from tick start to tick start.
    last_tick_us_ = now;
    active_ = false;
    // The wait is announced before the next delay is asked for. If a wake is already there, the
    // deadline becomes now: this pass reads without blocking and the next one ticks.
    wake->BeginWait();
    // A change during the tick may not be in what it saw: tick again.
    deadline_us_ = wake->TakeWake()
                       ? now
                       : MonotonicMicros() + static_cast<std::int64_t>(
                                                 session_manager_.NextTickDelayMicros(
                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(0, longest_wait_us))));
  } else {
    wake->BeginWait();
    // This pass does not tick, so a pending wake pulls the deadline to now; the reads below then
    // do not wait and the next pass ticks.
    if (wake->TakeWake()) deadline_us_ = now;
  }
  // Cleared before end_wait exists, since its destructor may set the flag again for the next pass.
  tick_due_ = false;
  std::int64_t until = deadline_us_;
  if (active_) until = std::min(until, last_tick_us_ + interval_us);
  // One clock read per datagram: the one after it also serves the next wait.
  now = MonotonicMicros();
  // Also when a read runs out of memory: a wake-up left unconsumed would
  // end every later wait at once, and its tick would wait for the deadline.
  struct EndWait {
    // Holds references to the driver's state, so what the destructor learns on leaving the scope,
    // by break or by exception, outlives this pass.
    concurrency::WakeEvent* wake;
    bool& tick_due;
    ~EndWait() {
      if (wake->EndWait()) tick_due = true;
    }
  } end_wait{wake, tick_due_};
  for (;;) {
    // The difference is taken only when positive, so the unsigned cast holds. Once the deadline
    // has passed, a read without waiting still picks up a datagram that is already there.
    auto received = until > now ? layer_.ReceiveOrWake(static_cast<std::uint64_t>(until - now),
                                                       wake->descriptor())
                                : layer_.Receive(std::nullopt);
    if (!received) {
      const ErrorCode code = received.error().code;
      if (code == ErrorCode::MESSAGE_TOO_LARGE) {  // a truncated datagram is lost
        // The clock is read again so that the next wait covers only the time left, not the whole
        // span.
        now = MonotonicMicros();
        continue;
      }
      // These two codes are the normal end of a wait, so the pass ends without sleeping.
      if (code != ErrorCode::WOULD_BLOCK && code != ErrorCode::TIMED_OUT) {
        // A lasting socket error must not spin: wait out the interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::uint64_t>(1, tick_interval_ms)));
      }
      break;
    }
    active_ = true;
    session_manager_.InputDatagram(*received->sender,
                                   qsl::small_devector<std::uint8_t>(received->bytes));
    now = MonotonicMicros();
    // Ends the pass at the deadline even while datagrams keep coming, so the next tick is not held
    // up.
    if (now >= until) break;
  }
}

ShardedSocketDriver::ShardedSocketDriver(
    DatagramLayer& layer, ShardCoordinatorInterface& coordinator, std::uint64_t queue_capacity,
    const qsl::vector<SessionManagerInterface*>& session_managers, InternalMetrics& metrics,
    TimedTick::Clock clock)
    : layer_(layer), coordinator_(coordinator) {
  // The managers are kept as raw pointers, and the layer and coordinator as references, so all of
  // them must outlive the driver. A manager's position in the list becomes its shard index, which
  // routing relies on.
  TimedTick::EnableMetrics(metrics);
  shards_.reserve(session_managers.size());
  for (SessionManagerInterface* manager : session_managers) {
    shards_.push_back(qsl::make_unique<Shard>(manager, metrics, queue_capacity, clock));
  }
}

Result<qsl::unique_ptr<ShardedSocketDriver>, shunt::ErrorCode> ShardedSocketDriver::Create(
    DatagramLayer& layer, ShardCoordinatorInterface& coordinator, std::uint64_t queue_capacity,
    const qsl::vector<SessionManagerInterface*>& session_managers, InternalMetrics& metrics,
    TimedTick::Clock clock) {
  if (session_managers.empty()) {
    return MakeError(shunt::ErrorCode::INVALID_ARGUMENT, "unsupported transport");
  }
  return qsl::make_unique<ShardedSocketDriver>(layer, coordinator, queue_capacity,
                                               session_managers, metrics, clock);
}

// Handles at most one datagram per call. With 4 shards, session id 10 goes to shard 10 % 4 = 2;
// the result of the push is ignored, so a full queue loses the datagram.
void ShardedSocketDriver::SocketRead(std::uint64_t wait_time_ms, std::uint8_t wait) {
  auto read = detail::SocketRead(
      layer_, wait ? std::optional<std::uint64_t>(wait_time_ms) : std::nullopt);
  if (!read) {
    // This sleep applies even with the wait flag clear, so an error pauses a busy-polling reader
    // too.
    if (wait_time_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_time_ms));
    return;
  }
  // The shard check guards the modulo below against a zero divisor; the datagram already read is
  // dropped.
  if (!*read || shards_.empty()) return;
  const ReceivedDatagram& datagram = **read;
  const std::optional<std::uint64_t> session_id =
      coordinator_.RouteIncomingDatagram(*datagram.sender, datagram.bytes);
  if (!session_id) return;
  // Session ids are congruent to their shard's index modulo the shard count.
  Shard& shard = *shards_[*session_id % shards_.size()];
  (void)shard.queue.try_push(
      Item{*session_id, *datagram.sender, qsl::small_devector<std::uint8_t>(datagram.bytes)});
}

// An index outside the shard list makes at() throw.
void ShardedSocketDriver::ShardRead(std::uint64_t shard_index, std::uint64_t tick_interval_ms,
                                    std::uint8_t wait) {
  Shard& shard = *shards_.at(shard_index);
  const std::uint64_t duration = shard.timed_tick.Tick(*shard.session_manager);
  const std::int64_t deadline = PassDeadline(shard.timed_tick, tick_interval_ms, duration);
  for (;;) {
    std::optional<Item> item =
        wait ? shard.queue.pop_for(std::chrono::milliseconds(1)) : shard.queue.try_pop();
    // An empty queue ends the pass before its deadline, at once or after 1 ms depending on the
    // wait flag.
    if (!item) return;
    shard.session_manager->InputRoutedDatagram(item->session_id, std::move(item->sender),
                                               std::move(item->bytes));
    // Checked after the item is handled, so each pass with a queued datagram delivers at least
    // one, however short the interval. What is left stays queued for the next pass.
    if (shard.timed_tick.Now() >= deadline) return;
  }
}

}  // namespace quendalith::shunt::datagram
