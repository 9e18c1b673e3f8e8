// Readiness polling over TCP and UDP sockets: Select, a one-shot poll over
// an array of selectors, and SelectorSet, the same over a prepared
// descriptor array that a polling loop reuses without allocating.
//
// The caller owns the selector array and keeps it alive while it is used;
// a SelectorSet keeps only a pointer to it, so changes of an entry's sockets
// or wanted flags take effect after UpdateInputData. Time-outs are measured
// on the coarse monotonic clock, capped at seven days, and a poll
// interrupted by a signal resumes with the time left.
//
// Threads: an array and a set belong to one thread at a time; the sockets
// watched may be shut down from other threads while a poll waits.
#ifndef QUENDALITH_FOUNDATIONS_SELECTOR_H_
#define QUENDALITH_FOUNDATIONS_SELECTOR_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"

namespace quendalith::shunt::netcore {

class TcpSocket;
class UdpSocket;

struct Selector {
  // Flags of `wanted` and `ready`.
  static constexpr std::uint8_t kReadable = 1;
  static constexpr std::uint8_t kWritable = 2;
  // Reported only, never wanted.
  static constexpr std::uint8_t kHangUp = 4;
  static constexpr std::uint8_t kError = 8;

  // The caller's own reference to the entry; never read by polling.
  void* tag = nullptr;
  // At most one of the two; an entry with neither is skipped and stays 0.
  const TcpSocket* tcp_socket = nullptr;
  const UdpSocket* udp_socket = nullptr;
  // With neither socket: a descriptor the caller owns (e.g. an eventfd), or
  // -1 for none.
  int descriptor = -1;
  std::uint8_t wanted = 0;
  std::uint8_t ready = 0;
};

// Polls the entries once for at most `timeout_ms` (0: no wait). Returns the
// number of entries whose ready flags are not 0 (0 when the time passed).
// Fails with INVALID_STATE "invalid socket selector" for an entry naming
// two sockets, "invalid file descriptor" for a closed one, or the errno of
// a failed poll. Allocates one descriptor array per call for large arrays.
[[nodiscard]] Result<std::size_t, ErrorCode> Select(Selector* selectors, std::size_t count,
                                                    std::uint64_t timeout_ms);

class SelectorSet {
 public:
  SelectorSet(SelectorSet&&) noexcept = default;
  SelectorSet& operator=(SelectorSet&&) noexcept = default;

  // Loads the entries; fails as Select does for a bad entry.
  [[nodiscard]] static Result<SelectorSet, ErrorCode> Create(Selector* selectors,
                                                             std::size_t count);
  // Reloads sockets and wanted flags of every entry.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> UpdateInputData();
  // As Select, over the loaded entries; allocates nothing.
  [[nodiscard]] Result<std::size_t, ErrorCode> Select(std::uint64_t timeout_ms) const;
  // As Select with a time-out in microseconds, for waits until a deadline
  // finer than the millisecond.
  [[nodiscard]] Result<std::size_t, ErrorCode> SelectMicros(std::uint64_t timeout_us) const;

 private:
  struct Record {
    Selector* selectors = nullptr;
    std::size_t count = 0;
    qsl::vector<pollfd> descriptors;
  };
  explicit SelectorSet(qsl::unique_ptr<Record> record) : record_(std::move(record)) {}

  qsl::unique_ptr<Record> record_;
};

}  // namespace quendalith::shunt::netcore

#endif  // QUENDALITH_FOUNDATIONS_SELECTOR_H_
