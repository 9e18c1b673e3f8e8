/*
 * Tests TcpSocket calls that block in one thread while another shuts the socket down, connects to
 * it, sends stray datagrams or raises signals. Before interfering with an Accept or Connect, a
 * test polls with AwaitWaiting until the wake-up socket is installed; reads and writes install
 * none, so those tests use a short sleep, a flag or repeated signals. Worker threads leave their
 * results in variables of the test, which the main thread looks at only after join, so these need
 * no lock. The 60 s time-outs are long enough that a wait ending early was ended by the other
 * thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "foundations/testing/socket.h"
#include "foundations/tcp_socket.h"

namespace quendalith::shunt::netcore {
namespace {

using namespace testing_support;
using Family = Address::Family;
using Span = std::span<const std::uint8_t>;

// Waits (bounded) until `socket` has a waiting Accept/Connect whose wake-up
// is installed, so that what the test does next is sure to meet it.
bool AwaitWaiting(const TcpSocket& socket) {
  // Sleeps 1 ms between up to 10000 looks, so it gives up after roughly 10 s or a little more and
  // returns false for the caller to assert on.
  for (int i = 0; i < 10000; ++i) {
    if (detail::IsWaitInterruptible(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A client address whose handshake will not be answered: the listener's
// queue is full. Keeps the listener and the queued clients alive.
struct FullBacklog {
  TcpSocket listener;
  std::vector<TcpSocket> queued;
  Address address;
};

std::optional<FullBacklog> MakeFullBacklog(Family family) {
  // The listener is moved into the result and never accepts, so connections that get through stay
  // in its queue and use it up.
  FullBacklog full{Listener(family, 1), {}, {}};
  full.address = full.listener.local_address().value();
  for (int i = 0; i < 16; ++i) {
    TcpSocket client = TcpSocket::Create(family).value();
    auto connected = client.Connect(full.address, 200);
    // The first connect that fails within 200 ms is taken as the sign of a full queue. That client
    // is not kept and closes here; the queued ones move out with the result. If all 16 connect,
    // the caller gets nullopt.
    if (connected.has_error()) return full;
    full.queued.push_back(std::move(client));
  }
  return std::nullopt;
}

TEST(TcpSocketThreads, ShutdownInterruptsAWaitingAccept) {
  for (Family family : {Family::IPV4, Family::IPV6}) {
    SCOPED_TRACE(static_cast<int>(family));
    TcpSocket listener = Listener(family);
    std::optional<Result<TcpSocket, ErrorCode>> accepted;
    std::thread waiter([&] { accepted.emplace(listener.Accept(60000)); });
    // Without this the Shutdown could run before the Accept, and the test would cover only the
    // remembered request and not the wake-up of a running wait.
    ASSERT_TRUE(AwaitWaiting(listener));
    (void)listener.Shutdown(TcpSocket::ShutdownType::BOTH);
    waiter.join();
    ASSERT_TRUE(accepted->has_error());
    // Shutting a listener also makes its own accept fail. The code and message show that the
    // shutdown is reported ahead of that failure.
    EXPECT_EQ(accepted->error().code, ErrorCode::SHUT_DOWN);
    EXPECT_EQ(accepted->message(), "shutdown called during accept");
    EXPECT_FALSE(IsNonBlocking(listener));
    EXPECT_FALSE(detail::IsWaitInterruptible(listener));
  }
}

TEST(TcpSocketThreads, ShutdownInterruptsAWaitingConnect) {
  for (Family family : {Family::IPV4, Family::IPV6}) {
    SCOPED_TRACE(static_cast<int>(family));
    // The unanswered handshake keeps the Connect waiting, so within its time-out only the Shutdown
    // below can end it.
    auto full = MakeFullBacklog(family);
    ASSERT_TRUE(full.has_value()) << "the backlog never filled";
    TcpSocket client = TcpSocket::Create(family).value();
    std::optional<Result<result_detail::PlaceholderT, ErrorCode>> connected;
    std::thread waiter([&] { connected.emplace(client.Connect(full->address, 60000)); });
    ASSERT_TRUE(AwaitWaiting(client));
    (void)client.Shutdown(TcpSocket::ShutdownType::BOTH);
    waiter.join();
    ASSERT_TRUE(connected->has_error());
    EXPECT_EQ(connected->error().code, ErrorCode::SHUT_DOWN) << connected->message();
    EXPECT_EQ(connected->message(), "shutdown called during connect");
    EXPECT_FALSE(IsNonBlocking(client));
  }
}

TEST(TcpSocketThreads, OtherSendersCannotEndAWait) {
  // The wake-up socket listens on loopback only and only to itself: a
  // datagram from anyone else must leave the Accept waiting.
  TcpSocket listener = Listener(Family::IPV4);
  std::optional<Result<TcpSocket, ErrorCode>> accepted;
  std::thread waiter([&] { accepted.emplace(listener.Accept(60000)); });
  ASSERT_TRUE(AwaitWaiting(listener));
  Address wake;
  {
    detail::TcpSocketImpl* impl = detail::GetImpl(listener);
    // The waiting thread removes the wake-up socket under this mutex, so the pointer may be used
    // only while it is held. The address is copied out and the lock released before anything is
    // sent.
    std::lock_guard<std::mutex> lock(impl->mutex);
    ASSERT_NE(impl->shutdown_socket, nullptr);
    wake = impl->shutdown_socket->local_address().value();
  }
  EXPECT_EQ(wake.address_string(), "127.0.0.1");
  UdpSocket intruder = BoundUdp(Loopback(Family::IPV4));
  // Tries a datagram with content and an empty one, as either would make an unconnected socket
  // readable. The wake-up socket is connected to itself, so the kernel drops datagrams from
  // another source address.
  ASSERT_TRUE(intruder.Send(wake, Bytes("wake up")).ok());
  ASSERT_TRUE(intruder.Send(wake, Bytes("")).ok());

  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  // A real connection now ends the wait. Had a datagram ended it, the Accept would have returned
  // an error instead of a socket.
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 10000).ok());
  waiter.join();
  ASSERT_TRUE(accepted->ok()) << accepted->message();
}

TEST(TcpSocketThreads, SecondConcurrentAcceptFailsAndTheModeSurvives) {
  TcpSocket listener = Listener(Family::IPV4);
  std::optional<Result<TcpSocket, ErrorCode>> first;
  std::thread waiter([&] { first.emplace(listener.Accept(60000)); });
  ASSERT_TRUE(AwaitWaiting(listener));

  // Even a time-out of 0 is refused, because the first call has switched the listener to
  // non-blocking. A second call that took this for the socket's own mode would go on to keep it
  // that way.
  for (std::uint64_t timeout : {0u, 1000u}) {
    auto second = listener.Accept(timeout);
    ASSERT_TRUE(second.has_error());
    EXPECT_EQ(second.error().code, ErrorCode::INVALID_STATE);
    EXPECT_EQ(second.message(), "concurrent Accept/Connect calls");
  }
  // The refused calls must not have disturbed the first wait, which still has to pick up this
  // connection.
  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 10000).ok());
  waiter.join();
  ASSERT_TRUE(first->ok()) << first->message();
  // The borrowed non-blocking mode was not mistaken for the socket's own.
  EXPECT_FALSE(IsNonBlocking(listener));
}

TEST(TcpSocketThreads, ShutdownEndsABlockingRead) {
  TcpSocket listener = Listener(Family::IPV4);
  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 10000).ok());
  TcpSocket server = listener.Accept(10000).value();
  std::optional<Result<std::size_t, ErrorCode>> read;
  std::thread reader([&] {
    std::array<std::uint8_t, 16> buffer{};
    read.emplace(client.Read(buffer));
  });
  // Gives the reader time to block. If it is late, its Read still finds the receiving side shut
  // and fails with the same code, so the sleep affects what is covered but not the outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(client.Shutdown(TcpSocket::ShutdownType::BOTH).ok());
  reader.join();
  ASSERT_TRUE(read->has_error());
  EXPECT_EQ(read->error().code, ErrorCode::CONNECTION_CLOSED);
}

TEST(TcpSocketThreads, BlockingWriteAllDeliversEveryByteInOrder) {
  TcpSocket listener = Listener(Family::IPV6);
  TcpSocket client = TcpSocket::Create(Family::IPV6).value();
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 10000).ok());
  TcpSocket server = listener.Accept(10000).value();
  // Small buffers on both ends make the kernel take the data in pieces, so BlockingWriteAll has to
  // resume, often in the middle of a span.
  ASSERT_TRUE(client.SetSendBufferSize(16 * 1024).ok());
  ASSERT_TRUE(server.SetRecvBufferSize(16 * 1024).ok());

  std::vector<std::uint8_t> data(2 * 1024 * 1024);
  // i * 31 alone repeats after 256 bytes; the second term adds 1 for each 2048, so bytes 0 and
  // 2048 differ (0 and 1). A block that is lost, repeated or misplaced therefore shows in the
  // comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
  // Spans of mixed sizes, empty ones among them, within the system's limit
  // of 1024 per gathered write; far more bytes than the buffers hold.
  const std::size_t sizes[] = {1, 0, 4096, 70000, 3, 0, 65536};
  std::vector<Span> spans;
  std::size_t at = 0;
  for (std::size_t i = 0; spans.size() < 1000 && at < data.size(); ++i) {
    // Cuts the last span to what is left. One round of sizes covers 139636 bytes, so 15 rounds
    // cover 2094540 and the 16th ends with a span of 2611 instead of 4096: 108 spans, far below
    // the bound of 1000.
    const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
    spans.push_back(Span(data).subspan(at, n));
    at += n;
  }
  std::vector<std::uint8_t> got;
  // Has to run alongside the write: with nobody reading, the buffers fill and BlockingWriteAll
  // does not return. It stops by count, since the client stays open and no end of stream comes.
  std::thread reader([&] {
    std::array<std::uint8_t, 8192> buffer{};
    while (got.size() < data.size()) {
      auto n = server.Read(buffer);
      if (!n.ok()) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
    }
  });
  auto written = BlockingWriteAll(client, std::span<const Span>(spans));
  ASSERT_TRUE(written.ok()) << written.message();
  // Sends what the spans did not cover. With these sizes they cover everything, so `at` equals the
  // data size and this is an empty write.
  ASSERT_TRUE(BlockingWriteAll(client, Span(data).subspan(at)).ok());
  reader.join();
  EXPECT_TRUE(got == data);
}

// Not reset between tests, so each one compares with a count taken before its own signals.
std::atomic<int> signals_handled{0};

// Only bumps an atomic, since a signal handler may interrupt the thread anywhere and must not lock
// or allocate.
void CountSignal(int) { signals_handled.fetch_add(1); }

// Sends SIGUSR1, handled without SA_RESTART, to `target` a number of times
// while it blocks in a socket call; the handler stays installed for the
// life of the object.
class Interrupter {
 public:
  Interrupter() {
    // The zeroed flags leave SA_RESTART out, so an interrupted call returns EINTR instead of being
    // resumed by the kernel. Going on is then up to the socket code, which is what the tests
    // check.
    struct sigaction action {};
    action.sa_handler = &CountSignal;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
  }
  // The default action of SIGUSR1 ends the process, so no signal may be sent once this has run.
  ~Interrupter() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  // Spreads 20 signals over about 100 ms, so that some arrive while the target is blocked and not
  // just on its way there. The thread must not be joined yet, as its handle would no longer be
  // valid.
  void Interrupt(std::thread& target) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(::pthread_kill(target.native_handle(), SIGUSR1), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  struct sigaction previous_ {};
};

TEST(TcpSocketThreads, SignalsDoNotFailABlockingRead) {
  TcpSocket listener = Listener(Family::IPV4);
  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 10000).ok());
  TcpSocket server = listener.Accept(10000).value();
  Interrupter interrupter;
  const int handled_before = signals_handled.load();
  std::atomic<bool> reading{false};
  std::optional<Result<std::size_t, ErrorCode>> read;
  std::array<std::uint8_t, 16> buffer{};
  std::thread reader([&] {
    reading.store(true);
    read.emplace(client.Read(buffer));
  });
  while (!reading.load()) std::this_thread::yield();
  interrupter.Interrupt(reader);
  // Sent only after the last signal, so the Read has nothing to return while the signals arrive.
  ASSERT_TRUE(server.Write(Bytes("late")).ok());
  reader.join();
  // Makes sure that the handler really ran; without it the test would also pass if no signal had
  // been delivered.
  EXPECT_GT(signals_handled.load(), handled_before);
  ASSERT_TRUE(read->ok()) << read->message();
  EXPECT_EQ(Text(std::span(buffer).first(read->value())), "late");
}

TEST(TcpSocketThreads, SignalsDoNotFailABlockingWriteAll) {
  TcpSocket listener = Listener(Family::IPV4);
  TcpSocket client = TcpSocket::Create(Family::IPV4).value();
  ASSERT_TRUE(client.Connect(listener.local_address().value(), 10000).ok());
  TcpSocket server = listener.Accept(10000).value();
  ASSERT_TRUE(client.SetSendBufferSize(16 * 1024).ok());
  ASSERT_TRUE(server.SetRecvBufferSize(16 * 1024).ok());
  Interrupter interrupter;
  const int handled_before = signals_handled.load();

  // Far more than the buffers hold: the writes block until the reader
  // starts, and the signals land in them.
  std::vector<std::uint8_t> data(1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  const std::size_t half = data.size() / 2;
  // Two halves of the same data, so a resumed gathered write also has to cross from one span into
  // the next.
  const Span spans[] = {Span(data).first(half), Span(data).subspan(half)};
  std::optional<Result<result_detail::PlaceholderT, ErrorCode>> single;
  std::optional<Result<result_detail::PlaceholderT, ErrorCode>> gathered;
  std::thread writer([&] {
    single.emplace(BlockingWriteAll(client, Span(data)));
    gathered.emplace(BlockingWriteAll(client, std::span<const Span>(spans)));
    // Ends the reader below however the writes went.
    (void)client.Shutdown(TcpSocket::ShutdownType::SEND);
  });
  // Nothing is read yet, so the writer sits on full buffers while the signals arrive.
  interrupter.Interrupt(writer);

  std::vector<std::uint8_t> got;
  std::array<std::uint8_t, 8192> buffer{};
  // Reads until the end of stream, which follows the bytes still queued when the writer shuts its
  // sending side. Draining has to come before the join, since the writer cannot finish until there
  // is room.
  for (;;) {
    auto n = server.Read(buffer);
    if (!n.ok()) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }
  writer.join();
  EXPECT_GT(signals_handled.load(), handled_before);
  ASSERT_TRUE(single->ok()) << single->message();
  ASSERT_TRUE(gathered->ok()) << gathered->message();
  // The data went out twice, once as a single span and once gathered, so the stream must hold two
  // copies back to back.
  std::vector<std::uint8_t> expected = data;
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace quendalith::shunt::netcore
