/*
 * Runs the handshake and the data transfer of an unencrypted session, for client and server alike.
 * An incoming datagram passes the length and checksum tests; then sequence 0 goes to
 * HandleHandshake and any other number through the SequenceWindow to the application. Outgoing
 * handshake messages and payloads all leave through SendMessage, which puts the header in front.
 * Both paths depend on established_, which CheckEstablished reports. There is no timer here: a
 * client's hellos go out only from CheckEstablished, so it has to be called repeatedly until it
 * returns true.
 */
#include "shunt/datagram/insecure_session_impl.h"

#include <optional>

#include "shunt/datagram/cookie_verification.h"
#include "shunt/datagram/session_clock.h"

namespace quendalith::shunt::datagram {
namespace detail {
namespace {

// The last shift leaves just 16 bits, so it needs no mask. Example: 0x0001000200030004 gives 1 + 2
// + 3 + 4 = 10.
std::uint64_t Words(std::uint64_t x) {
  return (x & 0xFFFF) + ((x >> 16) & 0xFFFF) + ((x >> 32) & 0xFFFF) + (x >> 48);
}

}  // namespace

std::uint16_t InsecureChecksum(std::uint16_t sequence, std::uint64_t session_id,
                               std::span<const std::uint8_t> payload) {
  std::uint64_t sum = sequence + Words(payload.size()) + Words(session_id);
  for (std::size_t k = 0; k < payload.size(); k += 2) sum += payload[k];
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t InsecureWordChecksum(std::uint16_t sequence, std::uint64_t session_id,
                                   std::span<const std::uint8_t> payload) {
  std::uint64_t sum = sequence + Words(payload.size()) + Words(session_id);
  for (std::size_t k = 0; k < payload.size(); ++k) {
    sum += static_cast<std::uint64_t>(payload[k]) << (8 * (k % 2));
  }
  return static_cast<std::uint16_t>(sum);
}

// d is the distance from base_ modulo 2^16, read as signed, so it stays right when numbers wrap
// past 65535; a distance of 32768 or more counts as old. A number's bit sits at its value mod 256,
// so the window slides without moving bits.
bool SequenceWindow::Accept(std::uint16_t sequence) {
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - base_));
  const auto p = static_cast<std::uint8_t>(sequence);
  if (d < 0) return false;
  if (d <= 255) {
    if (IsSet(p)) return false;
    Set(p);
    return true;
  }
  // Example: with base_ 1, sequence 258 gives d = 257. Numbers 1 and 2 leave; bit 1 is cleared,
  // while bit 2 is taken over by 258 itself. A stale bit 1 would make 257 look like a duplicate.
  if (d <= 510) {
    // The d - 256 positions just below p left the window.
    for (int i = 1; i <= d - 256; ++i) Clear(static_cast<std::uint8_t>(p - i));
  } else {
    bits_[0] = bits_[1] = bits_[2] = bits_[3] = 0;
  }
  base_ = static_cast<std::uint16_t>(sequence - 255);
  Set(p);
  return true;
}

}  // namespace detail

namespace {

using ByteBuffer = qsl::small_devector<std::uint8_t>;

constexpr std::size_t kHeaderSize = 4;
constexpr std::uint64_t kHelloIntervalMs = 500;

class InsecureSessionInstance final : public SessionImpl {
 public:
  InsecureSessionInstance(Session* session, bool client) : SessionImpl(session), client_(client) {}

  std::uint64_t GetOutboundApplicationPayloadMtu() const override {
    const std::uint64_t mtu = GetOutboundSessionDatagramMtu();
    // For an MTU below the header size the unsigned subtraction would wrap to a huge value.
    return mtu > kHeaderSize ? mtu - kHeaderSize : 0;
  }

  Result<bool, ErrorCode> CheckEstablished() override {
    if (client_ && !established_) {
      const std::uint64_t now = detail::NowMs();
      if (!last_hello_ms_.has_value() || now - *last_hello_ms_ >= kHelloIntervalMs) {
        last_hello_ms_ = now;
        SendMessage(0, ByteBuffer(kHeaderSize, 0, qsl::initial_capacity_tag{}));
      }
    }
    return established_;
  }

  void InputSessionDatagram(ByteBuffer&& datagram) override {
    if (datagram.size() < kHeaderSize) return;
    const std::uint8_t* b = datagram.data();
    const auto sequence = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    const auto checksum = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    datagram.consume_front(kHeaderSize);
    const std::span<const std::uint8_t> payload = datagram.span();
    const std::uint64_t id = GetSessionId();
    if (checksum != detail::InsecureChecksum(sequence, id, payload) &&
        checksum != detail::InsecureWordChecksum(sequence, id, payload)) {
      return;
    }
    // Handshake messages bypass the window: they all carry 0, and a repeated one must still be
    // answered.
    if (sequence == 0) {
      HandleHandshake(std::move(datagram));
      return;
    }
    if (!established_) {
      // Data before the welcome shows the server took us; a server takes
      // nothing before the cookie.
      if (!client_) return;
      established_ = true;
    }
    if (!window_.Accept(sequence)) return;
    OutputApplicationPayload(std::move(datagram));
  }

  void SendApplicationPayload(ByteBuffer&& payload) override {
    // Wraps from 65535 to 1, as a payload sent with 0 would be taken for a handshake message.
    send_sequence_ = send_sequence_ == 65535 ? 1 : static_cast<std::uint16_t>(send_sequence_ + 1);
    SendMessage(send_sequence_, std::move(payload));
  }

 private:
  void HandleHandshake(ByteBuffer&& payload) {
    if (client_) {
      if (established_) return;
      if (payload.size() == kCookieSize) {
        SendMessage(0, std::move(payload));  // echo unchanged
      } else if (payload.empty()) {
        established_ = true;  // welcome
      }
      return;
    }
    // A client whose welcome was lost keeps sending hellos; another welcome lets it finish without
    // a new cookie round.
    if (established_) {
      SendMessage(0, ByteBuffer(kHeaderSize, 0, qsl::initial_capacity_tag{}));
      return;
    }
    if (payload.empty()) {
      ByteBuffer cookie(kHeaderSize, kCookieSize, qsl::initial_capacity_tag{});
      GenerateCookie(std::span<std::uint8_t>(cookie.extend_back(kCookieSize), kCookieSize));
      SendMessage(0, std::move(cookie));
    } else if (payload.size() == kCookieSize && VerifyCookie(payload.span())) {
      established_ = true;
      VerifyClient();
      SendMessage(0, ByteBuffer(kHeaderSize, 0, qsl::initial_capacity_tag{}));
    }
  }

  void SendMessage(std::uint16_t sequence, ByteBuffer&& payload) {
    // Computed before extend_front, so that the span holds the payload alone, without the header.
    const std::uint16_t checksum = detail::InsecureChecksum(sequence, GetSessionId(), payload.span());
    std::uint8_t* h = payload.extend_front(kHeaderSize);
    h[0] = static_cast<std::uint8_t>(sequence >> 8);
    h[1] = static_cast<std::uint8_t>(sequence);
    h[2] = static_cast<std::uint8_t>(checksum >> 8);
    h[3] = static_cast<std::uint8_t>(checksum);
    SendSessionDatagram(std::move(payload));
  }

  const bool client_;
  // Empty until the first hello, so that one goes out at once whatever the clock reads.
  std::optional<std::uint64_t> last_hello_ms_;
  bool established_ = false;
  std::uint16_t send_sequence_ = 0;
  detail::SequenceWindow window_;
};

}  // namespace

Result<SessionImplPtr, ErrorCode> InsecureSessionFactory::NewClient(
    Session* session, const std::optional<qsl::string>&) const {
  return SessionImplPtr(qsl::make_unique<InsecureSessionInstance>(session, true));
}

Result<SessionImplPtr, ErrorCode> InsecureSessionFactory::NewServer(Session* session) const {
  return SessionImplPtr(qsl::make_unique<InsecureSessionInstance>(session, false));
}

}  // namespace quendalith::shunt::datagram
