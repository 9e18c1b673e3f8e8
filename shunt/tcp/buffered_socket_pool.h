// BufferedSocketPool: the buffered sockets one thread drives (a TCP shard or
// the TCP server), polled together with one poll per Select. The pool owns
// its sockets; owners hold PooledSocket handles (see buffered_socket.h).
// The pool takes no lock: it belongs to its polling thread.
#ifndef QUENDALITH_SHUNT_TCP_BUFFERED_SOCKET_POOL_H_
#define QUENDALITH_SHUNT_TCP_BUFFERED_SOCKET_POOL_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/selector.h"
#include "shunt/tcp/buffered_socket.h"

namespace quendalith::shunt::connection {

namespace detail {
// Takes the socket out of its pool and destroys it; destroys it directly
// when it belongs to no pool.
void RemovePooledSocket(BufferedSocket* socket);
}  // namespace detail

using PooledSocket =
    std::unique_ptr<BufferedSocket,
                    qsl::detail::TypedRawDelete<BufferedSocket, &detail::RemovePooledSocket>>;

class BufferedSocketPool {
 public:
  BufferedSocketPool() = default;
  // Destroys every socket still pooled, in order.
  ~BufferedSocketPool();
  BufferedSocketPool(const BufferedSocketPool&) = delete;
  BufferedSocketPool& operator=(const BufferedSocketPool&) = delete;

  // Takes the socket over and returns its handle.
  PooledSocket Add(qsl::unique_ptr<BufferedSocket> socket);

  // Polls every socket once for at most `timeout_ms` and services the ready
  // ones. Ok when at least one was ready; TIMEOUT "unknown" when none was;
  // the converted socket-layer error when the poll itself failed. Socket
  // errors are latched in the sockets, never returned.
  [[nodiscard]] Status Select(std::uint64_t timeout_ms);
  // As Select, waiting at most `timeout_us` microseconds; the wake
  // descriptor, when set, ends the wait early (not counted as ready).
  [[nodiscard]] Status SelectMicros(std::uint64_t timeout_us);
  // Polls without waiting and without servicing: whether a socket or the
  // wake descriptor is ready (also true when the poll fails, so that the
  // next Select reports it). What it found is serviced by the next
  // SelectMicros without a poll of its own, unless what the sockets wait
  // for changed in between.
  bool AnyReady();
  // Bytes the sockets gave up in the last Select.
  std::size_t read_last_pass() const { return read_last_pass_; }

  // A descriptor polled for reading beside the sockets (-1: none); the
  // caller owns it and consumes what it reads.
  void set_wake_descriptor(int descriptor) {
    wake_descriptor_ = descriptor;
    selector_set_.reset();
    selector_set_valid_ = false;
  }

  // The socket back as an owned pointer, out of the pool; null when it is
  // not pooled here.
  qsl::unique_ptr<BufferedSocket> RemoveInternal(BufferedSocket* socket);

  std::size_t size() const { return sockets_.size(); }

 private:
  // Brings the poll set up to date; `changed` (if given) tells whether it
  // differs from the set last polled.
  [[nodiscard]] Status UpdateSelectorSet(bool* changed = nullptr);
  // Services the sockets the last poll reported.
  [[nodiscard]] Status ServiceReady(Result<std::size_t, netcore::ErrorCode> polled);

  qsl::vector<qsl::unique_ptr<BufferedSocket>> sockets_;
  qsl::vector<netcore::Selector> selectors_;
  bool selector_set_valid_ = false;
  std::size_t read_last_pass_ = 0;
  // Ready entries AnyReady found and nothing has serviced yet.
  std::size_t found_awake_ = 0;
  int wake_descriptor_ = -1;
  std::optional<netcore::SelectorSet> selector_set_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_BUFFERED_SOCKET_POOL_H_
