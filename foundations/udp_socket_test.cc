/*
 * Exercises the UDP handle over real loopback sockets from a single thread, in both address
 * families where the family matters. Most tests bind a receiver and a sender, read the receiver's
 * port back through local_address, send first and then receive what is queued. That order matters,
 * since a blocking receive with nothing queued would hang the only thread there is. Tests that
 * expect an empty queue, or that must not hang on a lost datagram, switch the socket to
 * non-blocking first.
 */
#include "foundations/udp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

#include "foundations/testing/socket.h"

namespace quendalith::shunt::netcore {
namespace {

using namespace testing_support;
using Family = Address::Family;

TEST(UdpSocket, CreateChecksTheFamily) { ExpectCreateChecksTheFamily<UdpSocket>(); }

TEST(UdpSocket, MovesTransferOwnership) {
  ExpectMovesTransferOwnership(BoundUdp(Loopback(Family::IPV4)), BoundUdp(Loopback(Family::IPV6)));
}

TEST(UdpSocket, SettingsAndModes) {
  UdpSocket socket = BoundUdp(Loopback(Family::IPV4));
  EXPECT_TRUE(socket.SetMode(SocketMode::NON_BLOCKING).ok());
  EXPECT_TRUE(IsNonBlocking(socket));
  EXPECT_TRUE(socket.SetMode(SocketMode::BLOCKING).ok());
  EXPECT_FALSE(IsNonBlocking(socket));
  // The socket is already bound here, so this checks that the system accepts the option, not that
  // two sockets can share a port.
  EXPECT_TRUE(socket.SetReusePort(true).ok());
  // Sizes beyond int are clamped rather than wrapped into negatives.
  EXPECT_TRUE(socket.SetRecvBufferSize(0xFFFFFFFFu).ok());
  EXPECT_TRUE(socket.SetSendBufferSize(0xFFFFFFFFu).ok());
  EXPECT_TRUE(socket.SetRecvBufferSize(256 * 1024).ok());

  // A port in use is reported with the address code.
  auto local = socket.local_address();
  ASSERT_TRUE(local.ok());
  auto other = UdpSocket::Create(Family::IPV4);
  // The second socket has not set the reuse-port option, and sharing needs it on both, so this
  // bind must fail.
  auto clash = other.value().Bind(local.value());
  ASSERT_TRUE(clash.has_error());
  EXPECT_EQ(clash.error().code, ErrorCode::ADDRESS_UNAVAILABLE);
}

TEST(UdpSocket, SingleSendAndBatchedReceive) {
  for (Family family : {Family::IPV4, Family::IPV6}) {
    SCOPED_TRACE(static_cast<int>(family));
    UdpSocket receiver = BoundUdp(Loopback(family));
    UdpSocket sender = BoundUdp(Loopback(family));
    const Address to = receiver.local_address().value();
    const Address from = sender.local_address().value();
    ASSERT_TRUE(sender.Send(to, Bytes("one")).ok());
    // This one checks that zero length counts as a datagram: it has to fill a slot of its own
    // below, not vanish or end the batch.
    ASSERT_TRUE(sender.Send(to, Bytes("")).ok());  // a zero-length datagram

    // Two queued datagrams, four slots: both come back in one call.
    std::array<std::array<std::uint8_t, 64>, 4> buffers{};
    std::array<Address, 4> sources;
    std::array<UdpRecvMessage, 4> slots;
    // Each slot gets its own address and 64 bytes of room, so a result written to the wrong slot
    // shows up in the checks.
    for (std::size_t i = 0; i < 4; ++i) slots[i] = {&sources[i], buffers[i], false};
    auto received = receiver.Receive(slots);
    ASSERT_TRUE(received.ok()) << received.message();
    ASSERT_EQ(received.value(), 2u);
    EXPECT_EQ(Text(slots[0].buffer), "one");
    EXPECT_EQ(slots[1].buffer.size(), 0u);
    // The sender is bound to a specific loopback address, so the source seen by the receiver
    // equals its local address in full.
    EXPECT_EQ(sources[0], from);
    EXPECT_EQ(sources[1], from);
    EXPECT_FALSE(slots[0].truncated);
    // Unfilled slots are left alone.
    EXPECT_EQ(slots[2].buffer.size(), 64u);
    // A default address here shows that no sender was written into the third slot.
    EXPECT_EQ(sources[2], Address());
  }
}

TEST(UdpSocket, BatchedSendArrivesInOrder) {
  UdpSocket receiver = BoundUdp(Loopback(Family::IPV4));
  // All 200 datagrams are queued before the first receive, and UDP drops silently what does not
  // fit, so ask for 1 MiB of room.
  ASSERT_TRUE(receiver.SetRecvBufferSize(1 << 20).ok());
  UdpSocket sender = BoundUdp(Loopback(Family::IPV4));
  const Address to = receiver.local_address().value();

  // More than the inline header room, so the batch takes the heap path.
  constexpr std::size_t kCount = 200;
  std::vector<std::array<std::uint8_t, 2>> payloads(kCount);
  std::vector<UdpSendMessage> messages(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    // The index goes in high byte first: 199 becomes the bytes 0 and 199, and is read back below
    // as 0 * 256 + 199.
    payloads[i] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    messages[i] = {&to, payloads[i]};
  }
  std::size_t sent = 0;
  // A batch may go out only in part, so each attempt starts at the first unsent message. The limit
  // of 100 turns a lack of progress into a failed check instead of an endless loop.
  for (int attempt = 0; attempt < 100 && sent < kCount; ++attempt) {
    auto n = sender.Send(std::span<const UdpSendMessage>(messages).subspan(sent));
    ASSERT_TRUE(n.ok()) << n.message();
    sent += n.value();
  }
  ASSERT_EQ(sent, kCount);

  std::vector<std::array<std::uint8_t, 8>> buffers(kCount);
  std::vector<UdpRecvMessage> slots(kCount);
  std::size_t got = 0;
  for (int attempt = 0; attempt < 1000 && got < kCount; ++attempt) {
    // Only slots from got on are set up again; the earlier ones hold results, with their spans
    // already shrunk to 2 bytes.
    for (std::size_t i = got; i < kCount; ++i) slots[i] = {nullptr, buffers[i], false};
    auto n = receiver.Receive(std::span<UdpRecvMessage>(slots).subspan(got));
    ASSERT_TRUE(n.ok()) << n.message();
    got += n.value();
  }
  ASSERT_EQ(got, kCount);
  // The slots were filled in arrival order, so slot i must hold number i: this checks both loss
  // and order.
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(slots[i].buffer.size(), 2u);
    EXPECT_EQ(slots[i].buffer[0] * 256 + slots[i].buffer[1], static_cast<int>(i));
  }
}

TEST(UdpSocket, EmptyBatchesDoNothing) {
  UdpSocket socket = BoundUdp(Loopback(Family::IPV4));
  auto none_sent = socket.Send(std::span<const UdpSendMessage>());
  ASSERT_TRUE(none_sent.ok());
  EXPECT_EQ(none_sent.value(), 0u);
  // Would block forever if it reached the system on a blocking socket.
  auto none_received = socket.Receive(std::span<UdpRecvMessage>());
  ASSERT_TRUE(none_received.ok());
  EXPECT_EQ(none_received.value(), 0u);
}

TEST(UdpSocket, DatagramOverTheSystemLimitIsTooLarge) {
  UdpSocket receiver = BoundUdp(Loopback(Family::IPV4));
  UdpSocket sender = BoundUdp(Loopback(Family::IPV4));
  const Address to = receiver.local_address().value();
  const std::vector<std::uint8_t> huge(70000);  // above UDP's 65507-byte payload limit
  auto single = sender.Send(to, huge);
  ASSERT_TRUE(single.has_error());
  EXPECT_EQ(single.error().code, ErrorCode::MESSAGE_TOO_LARGE) << single.message();
  // The oversized message stands first, so nothing goes out and the whole call fails. Behind a
  // good message it would show only as a short count of 1.
  const UdpSendMessage batch[] = {{&to, huge}, {&to, Bytes("small")}};
  auto batched = sender.Send(std::span<const UdpSendMessage>(batch));
  ASSERT_TRUE(batched.has_error());
  EXPECT_EQ(batched.error().code, ErrorCode::MESSAGE_TOO_LARGE) << batched.message();
}

TEST(UdpSocket, LongDatagramIsTruncatedIntoTheBuffer) {
  UdpSocket receiver = BoundUdp(Loopback(Family::IPV4));
  UdpSocket sender = BoundUdp(Loopback(Family::IPV4));
  std::vector<std::uint8_t> big(3000);
  // The pattern repeats only every 256 bytes, as 7 is odd, so shifted data would not match. Byte
  // 37, for example, is 259 cut to 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(sender.Send(receiver.local_address().value(), big).ok());

  std::vector<std::uint8_t> buffer(1500);
  UdpRecvMessage slot{nullptr, buffer, false};
  auto n = receiver.Receive({&slot, 1});
  ASSERT_TRUE(n.ok()) << n.message();
  ASSERT_EQ(n.value(), 1u);
  EXPECT_TRUE(slot.truncated);
  // The span reports the 1500 bytes kept, not the 3000 sent; only the truncated flag tells of the
  // loss.
  ASSERT_EQ(slot.buffer.size(), 1500u);
  // What is kept is the front of the datagram, bytes 0 to 1499.
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), big.begin()));
}

TEST(UdpSocket, ReusedSourceAddressReceivesALongerSenderAddressWhole) {
  // A slot address last filled by an IPv4 sender (length 16) must still
  // take an IPv6 sender's 28-byte address whole.
  UdpSocket receiver = BoundUdp(Any(Family::IPV6));
  UdpSocket sender = BoundUdp(Loopback(Family::IPV6));
  // The receiver's own address is the any-address, which is no destination, so its port is joined
  // to the IPv6 loopback address.
  const Address to = Loopback(Family::IPV6, receiver.local_address().value().port());
  ASSERT_TRUE(sender.Send(to, Bytes("x")).ok());

  Address source = Loopback(Family::IPV4, 1);
  // Confirms the starting point: the stored length is the short IPv4 one, which must not limit
  // what the receive may write.
  ASSERT_EQ(source.length(), sizeof(sockaddr_in));
  std::array<std::uint8_t, 4> buffer{};
  UdpRecvMessage slot{&source, buffer, false};
  ASSERT_EQ(receiver.Receive({&slot, 1}).value(), 1u);
  EXPECT_EQ(source, sender.local_address().value());
  EXPECT_EQ(source.string(), sender.local_address().value().string());
  EXPECT_EQ(source.length(), sizeof(sockaddr_in6));
}

TEST(UdpSocket, NonBlockingReceiveWithNothingQueuedWouldBlock) {
  UdpSocket socket = BoundUdp(Loopback(Family::IPV4));
  ASSERT_TRUE(socket.SetMode(SocketMode::NON_BLOCKING).ok());
  std::array<std::uint8_t, 4> buffer{};
  UdpRecvMessage slot{nullptr, buffer, false};
  // The receive's wait for a first datagram follows the socket's mode, so here it returns at once
  // with an error.
  auto n = socket.Receive({&slot, 1});
  ASSERT_TRUE(n.has_error());
  EXPECT_EQ(n.error().code, ErrorCode::WOULD_BLOCK);
}

TEST(UdpSocket, ShutdownQueuesAnEmptyDatagramFromItself) {
  // Bound to the any-address or to loopback, in both families: the wake-up
  // must reach the socket (IPv6 through ::1, not 127.0.0.1).
  const Address binds[] = {Any(Family::IPV4), Loopback(Family::IPV4), Any(Family::IPV6),
                           Loopback(Family::IPV6)};
  for (const Address& bind : binds) {
    SCOPED_TRACE(bind.string());
    UdpSocket socket = BoundUdp(bind);
    const std::uint16_t port = socket.local_address().value().port();
    // Nobody is blocked in a receive at this point, so this also shows that the wake-up is kept
    // for a later one.
    ASSERT_TRUE(socket.Shutdown().ok());
    // Non-blocking from here on, so that a lost wake-up fails the test instead of hanging it.
    ASSERT_TRUE(socket.SetMode(SocketMode::NON_BLOCKING).ok());
    Address source;
    std::array<std::uint8_t, 4> buffer{};
    UdpRecvMessage slot{&source, buffer, false};
    auto n = socket.Receive({&slot, 1});
    ASSERT_TRUE(n.ok()) << n.message();
    ASSERT_EQ(n.value(), 1u);
    EXPECT_EQ(slot.buffer.size(), 0u);
    // The socket's own port as source shows that it sent the datagram to itself. The whole address
    // is not compared, because a socket bound to the any-address sees a loopback source.
    EXPECT_EQ(source.port(), port);
    EXPECT_EQ(source.family(), bind.family());
    // The socket stays usable.
    ASSERT_TRUE(socket.Send(Loopback(bind.family(), port), Bytes("after")).ok());
  }
}

}  // namespace
}  // namespace quendalith::shunt::netcore
