/*
 * Wraps one KCP control block: Create builds and configures it, InputPacket and Send feed it, and
 * Recv takes whole messages out. Segments the engine wants to transmit leave through the Output
 * callback, which finds the datagram session through the engine's user pointer. Update has to be
 * called repeatedly with the current KcpNowMs value, because it runs the engine only once the time
 * it last got from ikcp_check has come. Each stream owns its control block and releases it on
 * destruction, so streams can be moved but leave the source empty.
 */
#include "shunt/legacy/kcp_stream.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "shunt/datagram/ikcp_init.h"
#include "shunt/legacy/kcp_fragments.h"
#include "shunt/legacy/transport.h"

namespace quendalith::shunt::transport::detail {
namespace {

constexpr std::uint64_t kIntMax = 2147483647;

// Caps before narrowing: 3000000000 becomes 2147483647, where a plain cast would give the engine a
// negative number.
int ToInt(std::uint64_t value) { return static_cast<int>(std::min(value, kIntMax)); }

// The text is appended straight after the stream's name, so `what` has to bring its own leading
// space, as in "KCP stream 2 input returned error code: -1".
ErrorT<ErrorCode> EngineError(const KcpStream& stream, const char* what, int code) {
  qsl::string text = stream.ToString();
  text += what;
  AppendDecimal(text, code);
  return MakeError(ErrorCode::TRANSPORT, text);
}

}  // namespace

// Adapts the engine's plain function pointer to the shared estimator; `user` is dereferenced
// unchecked, so it must point to a live RtoFunction.
std::int32_t KcpRetransmissionTimeoutThunk(void* user, std::int32_t rtt_ms) {
  return (*static_cast<RtoFunction*>(user))(rtt_ms);
}

// The 32-bit value wraps to 0 about every 49.7 days, so times from it must be compared by
// difference, as Update does.
std::uint32_t KcpNowMs() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

KcpStream::KcpStream(IKCPCB* kcp, std::uint32_t stream_index, std::uint64_t mtu)
    : kcp_(kcp), stream_index_(stream_index), mtu_(mtu), next_update_ms_(KcpNowMs()) {}

// The source's pointer becomes null, so its destructor skips the release and the block is freed
// once.
KcpStream::KcpStream(KcpStream&& other) noexcept
    : kcp_(std::exchange(other.kcp_, nullptr)),
      stream_index_(other.stream_index_),
      mtu_(other.mtu_),
      next_update_ms_(other.next_update_ms_) {}

KcpStream& KcpStream::operator=(KcpStream&& other) noexcept {
  // Without this check a self-assignment would release the block and then keep the pointer to it.
  if (this != &other) {
    if (kcp_ != nullptr) ikcp_release(kcp_);
    kcp_ = std::exchange(other.kcp_, nullptr);
    stream_index_ = other.stream_index_;
    mtu_ = other.mtu_;
    next_update_ms_ = other.next_update_ms_;
  }
  return *this;
}

KcpStream::~KcpStream() {
  if (kcp_ != nullptr) ikcp_release(kcp_);
}

Result<KcpStream, ErrorCode> KcpStream::Create(const KcpParameters& parameters,
                                              const logging::Logger& logger, KcpSession& session,
                                              std::uint32_t stream_index,
                                              qsl::vector<std::uint32_t>& transmit_counts,
                                              ikcp_timeout_callback rto_callback,
                                              void* rto_user) {
  protocol::EnsureIkcpIsInitialized();
  // The user pointer is the session, not the stream, so moving the stream leaves the engine's
  // callbacks valid. The session must therefore outlive the block.
  IKCPCB* kcp = ikcp_create(
      stream_index, &session, static_cast<std::uint8_t>(std::min<std::size_t>(transmit_counts.size(), 255)),
      transmit_counts.data(), rto_callback, rto_user, nullptr, nullptr);
  if (kcp == nullptr) {
    return LogTransportError(logger, MakeError(ErrorCode::TRANSPORT, "KCP initialization failed"));
  }
  // The stream owns the block from here on, also on the failures below.
  KcpStream stream(kcp, stream_index, 0);
  ikcp_setoutput(kcp, &KcpStream::Output);
  std::uint64_t mtu = session.session_manager().GetOutboundApplicationPayloadMtu(session.session());
  if (session.fec_encoder() != nullptr) {
    static const std::uint64_t overhead = protocol::GetFecOverhead();
    // Checked before the subtraction because the MTU is unsigned: taking an overhead from a
    // smaller value would wrap to a huge MTU.
    if (mtu < overhead) {
      return MakeError(ErrorCode::TRANSPORT, "FEC was enabled but MTU is too small to use it");
    }
    mtu -= overhead;
  }
  // Below this the fragment arithmetic wraps and the engine keeps its
  // default MTU; refuse rather than send datagrams the session drops.
  if (mtu < kMinKcpStreamMtu) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "KCP stream MTU too small");
  }
  stream.mtu_ = mtu;
  (void)ikcp_setmtu(kcp, ToInt(mtu));
  const int interval = ToInt(parameters.update_interval_ms);
  (void)ikcp_nodelay(kcp, parameters.no_delay, interval, parameters.fast_resend ? 2 : 0,
                     parameters.no_congestion_window);
  // Past the engine's 10..5000 clamp: the transport's interval is used as given.
  kcp->interval = static_cast<std::uint32_t>(interval);
  (void)ikcp_wndsize(kcp, ToInt(std::max<std::uint64_t>(parameters.send_window_size, 32)),
                     ToInt(std::max<std::uint64_t>(parameters.recv_window_size, 32)));
  // Makes the first Update due at once.
  stream.next_update_ms_ = KcpNowMs();
  return stream;
}

// Copies the engine's bytes into a buffer of its own, which is moved on to the encoder or the
// session. It returns 0 whatever becomes of the datagram; recovering a lost one is left to KCP's
// retransmission.
int KcpStream::Output(const char* buffer, int length, IKCPCB* /*kcp*/, void* user) {
  auto& session = *static_cast<KcpSession*>(user);
  // Front room for the lower layers' headers.
  datagram::ByteBuffer bytes(32, static_cast<std::size_t>(length), qsl::initial_capacity_tag{});
  bytes.append(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length));
  auto* session_pointer = session.session();
  auto& manager = session.session_manager();
  if (session.fec_encoder() != nullptr) {
    (void)session.fec_encoder()->Send(std::move(bytes), [&](protocol::ByteBuffer coded) {
      manager.Send(session_pointer, std::move(coded));
    });
  } else {
    manager.Send(session_pointer, std::move(bytes));
  }
  return 0;
}

std::uint32_t KcpStream::Update(std::uint32_t now) {
  // Compares across the clock's wrap. With next_update_ms_ 4294967290 and now 4, the difference is
  // 4294967286, over half the range, so the update is due; with 100 and 90 it is 10, so it is not.
  const bool due = next_update_ms_ <= now ? now - next_update_ms_ <= 2147483646u
                                          : next_update_ms_ - now >= 2147483648u;
  if (due) {
    ikcp_update(kcp_, now);
    next_update_ms_ = ikcp_check(kcp_, now);
  }
  return now <= next_update_ms_ ? next_update_ms_ - now : next_update_ms_ - now - 1;
}

Result<bool, ErrorCode> KcpStream::Send(const std::uint8_t* data, std::uint64_t length) {
  const int result =
      ikcp_send(kcp_, reinterpret_cast<const char*>(data), static_cast<int>(length));
  if (result >= 0) return true;
  // The engine says -2 both for a message of too many segments and for a
  // segment it got no memory for; the first it is told apart by its size.
  const std::uint64_t mss = kcp_->mss == 0 ? 1 : kcp_->mss;
  // Rounds up: with an mss of 1000, 2500 bytes need (2500 + 999) / 1000 = 3 segments. An empty
  // message counts as one.
  const std::uint64_t segments = length <= mss ? 1 : (length + mss - 1) / mss;
  if (result == -2 && segments <= IKCP_MAX_FRAGMENTS) {
    return MakeError(ErrorCode::PAYLOAD, "out of memory");
  }
  qsl::string text("send returned error code: ");
  AppendDecimal(text, result);
  return MakeError(ErrorCode::TRANSPORT, text);
}

Result<bool, ErrorCode> KcpStream::InputPacket(const std::uint8_t* data, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return MakeError(ErrorCode::PAYLOAD, "received packet too large");
  }
  const int result =
      ikcp_input(kcp_, reinterpret_cast<const char*>(data), static_cast<long>(length));
  if (result < 0) return EngineError(*this, " input returned error code: ", result);
  return true;
}

// A negative peek means no complete message is waiting, and `out` is then left untouched. An empty
// message has size 0 and still returns true, so callers must test the result rather than the size
// of `out`.
Result<bool, ErrorCode> KcpStream::Recv(qsl::vector<std::uint8_t>& out) {
  const int size = ikcp_peeksize(kcp_);
  if (size < 0) return false;
  out.resize(static_cast<std::size_t>(size));
  const int result = ikcp_recv(kcp_, reinterpret_cast<char*>(out.data()), size);
  if (result < 0) return EngineError(*this, " receive returned error code: ", result);
  if (result != size) return MakeError(ErrorCode::PAYLOAD, "KCP message size mismatch");
  return true;
}

// Only reads the engine's flag and does not clear it, so a repeated call fails again while it
// stays set.
Result<bool, ErrorCode> KcpStream::CheckFragments() const {
  if (kcp_->fragments_broken == 0) return true;
  qsl::string text = ToString();
  text += " input error: ";
  text += IKCP_FRAGMENTS_BROKEN_TEXT;
  return MakeError(ErrorCode::TRANSPORT, text);
}

std::optional<std::uint32_t> KcpStream::NumPacketsInFrontMessage() const {
  const int packets = ikcp_peeksize_packets(kcp_);
  if (packets < 0) return std::nullopt;
  return static_cast<std::uint32_t>(packets);
}

// Data streams are numbered from 0 in messages, one below their conversation id: index 3 prints
// "KCP stream 2". Index 0 is handled first, since subtracting one from it would wrap.
qsl::string KcpStream::ToString() const {
  if (stream_index_ == 0) return qsl::string("KCP control stream");
  qsl::string text("KCP stream ");
  AppendDecimal(text, stream_index_ - 1);
  return text;
}

}  // namespace quendalith::shunt::transport::detail
