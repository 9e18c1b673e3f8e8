// One UDP session of a session manager. The manager creates and destroys
// sessions; callers hold plain pointers from CreateClientSession until
// OnKill.
//
// Threads: the session's mutex guards its layer, status, established flag,
// peer address and the two lists of produced datagrams and payloads. The
// id lengths and the failure-reported flag are atomics: the coordinator
// (routing thread, under its own mutex) and Send callers read or write
// them without the session's mutex. Lock order: session mutex, then the
// coordinator's.
#ifndef QUENDALITH_SHUNT_DATAGRAM_SESSION_DATA_H_
#define QUENDALITH_SHUNT_DATAGRAM_SESSION_DATA_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "foundations/address.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/datagram/session_header.h"
#include "shunt/datagram/session_impl.h"

namespace quendalith::shunt::datagram {

class SessionManager;

using ByteBuffer = qsl::small_devector<std::uint8_t>;
using BufferList = qsl::vector<ByteBuffer>;

// Longest establishment time-out a session takes: seven days.
inline constexpr std::uint64_t kMaxSessionTimeoutMs = 604800000;

class Session {
 public:
  using IdLength = SessionHeader::IdLength;

  Session(std::uint64_t id, SessionManager* manager, bool server, SecurityLayer security_layer,
          std::uint64_t timeout_ms);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint64_t id() const { return id_.load(std::memory_order_relaxed); }
  SecurityLayer security_layer() const { return security_layer_; }
  bool is_server() const { return server_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }

  IdLength own_requested_id_length() const {
    return static_cast<IdLength>(own_requested_id_length_.load(std::memory_order_relaxed));
  }
  IdLength peer_requested_id_length() const {
    return static_cast<IdLength>(peer_requested_id_length_.load(std::memory_order_relaxed));
  }
  bool failure_reported() const { return failure_reported_.load(std::memory_order_relaxed); }

  // The header of the session's next datagrams; none in header-less mode.
  // With truncation allowed the id is as wide as the larger of the own and
  // the peer-requested id length, else the full 8 bytes.
  std::optional<SessionHeader> MakeHeader(bool allow_truncation) const;

  // Under the session's mutex (tests and the manager).
  netcore::Address peer_address() const;

 private:
  friend class SessionManager;
  friend class SessionImpl;
  friend class ShardCoordinator;

  void set_own_requested_id_length(IdLength length) {
    own_requested_id_length_.store(static_cast<std::uint8_t>(length), std::memory_order_relaxed);
  }
  void set_peer_requested_id_length(IdLength length) {
    peer_requested_id_length_.store(static_cast<std::uint8_t>(length), std::memory_order_relaxed);
  }
  // With the mutex held: the first error stays.
  void SetError(ErrorT<ErrorCode> error) {
    if (status_.ok()) status_ = std::move(error);
  }

  std::atomic<std::uint64_t> id_;
  SessionManager* const manager_;
  const SecurityLayer security_layer_;
  const bool server_;
  std::uint64_t timeout_ms_;
  std::uint64_t deadline_ms_ = 0;
  SessionImplPtr layer_;
  std::atomic<bool> initiate_{false};
  std::atomic<bool> kill_{false};
  bool verified_ = true;
  std::atomic<bool> failure_reported_{false};
  mutable std::mutex mutex_;
  bool established_ = false;
  Result<result_detail::PlaceholderT, ErrorCode> status_;
  netcore::Address peer_address_;
  // A client's: the layer's port-unreachable reports for the peer when the
  // session began, so that only later ones count against it.
  std::uint64_t unreachable_reports_at_start_ = 0;
  std::atomic<std::uint8_t> own_requested_id_length_{3};
  std::atomic<std::uint8_t> peer_requested_id_length_{3};
  BufferList outgoing_;
  BufferList received_;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_SESSION_DATA_H_
