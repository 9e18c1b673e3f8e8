/*
 * Polls real loopback sockets from one thread and checks which entries come back ready, how many
 * are counted and which arrays are refused. The sockets are first brought into a known state, such
 * as a queued datagram, a pending connection or a closed peer, so the long time-outs only bound a
 * failure. The set test takes one array through loading, repeated polls, a change, a reload and a
 * move of the set.
 */
#include "foundations/selector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "foundations/testing/counting_allocator.h"
#include "foundations/testing/socket.h"

namespace quendalith::shunt::netcore {
namespace {

using namespace testing_support;
using Family = Address::Family;

TEST(Select, NothingReadyWithZeroTimeOutReturnsZeroAtOnce) {
  UdpSocket socket = BoundUdp(Loopback(Family::IPV4));
  Selector entry;
  entry.udp_socket = &socket;
  entry.wanted = Selector::kReadable;
  // Stale flags, as an earlier poll could leave them, must be overwritten with 0 when nothing is
  // ready.
  entry.ready = 0xFF;
  auto n = Select(&entry, 1, 0);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(n.value(), 0u);
  EXPECT_EQ(entry.ready, 0);
}

TEST(Select, EmptyArraysAndEmptyEntriesNeverBecomeReady) {
  auto none = Select(nullptr, 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), 0u);
  auto waited = Select(nullptr, 0, 20);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited.value(), 0u);

  UdpSocket socket = BoundUdp(Loopback(Family::IPV4));
  std::array<Selector, 2> entries;
  entries[0].wanted = Selector::kReadable | Selector::kWritable;  // no socket
  entries[1].udp_socket = &socket;
  entries[1].wanted = Selector::kWritable;
  auto n = Select(entries.data(), entries.size(), 0);
  ASSERT_TRUE(n.ok());
  // The first entry wants both flags but names nothing to poll, so it is not counted. The second
  // is writable at once because its send buffer is empty.
  EXPECT_EQ(n.value(), 1u);
  EXPECT_EQ(entries[0].ready, 0);
  EXPECT_EQ(entries[1].ready, Selector::kWritable);
}

TEST(Select, ReportsReadableUdpAndTcpSockets) {
  UdpSocket receiver = BoundUdp(Loopback(Family::IPV4));
  UdpSocket sender = BoundUdp(Loopback(Family::IPV4));
  ASSERT_TRUE(sender.Send(receiver.local_address().value(), Bytes("x")).ok());

  TcpSocket listener = Listener(Family::IPV4);
  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  // The kernel completes the handshake without an Accept, so the connection already waits in the
  // listener's queue when the poll starts.
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 5000).ok());

  std::array<Selector, 3> entries;
  entries[0].udp_socket = &receiver;
  entries[0].wanted = Selector::kReadable;
  entries[1].tcp_socket = &listener;  // a pending connection reads as readable
  entries[1].wanted = Selector::kReadable;
  entries[2].udp_socket = &sender;  // nothing queued
  entries[2].wanted = Selector::kReadable;
  entries[0].tag = &entries;
  auto n = Select(entries.data(), entries.size(), 5000);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(n.value(), 2u);
  EXPECT_EQ(entries[0].ready, Selector::kReadable);
  EXPECT_EQ(entries[1].ready, Selector::kReadable);
  EXPECT_EQ(entries[2].ready, 0);
  EXPECT_EQ(entries[0].tag, &entries);  // never touched
}

// Two sockets in one entry, or a socket that was moved from (regression:
// it was dereferenced as null), cannot be waited on.
TEST(Select, InvalidEntriesAreRefused) {
  UdpSocket udp = BoundUdp(Loopback(Family::IPV4));
  TcpSocket tcp = TcpSocket::Create(Family::IPV4).value();
  UdpSocket udp_moved = BoundUdp(Loopback(Family::IPV4));
  TcpSocket tcp_moved = TcpSocket::Create(Family::IPV4).value();
  // The moves leave both source objects alive but without a socket, so the entries below hold
  // non-null pointers to empty sockets.
  UdpSocket udp_owner(std::move(udp_moved));
  TcpSocket tcp_owner(std::move(tcp_moved));
  // The wanted flags stay 0 here: naming two sockets is refused whatever is asked of them.
  Selector both;
  both.udp_socket = &udp;
  both.tcp_socket = &tcp;
  Selector moved_udp;
  moved_udp.udp_socket = &udp_moved;  // NOLINT(bugprone-use-after-move)
  moved_udp.wanted = Selector::kReadable;
  Selector moved_tcp;
  moved_tcp.tcp_socket = &tcp_moved;  // NOLINT(bugprone-use-after-move)
  moved_tcp.wanted = Selector::kWritable;
  for (Selector* entry : {&both, &moved_udp, &moved_tcp}) {
    auto n = Select(entry, 1, 0);
    ASSERT_TRUE(n.has_error());
    EXPECT_EQ(n.error().code, ErrorCode::INVALID_STATE);
    EXPECT_EQ(n.message(), "invalid socket selector");
    auto set = SelectorSet::Create(entry, 1);
    ASSERT_TRUE(set.has_error());
    EXPECT_EQ(set.message(), "invalid socket selector");
  }
}

TEST(Select, ClosedDescriptorFailsTheWholeCall) {
  UdpSocket open = BoundUdp(Loopback(Family::IPV4));
  UdpSocket closed = BoundUdp(Loopback(Family::IPV4));
  // Closed behind the socket's back: the object keeps the old number, which poll then finds not
  // open. The reference lets the test replace that number once the poll is done.
  int& descriptor = detail::GetImpl(closed)->descriptor;
  ::close(descriptor);
  std::array<Selector, 2> entries;
  entries[0].udp_socket = &open;
  // This socket alone would give a count of 1; the closed one beside it turns the whole result
  // into an error.
  entries[0].wanted = Selector::kWritable;
  entries[1].udp_socket = &closed;
  entries[1].wanted = Selector::kReadable;
  auto n = Select(entries.data(), entries.size(), 0);
  descriptor = -1;  // nothing left for the destructor to close
  ASSERT_TRUE(n.has_error());
  EXPECT_EQ(n.error().code, ErrorCode::INVALID_STATE);
  EXPECT_EQ(n.message(), "invalid file descriptor");
}

TEST(SelectorSet, ReusesItsArrayAndSeesChangesAfterUpdate) {
  UdpSocket a = BoundUdp(Loopback(Family::IPV4));
  UdpSocket b = BoundUdp(Loopback(Family::IPV4));
  std::array<Selector, 2> entries;
  entries[0].udp_socket = &a;
  entries[0].wanted = Selector::kReadable;
  entries[1].udp_socket = &b;
  entries[1].wanted = Selector::kReadable;
  auto created = SelectorSet::Create(entries.data(), entries.size());
  ASSERT_TRUE(created.ok()) << created.message();
  SelectorSet set = std::move(created).value();

  // Nobody receives this datagram, so a stays readable to the end of the test and adds 1 to each
  // count below.
  ASSERT_TRUE(b.Send(a.local_address().value(), Bytes("x")).ok());
  {
    // Polling the same sockets again and again allocates nothing.
    quendalith::testing_support::CountingAllocator counting;
    for (int i = 0; i < 50; ++i) {
      auto n = set.Select(1000);
      ASSERT_TRUE(n.ok()) << n.message();
      EXPECT_EQ(n.value(), 1u);
    }
    EXPECT_EQ(counting.allocations(), 0);
  }
  EXPECT_EQ(entries[0].ready, Selector::kReadable);

  // A changed wanted flag counts only once loaded.
  entries[1].wanted = Selector::kWritable;
  // Still 1, from a alone: the set goes on polling b for reading, as loaded, although b could be
  // written to.
  EXPECT_EQ(set.Select(0).value(), 1u);
  EXPECT_EQ(entries[1].ready, 0);
  ASSERT_TRUE(set.UpdateInputData().ok());
  EXPECT_EQ(set.Select(0).value(), 2u);
  EXPECT_EQ(entries[1].ready, Selector::kWritable);

  // The address is not that of a TcpSocket, so the check for two sockets has to come before this
  // pointer is followed.
  entries[0].tcp_socket = reinterpret_cast<const TcpSocket*>(&entries);  // both set
  auto bad = set.UpdateInputData();
  entries[0].tcp_socket = nullptr;
  ASSERT_TRUE(bad.has_error());
  EXPECT_EQ(bad.message(), "invalid socket selector");

  // The set owns its record through a pointer, so the move hands over the descriptor array and the
  // link to entries. The reload also shows that the failed one before it did no lasting harm.
  SelectorSet moved = std::move(set);
  ASSERT_TRUE(moved.UpdateInputData().ok());
  EXPECT_EQ(moved.Select(0).value(), 2u);
}

TEST(Select, HangUpIsReported) {
  TcpSocket listener = Listener(Family::IPV4);
  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 5000).ok());
  {
    TcpSocket server = listener.Accept(5000).value();
  }  // closed: the peer is gone
  // On Linux a TCP socket reports a hang-up once both directions are closed: the peer's close ends
  // receiving, this shutdown ends sending.
  ASSERT_TRUE(client.Shutdown(TcpSocket::ShutdownType::SEND).ok());
  Selector entry;
  entry.tcp_socket = &client;
  entry.wanted = Selector::kReadable;
  auto n = Select(&entry, 1, 5000);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(n.value(), 1u);
  // Tested as a single bit, since the end of the stream also makes the socket readable.
  EXPECT_NE(entry.ready & Selector::kHangUp, 0);
}

}  // namespace
}  // namespace quendalith::shunt::netcore
