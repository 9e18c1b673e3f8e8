// The datagram session under one legacy KCP connection: the transport's
// datagram layer (its UDP socket), metrics of its own, a shard coordinator
// and a header-less session manager whose single session (id 0) is DTLS or
// insecure, plus the optional erasure-coding pair.
//
// Threads: one thread at a time (the connecting thread, then the
// connection's thread); only SessionManager::Send and
// GetOutboundApplicationPayloadMtu may come from others.
#ifndef QUENDALITH_SHUNT_LEGACY_KCP_SESSION_H_
#define QUENDALITH_SHUNT_LEGACY_KCP_SESSION_H_

#include <optional>
#include <utility>

#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/udp_socket.h"
#include "shunt/datagram/erasure_coding_algorithm.h"
#include "shunt/datagram/session_manager.h"
#include "shunt/datagram/shard_coordinator.h"
#include "shunt/legacy/kcp_parameters.h"
#include "shunt/runtime/datagram_layer.h"

namespace quendalith::shunt::transport::detail {

class KcpSession {
 public:
  // Over a bound UDP socket (moved in). Buffer sizes other than 0 are
  // applied, their failures ignored.
  [[nodiscard]] static Result<qsl::unique_ptr<KcpSession>, ErrorCode> Create(
      const KcpParameters& parameters, netcore::UdpSocket socket, const logging::Logger& logger,
      InternalMetrics& metrics);
  // Over any datagram layer (tests run it over the in-memory lossy network).
  // Both throw std::bad_alloc when a part cannot be made.
  [[nodiscard]] static Result<qsl::unique_ptr<KcpSession>, ErrorCode> CreateOverLayer(
      const KcpParameters& parameters, qsl::unique_ptr<datagram::DatagramLayer> layer,
      const logging::Logger& logger, InternalMetrics& metrics);

  explicit KcpSession(qsl::unique_ptr<datagram::DatagramLayer> layer);
  KcpSession(const KcpSession&) = delete;
  KcpSession& operator=(const KcpSession&) = delete;
  ~KcpSession();

  datagram::DatagramLayer& datagram_layer() { return *datagram_layer_; }
  InternalMetrics& metrics() { return metrics_; }
  datagram::SessionManager& session_manager() { return *session_manager_; }
  protocol::FecEncoder* fec_encoder() { return fec_encoder_.get(); }
  protocol::FecDecoder* fec_decoder() { return fec_decoder_.get(); }
  datagram::SessionManager::Session* session() const { return session_; }
  void set_session(datagram::SessionManager::Session* session) { session_ = session; }

  // Hands one datagram to the session manager: true when one was read,
  // false when none came within the time-out; truncated datagrams are
  // skipped. Any other socket failure: the error "failed". A wake-up (see
  // Wake) is swallowed here and noted instead.
  [[nodiscard]] Result<bool> ReadOne(std::optional<std::uint64_t> timeout_ms);

  // Any thread: ends a ReadOne waiting on another thread early, with an
  // empty datagram the socket sends itself (it never leaves the host, and
  // no session layer sees it). Best effort: a lost wake-up only costs the
  // rest of the wait.
  void Wake();
  // The reading thread: whether a wake-up arrived since the last call.
  bool TakeWake() { return std::exchange(woken_, false); }
  // The reading thread: whether the system reported, since the last call,
  // that a datagram we sent found no socket at its destination (ICMP port
  // unreachable). Only sockets made by Create report this.
  bool TakeRefused() { return std::exchange(refused_, false); }

 private:

  // Destroyed in reverse order: decoder, encoder, manager, coordinator,
  // metrics, layer.
  qsl::unique_ptr<datagram::DatagramLayer> datagram_layer_;
  InternalMetrics metrics_;
  qsl::unique_ptr<datagram::ShardCoordinator> shard_coordinator_;
  qsl::unique_ptr<datagram::SessionManager> session_manager_;
  qsl::unique_ptr<protocol::FecEncoder> fec_encoder_;
  qsl::unique_ptr<protocol::FecDecoder> fec_decoder_;
  datagram::SessionManager::Session* session_ = nullptr;
  // Where Wake sends to (the socket's own address, loopback for a wildcard
  // bind); a datagram from there carrying nothing is a wake-up.
  std::optional<netcore::Address> wake_address_;
  bool woken_ = false;
  bool refused_ = false;
  std::uint64_t unreachable_seen_ = 0;  // the layer's report count at the last read
};

}  // namespace quendalith::shunt::transport::detail

#endif  // QUENDALITH_SHUNT_LEGACY_KCP_SESSION_H_
