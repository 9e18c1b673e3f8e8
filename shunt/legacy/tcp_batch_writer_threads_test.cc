#include "shunt/legacy/tcp_batch_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "shunt/legacy/tcp.h"
#include "shunt/legacy/testing/legacy.h"

namespace quendalith::shunt::transport {
namespace {

using shunt::testing::Bytes;
using shunt::testing::MakeTcpPair;
using shunt::testing::QuietLogger;
using Span = std::span<const std::uint8_t>;

// A connected pair of plain sockets over 127.0.0.1.
struct SocketPair {
  SocketPair() {
    auto listener = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
    EXPECT_TRUE(listener.Bind(netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, 0)).ok());
    EXPECT_TRUE(listener.Listen(1).ok());
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(10000); });
    sockets.push_back(netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value());
    EXPECT_TRUE(sockets[0].Connect(listener.local_address().value(), 10000).ok());
    auto peer_socket = accepted.get();
    EXPECT_TRUE(peer_socket.ok());
    peer.emplace(std::move(peer_socket.value()));
  }
  Bytes ReadExactly(std::size_t count) {
    Bytes out(count);
    std::size_t at = 0;
    while (at < count) {
      auto read = peer->Read(std::span<std::uint8_t>(out.data() + at, count - at));
      if (!read.ok()) break;
      at += read.value();
    }
    out.resize(at);
    return out;
  }
  std::vector<netcore::TcpSocket> sockets;  // the writer's side
  std::optional<netcore::TcpSocket> peer;
};

// Small messages that gather in the queue and large ones written in place
// keep the bytes and the order of the calls.
TEST(TcpBatchWriter, KeepsCallOrderAcrossQueuedAndDirectWrites) {
  SocketPair pair;
  TcpBatchWriter writer(pair.sockets, 0, [](std::size_t, const ErrorT<netcore::ErrorCode>& error) {
    ADD_FAILURE() << error.message;
  });
  Bytes expected;
  constexpr int kRounds = 40;
  const std::size_t sizes[] = {1, 300, TcpBatchWriter::kDirectWrite, 7, 0, 2 * TcpBatchWriter::kDirectWrite + 3, 5};
  std::size_t total = 0;
  for (std::size_t size : sizes) total += 2 + size;
  // Read while writing: the large messages do not fit the kernel's buffers.
  auto wire = std::async(std::launch::async, [&] { return pair.ReadExactly(total * kRounds); });
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const Bytes head{static_cast<std::uint8_t>(round), static_cast<std::uint8_t>(i)};
      const Bytes body(sizes[i], static_cast<std::uint8_t>(round * 7 + i));
      const Span spans[] = {Span(head), Span(body)};
      ASSERT_EQ(writer.Write(0, spans), TcpBatchWriter::Outcome::kAccepted);
      expected.insert(expected.end(), head.begin(), head.end());
      expected.insert(expected.end(), body.begin(), body.end());
    }
  }
  EXPECT_TRUE(wire.get() == expected);
  EXPECT_TRUE(writer.Drain(std::chrono::seconds(10)));
}

// Each message written after the writer went to sleep wakes it: messages
// sent one at a time, each awaited by the peer, all arrive. Some rounds
// pause first so that the writer's sleep is past its first look.
TEST(TcpBatchWriter, LoneMessagesWakeASleepingWriter) {
  SocketPair pair;
  (void)pair.sockets[0].SetTcpNodelay(true);  // no waiting for acknowledgements
  TcpBatchWriter writer(pair.sockets, 0, [](std::size_t, const ErrorT<netcore::ErrorCode>& error) {
    ADD_FAILURE() << error.message;
  });
  for (int round = 0; round < 200; ++round) {
    if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Bytes message(1 + round % 37, static_cast<std::uint8_t>(round));
    const Span spans[] = {Span(message)};
    ASSERT_EQ(writer.Write(0, spans), TcpBatchWriter::Outcome::kAccepted);
    auto read = std::async(std::launch::async, [&] { return pair.ReadExactly(message.size()); });
    // A hang guard only: a lost wake-up would leave the read waiting.
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      (void)pair.peer->Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
      FAIL() << "message " << round << " was not written";
    }
    ASSERT_TRUE(read.get() == message) << round;
  }
}

// Framed messages carry their LEB128 length in front, byte for byte as
// encoded by hand here, whichever thread writes them: runs that the caller
// writes itself (long enough for writes in the middle too) alternate with
// writes left to the writer thread, with pauses now and then, and keep the
// order of the calls.
TEST(TcpBatchWriter, FramedMessagesKeepPrefixBytesAndOrderWhoeverWrites) {
  SocketPair pair;
  TcpBatchWriter writer(pair.sockets, 0, [](std::size_t, const ErrorT<netcore::ErrorCode>& error) {
    ADD_FAILURE() << error.message;
  });
  struct Case {
    std::size_t size;
    Bytes prefix;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {TcpBatchWriter::kDirectWrite, {0x80, 0x80, 0x04}},  // written in place
  };
  constexpr int kRounds = 60;
  Bytes expected;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // Mostly small messages, so that long bursts gather in the ring.
      const int repeats = cases[i].size <= 300 ? 40 : 1;
      for (int r = 0; r < repeats; ++r) {
        expected.insert(expected.end(), cases[i].prefix.begin(), cases[i].prefix.end());
        expected.insert(expected.end(), cases[i].size, static_cast<std::uint8_t>(round * 11 + i + r));
      }
    }
  }
  auto wire = std::async(std::launch::async, [&] { return pair.ReadExactly(expected.size()); });
  for (int round = 0; round < kRounds; ++round) {
    if (round % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const bool run = round % 2 == 0;
    if (run) writer.HoldWakes();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const int repeats = cases[i].size <= 300 ? 40 : 1;
      for (int r = 0; r < repeats; ++r) {
        const Bytes body(cases[i].size, static_cast<std::uint8_t>(round * 11 + i + r));
        const Span parts[] = {Span(body.data(), body.size() / 2),
                              Span(body.data() + body.size() / 2, body.size() - body.size() / 2)};
        ASSERT_EQ(writer.WriteFramed(0, static_cast<std::uint32_t>(body.size()), parts),
                  TcpBatchWriter::Outcome::kAccepted);
      }
    }
    if (run) {
      ASSERT_EQ(writer.Flush(), TcpBatchWriter::Outcome::kAccepted);
    }
  }
  const Bytes got = wire.get();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(writer.Drain(std::chrono::seconds(10)));
}

// A run whose end the socket cannot take (the peer reads nothing until
// Flush has returned) is finished by the writer thread, also when that
// thread was long asleep: Flush leaves the rest to it and wakes it.
TEST(TcpBatchWriter, RunLeftInTheRingByAFullSocketIsWrittenByTheWriterThread) {
  SocketPair pair;
  // Small buffers fill within the run; no delay, so that they drain
  // without waiting for acknowledgements once the peer reads.
  (void)pair.sockets[0].SetTcpNodelay(true);
  (void)pair.sockets[0].SetSendBufferSize(16384);
  (void)pair.peer->SetRecvBufferSize(16384);
  TcpBatchWriter writer(pair.sockets, 0, [](std::size_t, const ErrorT<netcore::ErrorCode>& error) {
    ADD_FAILURE() << error.message;
  });
  constexpr int kMessages = 400;  // 400 * 258 bytes: far more than the kernel's buffers
  const Bytes body(256, 0x33);
  for (int round = 0; round < 4; ++round) {
    // Past the writer's bounded first sleep, into the one only a wake-up ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Bytes expected;
    writer.HoldWakes();
    for (int i = 0; i < kMessages; ++i) {
      Bytes message = body;
      message[0] = static_cast<std::uint8_t>(i);
      message[1] = static_cast<std::uint8_t>(round);
      const Span parts[] = {Span(message)};
      ASSERT_EQ(writer.WriteFramed(0, static_cast<std::uint32_t>(message.size()), parts),
                TcpBatchWriter::Outcome::kAccepted);
      expected.insert(expected.end(), {0x80, 0x02});
      expected.insert(expected.end(), message.begin(), message.end());
    }
    ASSERT_EQ(writer.Flush(), TcpBatchWriter::Outcome::kAccepted);
    auto wire = std::async(std::launch::async, [&] { return pair.ReadExactly(expected.size()); });
    // A hang guard only: bytes nobody writes would leave the read waiting.
    if (wire.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      (void)pair.peer->Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
      FAIL() << "round " << round << ": the rest of the run was not written";
    }
    EXPECT_TRUE(wire.get() == expected) << round;
  }
  EXPECT_TRUE(writer.Drain(std::chrono::seconds(10)));
}

// A write that fails is reported once; every later Write is refused. With
// a pause after each write the writer thread meets the failure; in a run
// the caller's own write of its burst does.
TEST(TcpBatchWriter, FirstFailureIsReportedOnceAndRefusesLaterWrites) {
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "burst" : "paced");
    SocketPair pair;
    std::atomic<int> failures{0};
    TcpBatchWriter writer(pair.sockets, 0, [&](std::size_t socket, const ErrorT<netcore::ErrorCode>&) {
      EXPECT_EQ(socket, 0u);
      failures.fetch_add(1);
    });
    ASSERT_TRUE(pair.sockets[0].Shutdown(netcore::TcpSocket::ShutdownType::SEND).ok());
    const Bytes message(100, 1);
    const Span spans[] = {Span(message)};
    if (burst) writer.HoldWakes();
    TcpBatchWriter::Outcome outcome = TcpBatchWriter::Outcome::kAccepted;
    for (int i = 0; i < 10000 && outcome == TcpBatchWriter::Outcome::kAccepted; ++i) {
      outcome = writer.Write(0, spans);
      if (outcome == TcpBatchWriter::Outcome::kAccepted && !burst) std::this_thread::yield();
    }
    EXPECT_EQ(outcome, TcpBatchWriter::Outcome::kFailed);
    EXPECT_EQ(writer.Write(0, spans), TcpBatchWriter::Outcome::kFailed);
    EXPECT_EQ(writer.WriteFramed(0, 100, spans), TcpBatchWriter::Outcome::kFailed);
    EXPECT_EQ(writer.Flush(), TcpBatchWriter::Outcome::kFailed);
    const Bytes large(TcpBatchWriter::kDirectWrite, 2);
    const Span large_spans[] = {Span(large)};
    EXPECT_EQ(writer.Write(0, large_spans), TcpBatchWriter::Outcome::kFailed);
    EXPECT_EQ(failures.load(), 1);
  }
}

// A peer that reads nothing fills the kernel's buffers and then the queue:
// Write waits there, and Close wakes it.
TEST(TcpBatchWriter, WriteWaitsAtTheHighWaterMarkUntilClosed) {
  SocketPair pair;
  // Small kernel buffers: the queue, not the kernel, holds most of the bytes.
  (void)pair.sockets[0].SetSendBufferSize(64 << 10);
  (void)pair.peer->SetRecvBufferSize(64 << 10);
  TcpBatchWriter writer(pair.sockets, 0, [](std::size_t, const ErrorT<netcore::ErrorCode>&) {});
  std::atomic<std::uint64_t> accepted{0};
  auto filling = std::async(std::launch::async, [&] {
    const Bytes message(4096, 3);
    const Span spans[] = {Span(message)};
    for (;;) {
      const auto outcome = writer.Write(0, spans);
      if (outcome != TcpBatchWriter::Outcome::kAccepted) return outcome;
      accepted.fetch_add(message.size());
    }
  });
  // Held back: the count stopped, at least the high-water mark is queued or
  // being written, and the writer cannot finish. A count that merely paused
  // (a busy machine keeps the filling thread off the CPU, or it has not
  // started yet) is not that: look again. The deadline is a hang guard.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t seen = ~std::uint64_t{0};
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = accepted.load();
    if (now != seen) {
      seen = now;
      continue;
    }
    held = seen >= TcpBatchWriter::kHighWater && !writer.Drain(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(held) << seen << " bytes accepted";
  // Bounded: the kernel buffers plus the queue's high-water mark.
  EXPECT_LT(accepted.load(), TcpBatchWriter::kHighWater + (std::uint64_t{16} << 20));
  writer.Close();
  ASSERT_TRUE(pair.sockets[0].Shutdown(netcore::TcpSocket::ShutdownType::BOTH).ok());
  ASSERT_EQ(filling.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(filling.get(), TcpBatchWriter::Outcome::kAccepted);
}

// Through the transport: a send-side shutdown right after a burst still
// delivers the burst before the end of stream.
TEST(TcpBatchWriter, TransportShutdownDeliversWhatSendAccepted) {
  auto pair = MakeTcpPair();
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    const Bytes message(static_cast<std::size_t>(i % 200), static_cast<std::uint8_t>(i));
    ASSERT_TRUE(pair.client->Send(message.data(), message.size(), 0).ok());
  }
  pair.client->Shutdown(ShutdownType::kSend);
  for (int i = 0; i < kCount; ++i) {
    auto received = pair.server->Recv();
    ASSERT_TRUE(received.ok()) << i << ": " << received.message();
    ASSERT_EQ(received.value().payload.size(), static_cast<std::size_t>(i % 200));
    if (i % 200 != 0) {
      ASSERT_EQ(received.value().payload[0], static_cast<std::uint8_t>(i));
    }
  }
  auto end = pair.server->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, ErrorCode::REMOTE_SHUTDOWN);
}

// Through the transport: once a write has failed, Send returns the failure
// and so does Recv, without waiting for anything from the peer.
TEST(TcpBatchWriter, TransportWriteFailureReachesSendAndRecv) {
  TcpParameters parameters;
  auto pair = MakeTcpPair(parameters);
  // The peer's receive side goes away; writes into it are answered with a
  // reset once the peer's socket is gone.
  pair.server.reset();
  const Bytes message(1000, 9);
  Result<result_detail::PlaceholderT, ErrorCode> sent;
  for (int i = 0; i < 20000 && sent.ok(); ++i) {
    sent = pair.client->Send(message.data(), message.size(), 0);
    if (sent.ok()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(std::string_view(sent.message()).rfind("TCP stream 0 write failed", 0), 0u)
      << sent.message();
  auto again = pair.client->Send(message.data(), message.size(), 0);
  EXPECT_EQ(again.message(), sent.message());
  auto received = pair.client->Recv();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.message(), sent.message());
}

}  // namespace
}  // namespace quendalith::shunt::transport
