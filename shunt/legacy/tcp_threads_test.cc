#include "shunt/legacy/tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "shunt/legacy/testing/legacy.h"

namespace quendalith::shunt::transport {
namespace {

using shunt::testing::Bytes;
using shunt::testing::MakeTcpPair;
using shunt::testing::QuietLogger;

// A plain loopback listener, to see and forge the bytes on the wire.
struct RawListener {
  RawListener() : socket(netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value()) {
    EXPECT_TRUE(socket.Bind(netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, 0)).ok());
    EXPECT_TRUE(socket.Listen(8).ok());
  }
  netcore::Address address() const { return socket.local_address().value(); }
  netcore::TcpSocket socket;
};

Bytes ReadExactly(const netcore::TcpSocket& socket, std::size_t count) {
  Bytes out(count);
  std::size_t at = 0;
  while (at < count) {
    auto read = socket.Read(std::span<std::uint8_t>(out.data() + at, count - at));
    if (!read.ok()) break;
    at += read.value();
  }
  out.resize(at);
  return out;
}

std::unique_ptr<Tcp> Client(TcpParameters parameters = {}) {
  return std::make_unique<Tcp>(parameters, ThreadAffinityParameters{}, 8388608, QuietLogger(),
                               InsertFunction());
}

TEST(TcpTransport, FramesWithLeb128PrefixOnTheWire) {
  RawListener listener;
  auto client = Client();
  auto accepted = std::async(std::launch::async, [&] { return listener.socket.Accept(10000); });
  ASSERT_TRUE(client->Connect(listener.address(), 10000).ok());
  auto peer = accepted.get();
  ASSERT_TRUE(peer.ok());
  const Bytes m127(127, 0xAB), m128(128, 0xCD);
  ASSERT_TRUE(client->Send(m127.data(), m127.size(), 0).ok());
  ASSERT_TRUE(client->Send(m128.data(), m128.size(), 0).ok());
  ASSERT_TRUE(client->Send(nullptr, 0, 0).ok());
  Bytes expected{0x7F};
  expected.insert(expected.end(), m127.begin(), m127.end());
  expected.insert(expected.end(), {0x80, 0x01});
  expected.insert(expected.end(), m128.begin(), m128.end());
  expected.push_back(0x00);
  EXPECT_EQ(ReadExactly(peer.value(), expected.size()), expected);
  // The peer's frames come back whole, the empty one as an empty payload.
  const Bytes back{0x03, 'a', 'b', 'c', 0x00};
  ASSERT_TRUE(netcore::BlockingWriteAll(peer.value(), back).ok());
  auto first = client->Recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(shunt::testing::ToBytes(first.value().payload), Bytes({'a', 'b', 'c'}));
  auto empty = client->Recv();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().payload.empty());
}

TEST(TcpTransport, RefusesOverlongPrefixesInsteadOfDesynchronising) {
  for (const Bytes& prefix : {Bytes{0x80, 0x80, 0x80, 0x80, 0x80}, Bytes{0x80, 0x80, 0x80, 0x80, 0x10}}) {
    RawListener listener;
    auto client = Client();
    auto accepted = std::async(std::launch::async, [&] { return listener.socket.Accept(10000); });
    ASSERT_TRUE(client->Connect(listener.address(), 10000).ok());
    auto peer = accepted.get();
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(netcore::BlockingWriteAll(peer.value(), prefix).ok());
    for (int i = 0; i < 2; ++i) {  // and again on the next call
      auto received = client->Recv();
      ASSERT_FALSE(received.ok());
      EXPECT_EQ(received.error().code, ErrorCode::PAYLOAD);
      EXPECT_EQ(received.message(), "TCP stream 0 received too-large length prefix");
    }
  }
}

TEST(TcpTransport, MaximumMessageSizeIsInclusive) {
  auto pair = MakeTcpPair();
  const Bytes largest(8388608, 0x11), too_large(8388609, 0x22);
  auto sent = std::async(std::launch::async, [&] {
    return pair.client->Send(largest.data(), largest.size(), 0).ok() &&
           pair.client->Send(too_large.data(), too_large.size(), 0).ok();
  });
  auto received = pair.server->Recv();
  ASSERT_TRUE(received.ok()) << received.message();
  EXPECT_EQ(received.value().payload.size(), largest.size());
  auto refused = pair.server->Recv();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(refused.message(),
            "TCP stream 0 received a message of size 8388609B which exceeds the maximum message "
            "size of 8388608B");
  // The sender may still be blocked writing the refused message: its own
  // shutdown wakes it.
  pair.client->Shutdown(ShutdownType::kBoth);
  (void)sent.get();
}

TEST(TcpTransport, StreamsMapOntoSocketsModuloTheLevel) {
  TcpParameters parameters;
  parameters.multiplex_level = 3;
  auto pair = MakeTcpPair(parameters);
  EXPECT_EQ(pair.client->StreamCount(), 3u);
  // Each message names its own stream; what arrives tells the socket.
  for (std::uint64_t stream = 0; stream < 9; ++stream) {
    const std::uint8_t byte = static_cast<std::uint8_t>(stream);
    ASSERT_TRUE(pair.client->Send(&byte, 1, stream).ok());
  }
  std::map<std::uint64_t, std::set<std::uint64_t>> sockets_by_class;
  std::map<std::uint64_t, std::vector<std::uint8_t>> order_by_socket;
  for (int i = 0; i < 9; ++i) {
    auto received = pair.server->Recv();
    ASSERT_TRUE(received.ok());
    const std::uint8_t sent_stream = received.value().payload.at(0);
    sockets_by_class[sent_stream % 3].insert(received.value().stream);
    order_by_socket[received.value().stream].push_back(sent_stream);
  }
  std::set<std::uint64_t> distinct;
  for (const auto& [klass, sockets] : sockets_by_class) {
    EXPECT_EQ(sockets.size(), 1u) << "streams " << klass << " mod 3 took several sockets";
    distinct.insert(*sockets.begin());
  }
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& [socket, order] : order_by_socket) {
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "socket " << socket;
  }
}

// Runs (BeginRun, Sends, Flush) arrive whole and in order on each socket,
// also when a socket takes only part of a run at once and the writer thread
// writes the rest, and with large messages written in place among them.
TEST(TcpTransport, RunsEndedByFlushArriveInOrder) {
  TcpParameters parameters;
  parameters.multiplex_level = 2;
  parameters.send_buffer_size = 16384;
  parameters.receive_buffer_size = 16384;
  auto pair = MakeTcpPair(parameters);
  constexpr int kRuns = 30;
  constexpr int kPerRun = 200;
  const std::size_t large = TcpBatchWriter::kDirectWrite + 5;
  // Sizes and contents follow from the index, so the reader can check them.
  const auto size_of = [&](int index) {
    return index % 97 == 50 ? large : static_cast<std::size_t>(2 + (index * 37) % 700);
  };
  // A failure on either side ends the other's blocking call (no hang).
  auto reading = std::async(std::launch::async, [&]() -> ::testing::AssertionResult {
    // The accepting side numbers its sockets in the order the connects
    // completed, which need not be the client's: a socket's first message
    // tells which client socket it is (index 0 or 1).
    std::map<std::uint64_t, int> next_by_socket;
    for (int received = 0; received < kRuns * kPerRun; ++received) {
      auto message = pair.server->Recv();
      if (!message.ok()) return ::testing::AssertionFailure() << message.message();
      const auto& payload = message.value().payload;
      if (!next_by_socket.contains(message.value().stream)) {
        const int first = payload.empty() ? -1 : payload.front();
        const bool taken = !next_by_socket.empty() && next_by_socket.begin()->second % 2 == first;
        if (first < 0 || first > 1 || taken) {
          pair.client->Shutdown(ShutdownType::kBoth);
          return ::testing::AssertionFailure() << "socket " << message.value().stream << " began with "
                                               << first;
        }
        next_by_socket[message.value().stream] = first;
      }
      int& next = next_by_socket[message.value().stream];
      if (payload.size() != size_of(next) || payload.front() != static_cast<std::uint8_t>(next) ||
          payload.back() != static_cast<std::uint8_t>(next >> 8)) {
        pair.client->Shutdown(ShutdownType::kBoth);
        return ::testing::AssertionFailure()
               << "socket " << message.value().stream << " expected " << next << " (" << size_of(next)
               << " bytes), got " << payload.size() << " bytes starting " << int(payload.front())
               << " ending " << int(payload.back());
      }
      next += 2;
    }
    return ::testing::AssertionSuccess();
  });
  const auto send_runs = [&]() -> ::testing::AssertionResult {
    for (int run = 0; run < kRuns; ++run) {
      pair.client->BeginRun();
      for (int i = 0; i < kPerRun; ++i) {
        const int index = run * kPerRun + i;
        std::vector<std::uint8_t> message(size_of(index), 0xEE);
        message.front() = static_cast<std::uint8_t>(index);
        message.back() = static_cast<std::uint8_t>(index >> 8);
        auto sent = pair.client->Send(message.data(), message.size(), static_cast<std::uint64_t>(index));
        if (!sent.ok()) return ::testing::AssertionFailure() << "send " << index << ": " << sent.message();
      }
      if (auto flushed = pair.client->Flush(); !flushed.ok()) {
        return ::testing::AssertionFailure() << "flush " << run << ": " << flushed.message();
      }
    }
    return ::testing::AssertionSuccess();
  };
  const ::testing::AssertionResult sent = send_runs();
  if (!sent) pair.server->Shutdown(ShutdownType::kBoth);
  EXPECT_TRUE(sent);
  if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {  // hang guard
    pair.server->Shutdown(ShutdownType::kBoth);
    FAIL() << "the reader did not get every message";
  }
  EXPECT_TRUE(reading.get());
  // After the end of the sending side a Flush has nothing to write.
  pair.client->Shutdown(ShutdownType::kSend);
  EXPECT_TRUE(pair.client->Flush().ok());
}

TEST(TcpTransport, CallingOrderErrors) {
  TcpParameters zero;
  zero.multiplex_level = 0;
  auto bad = Client(zero);
  auto refused = bad->Connect(netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, 9), 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "invalid multiplex level");
  const std::uint8_t byte = 1;
  EXPECT_EQ(bad->Send(&byte, 1, 0).message(), "transport not connected");
  EXPECT_EQ(bad->Recv().message(), "transport not connected");
  auto pair = MakeTcpPair();
  RawListener listener;
  EXPECT_EQ(pair.client->Connect(listener.address(), 100).message(), "transport already in use");
  EXPECT_EQ(pair.server->Accept(100).message(), "transport already in use");
  auto idle = Client();
  EXPECT_EQ(idle->Accept(100).message(), "transport not listening");
}

// Connect with allocation N refused, for every N a connect of two streams
// uses, and with every allocation refused: it fails with a text or
// std::bad_alloc, or connects whole (its messages go out); a shutdown and
// the destructor afterwards never reach the sockets a failed connect freed.
TEST(TcpTransport, ConnectOutOfMemoryFailsOrConnectsWhole) {
  TcpParameters parameters;
  parameters.multiplex_level = 2;
  bool refused = true;
  for (std::int64_t n = 0; refused; ++n) {
    ASSERT_LT(n, 2000) << "a connect uses a bounded number of allocations";
    SCOPED_TRACE(n);
    RawListener listener;
    auto client = Client(parameters);
    std::optional<TransportResult> connected;
    {
      testing_support::CountingAllocator counting;
      counting.FailEveryOrNumber(n);
      try {
        connected.emplace(client->Connect(listener.address(), 10000));
      } catch (const std::bad_alloc&) {
      }
      if (connected && !connected->ok()) {
        EXPECT_NE(connected->message(), "");
      }
      if (connected && connected->ok()) {
        // Connected whole: its writer takes a message.
        const std::uint8_t byte = 1;
        auto sent = client->Send(&byte, 1, 0);
        EXPECT_TRUE(sent.ok()) << sent.message();
      }
      // A connect that ran out shuts down as a connected one would.
      client->Shutdown(ShutdownType::kBoth);
      refused = n == 0 || counting.failures() > 0;
    }
    if (n == 0) {
      EXPECT_TRUE(!connected || !connected->ok());
    }
  }
  // With nothing refused the streams connect and carry a message.
  RawListener listener;
  auto client = Client(parameters);
  ASSERT_TRUE(client->Connect(listener.address(), 10000).ok());
  const std::uint8_t byte = 1;
  EXPECT_TRUE(client->Send(&byte, 1, 0).ok());
}

TEST(TcpTransport, ReceiveShutdownStopsDeliveryButNotSending) {
  auto pair = MakeTcpPair();
  const std::uint8_t byte = 5;
  ASSERT_TRUE(pair.server->Send(&byte, 1, 0).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair.client->Shutdown(ShutdownType::kReceive);
  auto received = pair.client->Recv();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(received.message(), "transport was shut down locally");
  ASSERT_TRUE(pair.client->Send(&byte, 1, 0).ok());
  auto at_server = pair.server->Recv();
  ASSERT_TRUE(at_server.ok());
  pair.client->Shutdown(ShutdownType::kSend);
  EXPECT_EQ(pair.client->Send(&byte, 1, 0).message(), "transport was shut down locally");
}

TEST(TcpTransport, ShutdownWakesABlockedRecvAndIsFinal) {
  auto pair = MakeTcpPair();
  auto blocked = std::async(std::launch::async, [&] { return pair.client->Recv(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.client->Shutdown(ShutdownType::kBoth);
  auto woken = blocked.get();
  ASSERT_FALSE(woken.ok());
  EXPECT_EQ(woken.error().code, ErrorCode::LOCAL_SHUTDOWN);
  auto fresh = Client();
  fresh->Shutdown(ShutdownType::kBoth);
  RawListener listener;
  auto again = fresh->Connect(listener.address(), 1000);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(again.message(), "Tcp::Connect was interrupted by local Tcp::Shutdown");
}

TEST(TcpTransport, PeerCloseDeliversBufferedMessagesFirst) {
  auto pair = MakeTcpPair();
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(pair.server->Send(&i, 1, 0).ok());
  pair.server.reset();  // closes its socket
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto received = pair.client->Recv();
    ASSERT_TRUE(received.ok()) << received.message();
    EXPECT_EQ(received.value().payload.at(0), i);
  }
  auto closed = pair.client->Recv();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(closed.message(), "transport remote peer closed the connection");
}

// A reset can wake a waiting read as an error before the socket reads as
// closed; either way the peer has gone, as after its orderly close. Reset
// while the reader waits, many times, to meet that window.
TEST(TcpTransport, PeerResetOnEverySocketEndsLikeItsClose) {
  TcpParameters parameters;
  parameters.multiplex_level = 2;
  for (int round = 0; round < 200; ++round) {
    RawListener listener;
    auto client = Client(parameters);
    auto accepted = std::async(std::launch::async, [&] {
      std::vector<netcore::TcpSocket> peers;
      for (int i = 0; i < 2; ++i) {
        auto peer = listener.socket.Accept(10000);
        if (!peer.ok()) break;
        peers.push_back(std::move(peer.value()));
      }
      return peers;
    });
    ASSERT_TRUE(client->Connect(listener.address(), 10000).ok());
    auto peers = accepted.get();
    ASSERT_EQ(peers.size(), 2u);
    auto received = std::async(std::launch::async, [&] { return client->Recv(); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 50 * (round % 20)));
    for (auto& peer : peers) {
      const linger hard{1, 0};  // close sends a reset
      ASSERT_EQ(::setsockopt(netcore::detail::GetImpl(peer)->descriptor, SOL_SOCKET, SO_LINGER,
                             &hard, sizeof(hard)),
                0);
    }
    peers.clear();
    auto ended = received.get();
    ASSERT_FALSE(ended.ok()) << "round " << round;
    EXPECT_EQ(ended.error().code, ErrorCode::REMOTE_SHUTDOWN) << "round " << round;
    ASSERT_EQ(ended.message(), "transport remote peer closed the connection") << "round " << round;
  }
}

// Regression: a write that failed while memory was refused ended the
// process (the writer thread built its failure text with memory it could
// not get, and the bad_alloc left the thread). The connection fails, as
// out of memory, and the transport is destroyed once memory is back.
TEST(TcpTransport, WriteFailureWithoutMemoryFailsTheConnectionNotTheProcess) {
  RawListener listener;
  auto client = Client();
  auto accepted = std::async(std::launch::async, [&] { return listener.socket.Accept(10000); });
  ASSERT_TRUE(client->Connect(listener.address(), 10000).ok());
  {
    auto peer = accepted.get();
    ASSERT_TRUE(peer.ok());
    const linger hard{1, 0};  // close sends a reset: the next writes fail
    ASSERT_EQ(::setsockopt(netcore::detail::GetImpl(peer.value())->descriptor, SOL_SOCKET,
                           SO_LINGER, &hard, sizeof(hard)),
              0);
  }
  TransportResult sent;
  {
    testing_support::CountingAllocator counting;
    counting.FailEveryOrNumber(0);
    const std::uint8_t message[8] = {};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((sent = client->Send(message, sizeof message, 0)).ok() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_FALSE(sent.ok()) << "the writes to a reset socket never failed";
  EXPECT_EQ(sent.error().code, ErrorCode::PAYLOAD);  // status 2, as elsewhere
  EXPECT_EQ(sent.message(), "out of memory");
}

TEST(TcpTransport, ManyMessagesBothWaysConcurrently) {
  TcpParameters parameters;
  parameters.multiplex_level = 2;
  auto pair = MakeTcpPair(parameters);
  constexpr int kCount = 2000;
  auto pump = [](Tcp& from, Tcp& to) {
    std::thread sender([&] {
      for (int i = 0; i < kCount; ++i) {
        Bytes message(static_cast<std::size_t>(i % 300), static_cast<std::uint8_t>(i));
        EXPECT_TRUE(from.Send(message.data(), message.size(), static_cast<std::uint64_t>(i)).ok());
      }
    });
    int received = 0;
    for (; received < kCount; ++received) {
      auto message = to.Recv();
      if (!message.ok()) break;
    }
    sender.join();
    return received;
  };
  auto up = std::async(std::launch::async, [&] { return pump(*pair.client, *pair.server); });
  EXPECT_EQ(pump(*pair.server, *pair.client), kCount);
  EXPECT_EQ(up.get(), kCount);
}

}  // namespace
}  // namespace quendalith::shunt::transport
