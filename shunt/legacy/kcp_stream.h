// One KCP stream of the legacy KCP transport: a KCP control block whose
// conversation id is the stream index (0 control, 1..N data), configured
// from the transport's parameters, with its output going into the datagram
// session (through the erasure encoder when there is one). Byte formats in
// kcp_fragments.h.
//
// Threads: used only by the connection's thread (creation aside); the
// engine is not locked.
#ifndef QUENDALITH_SHUNT_LEGACY_KCP_STREAM_H_
#define QUENDALITH_SHUNT_LEGACY_KCP_STREAM_H_

#include <cstdint>
#include <optional>

#include "foundations/function.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/datagram/ikcp.h"
#include "shunt/legacy/kcp_parameters.h"
#include "shunt/legacy/kcp_session.h"

namespace quendalith::shunt::transport::detail {

// The connection's retransmission time-out estimator, shared by its streams.
using RtoFunction = qsl::function<int(int)>;
// `user` is the address of an RtoFunction.
std::int32_t KcpRetransmissionTimeoutThunk(void* user, std::int32_t rtt_ms);

// Milliseconds of the steady clock, truncated to 32 bits.
std::uint32_t KcpNowMs();

class KcpStream {
 public:
  // Fails with TRANSPORT "KCP initialization failed" (logged), TRANSPORT
  // "FEC was enabled but MTU is too small to use it", or INVALID_ARGUMENT
  // for a stream MTU below kMinKcpStreamMtu. `transmit_counts` (4 entries)
  // and `rto_user` must outlive the stream.
  [[nodiscard]] static Result<KcpStream, ErrorCode> Create(
      const KcpParameters& parameters, const logging::Logger& logger, KcpSession& session,
      std::uint32_t stream_index, qsl::vector<std::uint32_t>& transmit_counts,
      ikcp_timeout_callback rto_callback, void* rto_user);

  KcpStream(KcpStream&& other) noexcept;
  KcpStream& operator=(KcpStream&& other) noexcept;
  ~KcpStream();

  // Queues one KCP message. PAYLOAD "out of memory" when the engine could
  // not allocate its segments, TRANSPORT "send returned error code: " and
  // the engine's code otherwise; the caller names the stream.
  [[nodiscard]] Result<bool, ErrorCode> Send(const std::uint8_t* data, std::uint64_t length);
  // Feeds one received datagram payload to the engine.
  [[nodiscard]] Result<bool, ErrorCode> InputPacket(const std::uint8_t* data, std::uint64_t length);
  // Takes the next complete message; false when none is complete.
  [[nodiscard]] Result<bool, ErrorCode> Recv(qsl::vector<std::uint8_t>& out);
  // TRANSPORT "<name> input error: " + IKCP_FRAGMENTS_BROKEN_TEXT once a
  // received run of fragment numbers did not count down: it was
  // acknowledged, so nothing after it will ever arrive and the connection
  // has to end.
  [[nodiscard]] Result<bool, ErrorCode> CheckFragments() const;
  // Runs the engine when due; milliseconds until the next update.
  std::uint32_t Update(std::uint32_t now);
  std::optional<std::uint32_t> NumPacketsInFrontMessage() const;
  qsl::string ToString() const;

  std::uint32_t stream_index() const { return stream_index_; }
  std::uint64_t mtu() const { return mtu_; }
  IKCPCB* kcp() const { return kcp_; }

 private:
  KcpStream(IKCPCB* kcp, std::uint32_t stream_index, std::uint64_t mtu);
  static int Output(const char* buffer, int length, IKCPCB* kcp, void* user);

  IKCPCB* kcp_ = nullptr;
  std::uint32_t stream_index_ = 0;
  std::uint64_t mtu_ = 0;
  std::uint32_t next_update_ms_ = 0;
};

}  // namespace quendalith::shunt::transport::detail

#endif  // QUENDALITH_SHUNT_LEGACY_KCP_STREAM_H_
