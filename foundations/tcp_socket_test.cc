/*
 * Checks TcpSocket from one thread over loopback: waits, transfers, shutdown, options and moves. A
 * test makes a connected pair or a listener, runs one operation and compares the code and often
 * the message it returns. After a wait on a blocking socket several tests also check that the
 * socket is blocking again and that no wake-up socket stayed installed. Connecting before
 * accepting works on one thread because the kernel completes the handshake into the listener's
 * queue. Waits that must not finish use a listener with a backlog of 1 whose queue is filled
 * beforehand.
 */
#include "foundations/tcp_socket.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "foundations/selector.h"
#include "foundations/testing/socket.h"

namespace quendalith::shunt::netcore {
namespace {

using namespace testing_support;
using Family = Address::Family;
using Span = std::span<const std::uint8_t>;

struct Pair {
  TcpSocket client;
  TcpSocket server;
};

// The listener closes when this returns; a connection already accepted from it stays open. Steps
// are checked with EXPECT because gtest's ASSERT macros return without a value and so cannot stand
// in a function that returns one.
Pair Connected(Family family) {
  TcpSocket listener = Listener(family);
  TcpSocket client = TcpSocket::Create(family).value();
  auto connected = client.Connect(listener.local_address().value(), 10000);
  EXPECT_TRUE(connected.ok()) << connected.message();
  auto accepted = listener.Accept(10000);
  EXPECT_TRUE(accepted.ok()) << accepted.message();
  return {std::move(client), std::move(accepted).value()};
}

// Loops because TCP keeps no message boundaries: bytes written together may arrive in several
// reads. On a failed read it records the failure and returns what it has so far, so the caller's
// comparison fails too. If the peer stays open but sends less than `size`, it blocks.
std::string ReadExactly(const TcpSocket& socket, std::size_t size) {
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  while (out.size() < size) {
    // Asks for no more than is still missing, so later bytes stay queued for the next check. With
    // size 5000 the first read asks for 4096, and if that is filled the second asks for 904.
    auto n = socket.Read(std::span<std::uint8_t>(buffer).first(std::min(buffer.size(), size - out.size())));
    if (!n.ok()) {
      ADD_FAILURE() << n.message();
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), n.value());
  }
  return out;
}

// A failed getsockopt leaves the -1, which matches none of the values the tests expect.
int GetTcpOption(const TcpSocket& socket, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  ::getsockopt(DescriptorOf(socket), IPPROTO_TCP, name, &value, &length);
  return value;
}

TEST(TcpSocket, CreateChecksTheFamily) { ExpectCreateChecksTheFamily<TcpSocket>(); }

// The backlog of a listener as the system's `ss` tool reports it (its
// Send-Q column), or -1 when the tool is missing.
long ReportedBacklog(std::uint16_t port) {
  // -H drops the header line and -n keeps numbers unresolved, so the first line printed is already
  // the listener with this source port.
  const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char state[32] = {};
  long queued = -1, backlog = -1;
  // The columns read are state, Recv-Q and Send-Q. The width 31 leaves room for the terminator in
  // the 32-byte array.
  const int fields = std::fscanf(pipe, "%31s %ld %ld", state, &queued, &backlog);
  ::pclose(pipe);
  // popen starts a shell, so it succeeds even when ss does not exist. The output is then empty,
  // fewer than three fields convert, and -1 is returned.
  return fields == 3 ? backlog : -1;
}

TEST(TcpSocket, ListenBacklogAsTheSystemReportsIt) {
  // The kernel caps a backlog at somaxconn, so the expected values depend on the machine. 4096
  // stands in when the file cannot be opened or parsed.
  long somaxconn = 4096;
  if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(file, "%ld", &somaxconn) != 1) somaxconn = 4096;
    std::fclose(file);
  }
  struct Case {
    std::uint32_t backlog;
    long reported;
  };
  // 0 asks for 128; values beyond int are clamped (the system then caps
  // them at its own maximum) rather than wrapped into negatives.
  const Case cases[] = {{0, std::min(128L, somaxconn)}, {5, 5}, {0xFFFFFFFFu, somaxconn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backlog);
    TcpSocket socket = TcpSocket::Create(Family::IPV4).value();
    ASSERT_TRUE(socket.Bind(Loopback(Family::IPV4)).ok());
    auto listening = socket.Listen(c.backlog);
    ASSERT_TRUE(listening.ok()) << listening.message();
    const long reported = ReportedBacklog(socket.local_address().value().port());
    // Skipping returns from the whole test, so the remaining cases are not tried either.
    if (reported < 0) GTEST_SKIP() << "ss not available";
    EXPECT_EQ(reported, c.reported);
  }
}

TEST(TcpSocket, AcceptWithoutPendingConnectionsKeepsTheMode) {
  TcpSocket listener = Listener(Family::IPV4);
  // A time-out of 0 still counts as a wait and gives TIMED_OUT, not WOULD_BLOCK. The second pass
  // also shows that the first released the waiting slot, since otherwise it would fail as a
  // concurrent call.
  for (std::uint64_t timeout : {0u, 30u}) {
    auto accepted = listener.Accept(timeout);
    ASSERT_TRUE(accepted.has_error());
    EXPECT_EQ(accepted.error().code, ErrorCode::TIMED_OUT);
    EXPECT_EQ(accepted.message(), "accept timed out");
    EXPECT_FALSE(IsNonBlocking(listener));
    EXPECT_FALSE(detail::IsWaitInterruptible(listener));
  }
  // Now the non-blocking mode is the socket's own, so Accept must neither wait nor switch the
  // socket back to blocking.
  ASSERT_TRUE(listener.SetMode(SocketMode::NON_BLOCKING).ok());
  auto accepted = listener.Accept(10000);  // answers at once, no wait
  ASSERT_TRUE(accepted.has_error());
  EXPECT_EQ(accepted.error().code, ErrorCode::WOULD_BLOCK);
  EXPECT_TRUE(IsNonBlocking(listener));
}

TEST(TcpSocket, AllocationFailureInAWaitFailsCleanly) {
  // A waiting Accept or Connect allocates its wake-up socket (the record
  // and the handle): either failing ends the call with an error and leaves
  // the mode and the waiting slot as they were.
  TcpSocket listener = Listener(Family::IPV4);
  const Address to = listener.local_address().value();
  std::vector<TcpSocket> clients;
  // Client 0 is kept for the final check with memory available; clients 1 and 2 each serve one
  // failing round, picked by n.
  for (int i = 0; i < 3; ++i) clients.push_back(TcpSocket::Create(Family::IPV4).value());
  quendalith::testing_support::CountingAllocator counting;
  // n = 1 fails the first allocation of the wait; n = 2 lets the first pass and fails the second,
  // so what the first one obtained has to be released again.
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    counting.FailAllocationNumber(n);
    auto accepted = listener.Accept(0);
    ASSERT_TRUE(accepted.has_error());
    EXPECT_EQ(accepted.message(), "Cannot allocate memory");
    EXPECT_FALSE(IsNonBlocking(listener));
    EXPECT_FALSE(detail::IsWaitInterruptible(listener));

    const TcpSocket& client = clients[static_cast<std::size_t>(n)];
    // Set anew, so that the Connect meets the same failing allocation as the Accept before it.
    counting.FailAllocationNumber(n);
    auto connected = client.Connect(to, 10000);
    ASSERT_TRUE(connected.has_error());
    EXPECT_EQ(connected.message(), "Cannot allocate memory");
    EXPECT_FALSE(IsNonBlocking(client));
    EXPECT_FALSE(detail::IsWaitInterruptible(client));
    // The refused wait left the connection to finish on its own.
    auto drained = listener.Accept(10000);
    // Also takes the connection off the queue, so the next round's Accept and the last check of
    // the test start with nothing pending.
    EXPECT_TRUE(drained.ok()) << drained.message();
  }
  // With memory again both waits work.
  EXPECT_TRUE(clients[0].Connect(to, 10000).ok());
  EXPECT_TRUE(listener.Accept(10000).ok());
  // The empty queue shows that the failing rounds left no extra connection behind.
  EXPECT_EQ(listener.Accept(0).message(), "accept timed out");
}

TEST(TcpSocket, ConnectAcceptReadWrite) {
  for (Family family : {Family::IPV4, Family::IPV6}) {
    SCOPED_TRACE(static_cast<int>(family));
    Pair pair = Connected(family);
    EXPECT_FALSE(IsNonBlocking(pair.client));
    // This socket was accepted while the listener was temporarily non-blocking; that mode must not
    // pass on to it.
    EXPECT_FALSE(IsNonBlocking(pair.server));
    EXPECT_TRUE(IsCloseOnExec(pair.server));
    // The two ends must mirror each other: what is local to one is remote to the other.
    EXPECT_EQ(pair.client.local_address().value(), pair.server.remote_address().value());
    EXPECT_EQ(pair.client.remote_address().value(), pair.server.local_address().value());
    EXPECT_TRUE(pair.client.check_socket_error().ok());

    auto written = pair.client.Write(Bytes("hello"));
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(written.value(), 5u);
    EXPECT_EQ(ReadExactly(pair.server, 5), "hello");

    // The empty span in the middle must neither end the write nor add to the count: 2 + 0 + 3 = 5.
    const Span parts[] = {Bytes("ab"), Bytes(""), Bytes("cde")};
    auto gathered = pair.server.Write(std::span<const Span>(parts));
    ASSERT_TRUE(gathered.ok()) << gathered.message();
    EXPECT_EQ(gathered.value(), 5u);
    EXPECT_EQ(ReadExactly(pair.client, 5), "abcde");

    std::array<std::uint8_t, 1> none{};
    // An empty buffer gives 0 as a success. That cannot be confused with the end of the stream,
    // which Read reports as an error and not as 0.
    auto empty = pair.client.Read(std::span<std::uint8_t>(none).first(0));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), 0u);
  }
}

TEST(TcpSocket, BlockingWriteAllOfManySpans) {
  Pair pair = Connected(Family::IPV4);
  // More spans than the inline room, some of them empty.
  std::vector<std::string> texts;
  std::vector<Span> spans;
  std::string expected;
  // Multiples of 7 are empty, 0 to 294, so 43 of the 300 spans carry no bytes, the very first one
  // included.
  for (int i = 0; i < 300; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  // The spans point into the strings, so `texts` must be complete first: growing the vector would
  // move short strings and leave earlier spans dangling.
  for (const auto& t : texts) {
    spans.push_back(Bytes(t));
    expected += t;
  }
  ASSERT_TRUE(BlockingWriteAll(pair.client, std::span<const Span>(spans)).ok());
  ASSERT_TRUE(BlockingWriteAll(pair.client, Bytes("tail")).ok());
  // Writing nothing succeeds and adds nothing to the stream, so the read below expects just the
  // joined texts and the 4 bytes of "tail".
  ASSERT_TRUE(BlockingWriteAll(pair.client, Span()).ok());
  EXPECT_EQ(ReadExactly(pair.server, expected.size() + 4), expected + "tail");
}

TEST(TcpSocket, GatheredWriteOfMoreSpansThanTheSystemTakesIsTooLarge) {
  Pair pair = Connected(Family::IPV4);
  // One span above the limit of 1024. The system refuses the whole call instead of sending the
  // first 1024, so nothing precedes the next write.
  const std::vector<Span> spans(1025, Bytes("x"));
  auto written = pair.client.Write(std::span<const Span>(spans));
  ASSERT_TRUE(written.has_error());
  EXPECT_EQ(written.error().code, ErrorCode::MESSAGE_TOO_LARGE) << written.message();
  const std::vector<Span> most(1024, Bytes("x"));
  auto fits = pair.client.Write(std::span<const Span>(most));
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_EQ(fits.value(), 1024u);
}

TEST(TcpSocket, GatheredWriteResumesWhereThePartialWriteStopped) {
  const std::string a = "abc", c = "defgh";
  const Span spans[] = {Bytes(a), Bytes(""), Bytes(c)};
  struct Case {
    std::size_t written;
    std::size_t index;
    std::size_t offset;
  };
  // The spans hold 3, 0 and 5 bytes. For 4 written bytes, "abc" takes 3 and the empty span none,
  // so 1 byte falls into the third span: index 2, offset 1, with "efgh" left. A span is left
  // behind only when more than its length was written, which is why 3 stays at index 0. The total
  // of 8 is not a case, as the function requires fewer than all bytes.
  const Case cases[] = {
      {0, 0, 0},  // nothing written: all of the first span
      {2, 0, 2},
      {3, 0, 3},  // first span done: it contributes nothing more
      {4, 2, 1},  // past the empty span: last four bytes of the third
      {7, 2, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.written);
    auto [index, offset] = detail::GatheredWriteResumePoint(spans, k.written);
    EXPECT_EQ(index, k.index);
    EXPECT_EQ(offset, k.offset);
  }
}

TEST(TcpSocket, PeerCloseEndsReadsAndWritesWithoutSignal) {
  Pair pair = Connected(Family::IPV4);
  { TcpSocket gone = std::move(pair.server); }
  std::array<std::uint8_t, 16> buffer{};
  auto read = pair.client.Read(buffer);
  ASSERT_TRUE(read.has_error());
  EXPECT_EQ(read.error().code, ErrorCode::CONNECTION_CLOSED);
  EXPECT_EQ(read.message(), "connection closed");

  // Writing into a closed connection fails (EPIPE or ECONNRESET) instead of
  // raising SIGPIPE and ending the test program.
  std::optional<ErrorT<ErrorCode>> failure;
  const std::vector<std::uint8_t> block(64 * 1024, 1);
  // The first writes may succeed, since the kernel accepts bytes before the peer's reset has come
  // back. The loop goes on until a write fails, bounded at 200 blocks of 64 KiB, or 12.5 MiB.
  for (int i = 0; i < 200 && !failure; ++i) {
    auto w = pair.client.Write(block);
    if (w.has_error()) failure = w.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, ErrorCode::CONNECTION_CLOSED);
}

TEST(TcpSocket, ShutdownOfOwnDirections) {
  Pair pair = Connected(Family::IPV6);
  // Closing only the sending side delivers an end of stream to the server, while the client could
  // still receive.
  ASSERT_TRUE(pair.client.Shutdown(TcpSocket::ShutdownType::SEND).ok());
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(pair.server.Read(buffer).message(), "connection closed");
  auto write = pair.client.Write(Bytes("x"));
  ASSERT_TRUE(write.has_error());
  EXPECT_EQ(write.error().code, ErrorCode::CONNECTION_CLOSED);  // EPIPE
  // The server is still open and has sent nothing, so the end of stream read next can only come
  // from the client's own shutdown.
  ASSERT_TRUE(pair.client.Shutdown(TcpSocket::ShutdownType::RECEIVE).ok());
  EXPECT_EQ(pair.client.Read(buffer).message(), "connection closed");
}

TEST(TcpSocket, ConnectToAClosedPortIsRefused) {
  for (Family family : {Family::IPV4, Family::IPV6}) {
    // A bound socket that does not listen holds the port.
    TcpSocket holder = TcpSocket::Create(family).value();
    ASSERT_TRUE(holder.Bind(Loopback(family)).ok());
    TcpSocket client = TcpSocket::Create(family).value();
    // With nobody listening the kernel answers the handshake with a reset, so the call fails well
    // before its 10 s time-out.
    auto connected = client.Connect(holder.local_address().value(), 10000);
    ASSERT_TRUE(connected.has_error());
    EXPECT_EQ(connected.error().code, ErrorCode::CONNECTION_CLOSED) << connected.message();
    EXPECT_FALSE(IsNonBlocking(client));
  }
}

TEST(TcpSocket, ConnectToAFullBacklogTimesOut) {
  // Loopback only: a listener that never accepts fills its queue, after
  // which the next connection's handshake is not answered.
  TcpSocket listener = Listener(Family::IPV4, 1);
  const Address to = listener.local_address().value();
  std::vector<TcpSocket> clients;
  std::optional<ErrorT<ErrorCode>> timed_out;
  // How many connections a backlog of 1 admits is up to the kernel, so this connects until one
  // attempt fails instead of assuming a number.
  for (int i = 0; i < 16 && !timed_out; ++i) {
    TcpSocket client = TcpSocket::Create(Family::IPV4).value();
    auto connected = client.Connect(to, 200);
    if (connected.has_error()) {
      timed_out = connected.error();
      EXPECT_FALSE(IsNonBlocking(client));
      EXPECT_FALSE(detail::IsWaitInterruptible(client));
    }
    clients.push_back(std::move(client));
  }
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->code, ErrorCode::TIMED_OUT);
  EXPECT_EQ(timed_out->message, "connection timed out");
}

// A shutdown that comes before the connect's wait begins (its thread was
// late) ends the wait at once; it used to be lost, and the connect waited
// out its whole time-out.
TEST(TcpSocket, ShutdownBeforeTheConnectEndsItsWaitAtOnce) {
  TcpSocket listener = Listener(Family::IPV4, 1);
  const Address to = listener.local_address().value();
  std::vector<TcpSocket> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    TcpSocket filler = TcpSocket::Create(Family::IPV4).value();
    full = filler.Connect(to, 200).has_error();
    fillers.push_back(std::move(filler));
  }
  // The queue must be full: with room left the connect could complete by itself, and the shutdown
  // would not be what ended it.
  ASSERT_TRUE(full) << "the listener's queue never filled";
  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  (void)client.Shutdown(TcpSocket::ShutdownType::BOTH);  // not connected: the system refuses
  // The time-out is long on purpose: a lost shutdown would show as a minute's wait and TIMED_OUT
  // instead of SHUT_DOWN.
  auto connected = client.Connect(to, 60000);
  ASSERT_TRUE(connected.has_error());
  EXPECT_EQ(connected.error().code, ErrorCode::SHUT_DOWN) << connected.message();
  EXPECT_FALSE(IsNonBlocking(client));
}

TEST(TcpSocket, NonBlockingConnectReturnsWithTheConnectionInProgress) {
  TcpSocket listener = Listener(Family::IPV4);
  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  ASSERT_TRUE(client.SetMode(SocketMode::NON_BLOCKING).ok());
  // The time-out plays no part on a non-blocking socket. Success here means that the handshake was
  // started, not that it is finished.
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 0).ok());
  EXPECT_TRUE(IsNonBlocking(client));
  Selector entry;
  entry.tcp_socket = &client;
  entry.wanted = Selector::kWritable;
  auto n = Select(&entry, 1, 10000);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(entry.ready & Selector::kWritable, Selector::kWritable);
  // Writable only says that the attempt is over, as a refused connection becomes writable too; the
  // pending error tells the two apart. It must therefore be read after Select and not before.
  EXPECT_TRUE(client.check_socket_error().ok());
  EXPECT_TRUE(listener.Accept(10000).ok());
}

TEST(TcpSocket, Options) {
  Pair pair = Connected(Family::IPV4);
  const TcpSocket& s = pair.client;
  EXPECT_TRUE(s.SetTcpNodelay(true).ok());
  EXPECT_EQ(GetTcpOption(s, TCP_NODELAY), 1);
  EXPECT_TRUE(s.SetReusePort(true).ok());
  // The largest value does not fit the int that the system call takes, yet it must be accepted and
  // not turn into a failure.
  EXPECT_TRUE(s.SetSendBufferSize(0xFFFFFFFFu).ok());
  EXPECT_TRUE(s.SetRecvBufferSize(64 * 1024).ok());
  EXPECT_TRUE(s.SetKeepalive(false).ok());

  // Milliseconds round up to whole seconds; the timings are set whether
  // keep-alive is switched on or off.
  struct Case {
    bool enable;
    std::uint32_t idle_ms, interval_ms, count;
    int idle_s, interval_s;
  };
  // 1500 ms becomes 2 s and 1 ms becomes 1 s; 3000 ms stays at exactly 3 s, while 2001 ms becomes
  // 3 s. The second case has keep-alive off and must still change the timings set by the first.
  const Case cases[] = {{true, 1500, 1, 5, 2, 1}, {false, 3000, 2001, 4, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle_ms);
    ASSERT_TRUE(s.SetKeepalive(c.enable, c.idle_ms, c.interval_ms, c.count).ok());
    int keepalive = -1;
    socklen_t length = sizeof(keepalive);
    ::getsockopt(DescriptorOf(s), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length);
    EXPECT_EQ(keepalive, c.enable ? 1 : 0);
    EXPECT_EQ(GetTcpOption(s, TCP_KEEPIDLE), c.idle_s);
    EXPECT_EQ(GetTcpOption(s, TCP_KEEPINTVL), c.interval_s);
    EXPECT_EQ(GetTcpOption(s, TCP_KEEPCNT), static_cast<int>(c.count));
  }
  // An idle time of 0 s is the system's to refuse.
  auto zero = s.SetKeepalive(true, 0, 1000, 5);
  ASSERT_TRUE(zero.has_error());
  EXPECT_EQ(zero.error().code, ErrorCode::INVALID_STATE);
}

TEST(TcpSocket, MovesTransferOwnership) {
  ExpectMovesTransferOwnership(Listener(Family::IPV4), Listener(Family::IPV6));
}

}  // namespace
}  // namespace quendalith::shunt::netcore
