// The repeating tasks that keep the UDP side of the client runtime moving.
// Each pass ticks a session manager (time-outs, handshakes, its own flush)
// and then feeds it the datagrams that arrived, for at most the larger of
// the tick interval and the tick's own duration, so a flood of datagrams
// cannot starve the session manager's timers.
//
//  - SocketDriver: one UDP shard; reads the shared socket and feeds the
//    shard's session manager directly.
//  - ShardedSocketDriver: several shards; a reader task routes each
//    datagram to the queue of the shard that owns its session (session id
//    modulo the shard count); one task per shard ticks its session manager
//    and drains its queue. A full shard queue drops the datagram: the
//    reader never blocks on a shard.
//
// With the wait flag clear nothing in a pass blocks (busy polling); with it
// set an idle pass waits 1 ms for a datagram (the sharded reader waits up
// to its wait time). SocketDriver::WaitingPass instead sleeps until the
// session manager's next deadline, a datagram or a wake-up, so an idle
// shard costs next to nothing. A socket error ends the pass and sleeps out the
// interval (reader: the wait time), so a lasting error does not spin.
//
// Threads: a SocketDriver pass runs on one thread. In the sharded driver the
// reader task is the only producer and shard i's task the only consumer of
// shard i's queue; the layer's Receive is only called by the reader.
#ifndef QUENDALITH_SHUNT_RUNTIME_SOCKET_DRIVER_H_
#define QUENDALITH_SHUNT_RUNTIME_SOCKET_DRIVER_H_

#include <cstdint>
#include <optional>

#include "foundations/blocking_relaxed_queue.h"
#include "foundations/internal_metrics.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "shunt/runtime/datagram_layer.h"
#include "shunt/runtime/session_manager_interface.h"
#include "shunt/runtime/timed_tick.h"

namespace quendalith::shunt::datagram {

namespace detail {
// Reads until a datagram comes (returned) or nothing is left: would-block
// and time-outs give nothing; truncated datagrams are skipped; any other
// socket error gives the error "failed".
Result<std::optional<ReceivedDatagram>> SocketRead(DatagramLayer& layer,
                                                   std::optional<std::uint64_t> timeout_ms);
}  // namespace detail

class SocketDriver {
 public:
  // Enables TimedTick's metrics in `metrics`.
  SocketDriver(DatagramLayer& layer, SessionManagerInterface& session_manager,
               InternalMetrics& metrics, TimedTick::Clock clock = nullptr);

  // One pass: tick, then read for the interval.
  void operator()(std::uint64_t tick_interval_ms, std::uint8_t wait);

  // One pass that waits for work: it ticks when the session manager's next
  // deadline is due, when its wake event fired, or, while datagrams
  // arrive, once per tick interval; otherwise it reads datagrams and waits
  // for the socket or the wake event until the deadline (at most
  // `longest_wait_us`, so that a missed wake-up delays nothing for long).
  // A manager without a wake event gets operator()(interval, 1) instead.
  void WaitingPass(std::uint64_t tick_interval_ms, std::int64_t longest_wait_us = kLongestWaitUs);
  static constexpr std::int64_t kLongestWaitUs = 250000;

 private:
  DatagramLayer& layer_;
  SessionManagerInterface& session_manager_;
  TimedTick timed_tick_;
  // WaitingPass's state, on the MonotonicMicros clock.
  bool tick_due_ = true;
  bool active_ = false;  // a datagram came since the last tick
  std::int64_t last_tick_us_ = 0;
  std::int64_t deadline_us_ = 0;
};

class ShardedSocketDriver {
 public:
  struct Item {
    std::uint64_t session_id = 0;
    netcore::Address sender;
    qsl::small_devector<std::uint8_t> bytes;  // a copy of the datagram
  };

  // One shard per session manager, in order, each with a queue of
  // `queue_capacity` datagrams; enables TimedTick's metrics. Without any
  // session manager every datagram is dropped; Create refuses that case.
  ShardedSocketDriver(DatagramLayer& layer, ShardCoordinatorInterface& coordinator,
                      std::uint64_t queue_capacity,
                      const qsl::vector<SessionManagerInterface*>& session_managers,
                      InternalMetrics& metrics, TimedTick::Clock clock = nullptr);

  // Refuses an empty shard list with INVALID_ARGUMENT "unsupported
  // transport": there would be no shard to route to.
  [[nodiscard]] static Result<qsl::unique_ptr<ShardedSocketDriver>, shunt::ErrorCode> Create(
      DatagramLayer& layer, ShardCoordinatorInterface& coordinator, std::uint64_t queue_capacity,
      const qsl::vector<SessionManagerInterface*>& session_managers, InternalMetrics& metrics,
      TimedTick::Clock clock = nullptr);

  // The reader task: one read, routed to its shard's queue.
  void SocketRead(std::uint64_t wait_time_ms, std::uint8_t wait);
  // Shard i's task: tick, then drain its queue for the interval.
  void ShardRead(std::uint64_t shard_index, std::uint64_t tick_interval_ms, std::uint8_t wait);

  std::size_t shard_count() const { return shards_.size(); }
  std::uint64_t queued(std::size_t shard_index) const { return shards_[shard_index]->queue.size(); }

 private:
  struct Shard {
    Shard(SessionManagerInterface* manager, InternalMetrics& metrics, std::uint64_t capacity,
          TimedTick::Clock clock)
        : session_manager(manager), timed_tick(metrics, clock), queue(capacity) {}
    SessionManagerInterface* session_manager;
    TimedTick timed_tick;
    concurrency::blocking_relaxed_queue<Item> queue;
  };

  DatagramLayer& layer_;
  ShardCoordinatorInterface& coordinator_;
  qsl::vector<qsl::unique_ptr<Shard>> shards_;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_SOCKET_DRIVER_H_
