/*
 * Waits for readiness on a group of sockets or plain descriptors with poll or ppoll.
 * UpdateInternal turns the selectors into pollfd entries, and SelectInternal waits on them and
 * writes the outcome back into each selector's ready flags. The free Select builds the entries
 * anew for each call, while a SelectorSet keeps them between waits and reloads them only through
 * UpdateInputData. Timeouts become a fixed deadline first, so interrupted waits do not start over.
 */
#include "foundations/selector.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundations/address.h"
#include "foundations/monotonic_micros.h"
#include "foundations/socket_ops.h"
#include "foundations/tcp_socket.h"
#include "foundations/udp_socket.h"

namespace quendalith::shunt::netcore {
namespace {

using detail::Done;

// Fills one pollfd per selector, taking the descriptor from its socket, or from the selector
// itself when it names none. Naming both kinds of socket is an error. On failure the entries
// before the bad one have already been overwritten.
Done UpdateInternal(const Selector* selectors, pollfd* descriptors, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Selector& s = selectors[i];
    if (s.tcp_socket != nullptr && s.udp_socket != nullptr) {
      return MakeError(ErrorCode::INVALID_STATE, "invalid socket selector");
    }
    int fd = s.descriptor;
    // A moved-from socket owns nothing: there is no descriptor to wait on.
    if (s.tcp_socket != nullptr) {
      const auto* impl = detail::GetImpl(*s.tcp_socket);
      if (impl == nullptr) return MakeError(ErrorCode::INVALID_STATE, "invalid socket selector");
      fd = impl->descriptor;
    } else if (s.udp_socket != nullptr) {
      const auto* impl = detail::GetImpl(*s.udp_socket);
      if (impl == nullptr) return MakeError(ErrorCode::INVALID_STATE, "invalid socket selector");
      fd = impl->descriptor;
    }
    short events = 0;
    // Only reading and writing are requested; poll reports hang-ups and errors unasked, even when
    // wanted is 0.
    if ((s.wanted & Selector::kReadable) != 0) events |= POLLIN;
    if ((s.wanted & Selector::kWritable) != 0) events |= POLLOUT;
    descriptors[i] = pollfd{fd, events, 0};
  }
  return {};
}

// Polls with `wait(remaining)` until it returns a count or fails with an
// error other than EINTR.
template <typename Wait>
Result<std::size_t, ErrorCode> SelectInternal(Selector* selectors, pollfd* descriptors,
                                              std::size_t count, Wait wait) {
  for (std::size_t i = 0; i < count; ++i) descriptors[i].revents = 0;
  int polled;
  for (;;) {
    // The callable works out the remaining time itself on each call, which is what makes the retry
    // after EINTR keep the deadline.
    polled = wait();
    if (polled >= 0) break;
    // A signal shortens nothing: poll again with the time left.
    if (errno != EINTR) return detail::LastError();
  }

  // Reached only after a successful poll: on an error above, the selectors keep their earlier
  // flags, while a timeout clears them.
  for (std::size_t i = 0; i < count; ++i) selectors[i].ready = 0;
  if (polled == 0) return std::size_t{0};
  std::size_t ready_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const short revents = descriptors[i].revents;
    // One closed or invalid descriptor fails the whole call; selectors after it are left at 0.
    if ((revents & POLLNVAL) != 0) {
      return MakeError(ErrorCode::INVALID_STATE, "invalid file descriptor");
    }
    std::uint8_t ready = 0;
    if ((revents & POLLIN) != 0) ready |= Selector::kReadable;
    if ((revents & POLLOUT) != 0) ready |= Selector::kWritable;
    if ((revents & POLLHUP) != 0) ready |= Selector::kHangUp;
    if ((revents & POLLERR) != 0) ready |= Selector::kError;
    selectors[i].ready = ready;
    // Counts selectors, not flags: one both readable and writable adds 1.
    if (ready != 0) ++ready_count;
  }
  return ready_count;
}

// An integer timeout picks this overload, and the lambda below picks the template.
Result<std::size_t, ErrorCode> SelectInternal(Selector* selectors, pollfd* descriptors,
                                              std::size_t count, std::uint64_t timeout_ms) {
  // Capped before the addition, since a raw timeout near the 64-bit limit would wrap into a
  // deadline already past.
  const std::uint64_t deadline =
      detail::CoarseNowMs() + std::min(timeout_ms, Address::kMaxTimeoutMs);
  return SelectInternal(selectors, descriptors, count, [&] {
    const std::uint64_t now = detail::CoarseNowMs();
    // Stops at 0 instead of wrapping: with deadline 1000, now 990 leaves 10 and now 1005 leaves 0.
    const std::uint64_t remaining = deadline - std::min(now, deadline);
    // Clamped because poll takes an int and treats a negative timeout as endless.
    return ::poll(descriptors, count, static_cast<int>(std::min<std::uint64_t>(remaining, INT_MAX)));
  });
}

}  // namespace

Result<std::size_t, ErrorCode> Select(Selector* selectors, std::size_t count,
                                      std::uint64_t timeout_ms) {
  // The waits of the TCP sockets poll two entries: keep small arrays on the
  // stack.
  detail::ScratchArray<pollfd, 16> descriptors(count);
  auto loaded = UpdateInternal(selectors, descriptors.data(), count);
  if (loaded.has_error()) return loaded.forward_error();
  return SelectInternal(selectors, descriptors.data(), count, timeout_ms);
}

// The set stores the pointer, not a copy, so the selectors must outlive it and stay in place.
Result<SelectorSet, ErrorCode> SelectorSet::Create(Selector* selectors, std::size_t count) {
  auto record = qsl::make_unique<Record>();
  if (record == nullptr) return detail::GetErrnoError(ENOMEM);
  record->selectors = selectors;
  record->count = count;
  record->descriptors.resize(count);
  auto loaded = UpdateInternal(selectors, record->descriptors.data(), count);
  if (loaded.has_error()) return loaded.forward_error();
  return SelectorSet(std::move(record));
}

// Needed after a selector's socket, descriptor or wanted flags change; until then waits use the
// old entries.
Result<result_detail::PlaceholderT, ErrorCode> SelectorSet::UpdateInputData() {
  return UpdateInternal(record_->selectors, record_->descriptors.data(), record_->count);
}

// Although const, it writes the ready flags of the caller's selectors and the set's shared
// entries.
Result<std::size_t, ErrorCode> SelectorSet::Select(std::uint64_t timeout_ms) const {
  return SelectInternal(record_->selectors, record_->descriptors.data(), record_->count,
                        timeout_ms);
}

Result<std::size_t, ErrorCode> SelectorSet::SelectMicros(std::uint64_t timeout_us) const {
  const std::int64_t deadline =
      MonotonicMicros() +
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_us, Address::kMaxTimeoutMs * 1000));
  pollfd* descriptors = record_->descriptors.data();
  const std::size_t count = record_->count;
  return SelectInternal(record_->selectors, descriptors, count, [&] {
    const std::int64_t remaining = std::max<std::int64_t>(0, deadline - MonotonicMicros());
    // Splits microseconds into seconds and nanoseconds: 2500000 gives 2 s and 500000000 ns.
    const timespec wait{static_cast<time_t>(remaining / 1000000),
                        static_cast<long>(remaining % 1000000) * 1000};
    // The null mask leaves the thread's signal mask as it is.
    return ::ppoll(descriptors, count, &wait, nullptr);
  });
}

}  // namespace quendalith::shunt::netcore
