// KCP connections of the legacy transport, in pairs over the seeded lossy
// network: ordering and exactly-once delivery under loss, flow control,
// heartbeat and the shutdown handshake.
#include "shunt/legacy/kcp_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "shunt/datagram/ikcp.h"
#include "shunt/legacy/kcp_fragments.h"
#include "shunt/legacy/testing/kcp.h"

namespace quendalith::shunt::testing {
namespace {

using quendalith::testing::LossyOptions;
using transport::KcpParameters;

Bytes Payload(std::uint32_t index, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(index * 31 + i);
  if (size >= 4) {
    for (int b = 0; b < 4; ++b) bytes[b] = static_cast<std::uint8_t>(index >> (8 * b));
  }
  return bytes;
}

// Sends `count` messages round-robin over `streams` application streams and
// checks that each stream's messages arrive once, whole and in order.
void ExchangeAndCheck(transport::detail::KcpConnection& sender,
                      transport::detail::KcpConnection& receiver, std::uint32_t count,
                      std::uint32_t streams, std::size_t size_step) {
  std::thread send_thread([&] {
    for (std::uint32_t i = 0; i < count; ++i) {
      const Bytes bytes = Payload(i, 4 + (i * size_step) % 5000);
      ASSERT_TRUE(sender.Send(bytes.data(), bytes.size(), i % streams).ok());
    }
  });
  std::vector<std::uint32_t> next(streams, 0);
  const std::uint32_t n = receiver.stream_count();
  for (std::uint32_t received = 0; received < count; ++received) {
    auto message = receiver.Recv();
    ASSERT_TRUE(message.ok()) << message.error().message;
    const Bytes payload = ToBytes(message->payload);
    ASSERT_GE(payload.size(), 4u);
    const std::uint32_t index = payload[0] | payload[1] << 8 | payload[2] << 16 | payload[3] << 24;
    ASSERT_EQ(message->stream, (index % streams) % n);
    const std::uint32_t s = index % streams;
    // Streams equal modulo N share one KCP stream: check order per app stream.
    ASSERT_EQ(index, next[s] * streams + s) << "stream " << s;
    next[s]++;
    ASSERT_EQ(payload, Payload(index, 4 + (index * size_step) % 5000));
  }
  send_thread.join();
}

TEST(KcpConnection, DeliversOnceAndInOrderUnderSeededLoss) {
  const struct {
    const char* name;
    double loss;
    bool fec;
  } cases[] = {{"clean", 0, false}, {"loss 5%", 0.05, false}, {"loss 5% with FEC", 0.05, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KcpParameters parameters = InsecureKcpParameters(3);
    if (c.fec) parameters.erasure_codec = transport::KcpErasureCodec{8, 2, 16};
    LossyOptions options;
    options.seed = 7;
    options.loss = c.loss;
    options.duplicate = 0.01;
    options.reorder = 0.02;
    options.max_delay_ms = 2;
    auto pair = MakeKcpConnectionPair(parameters, parameters, options);
    ASSERT_TRUE(pair.client && pair.server);
    ExchangeAndCheck(*pair.client, *pair.server, 400, 5, 97);
    ExchangeAndCheck(*pair.server, *pair.client, 100, 2, 1013);
    EXPECT_EQ(pair.client->invalid_datagrams(), 0u);
  }
}

TEST(KcpConnection, EmptyAndMultiFragmentMessagesKeepTheirStream) {
  auto parameters = InsecureKcpParameters(3);
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  const std::uint64_t mtu = pair.client->session().session_manager().GetOutboundApplicationPayloadMtu(
      pair.client->session().session());
  const Bytes big = Payload(9, 3 * transport::detail::FragmentChunkSize(mtu) + 17);
  ASSERT_TRUE(pair.client->Send(nullptr, 0, 3).ok());      // KCP stream 1
  ASSERT_TRUE(pair.client->Send(big.data(), big.size(), 5).ok());  // 3 + 2: KCP stream 3
  auto empty = pair.server->Recv();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->stream, 0u);
  EXPECT_TRUE(empty->payload.empty());
  auto large = pair.server->Recv();
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->stream, 2u);
  EXPECT_EQ(ToBytes(large->payload), big);
}

// Regression: windows below 32 left no room for a full fragment (Send hung),
// and a fragment larger than the credit made the unsigned credit wrap.
TEST(KcpConnection, SmallWindowsStillCarryFullFragments) {
  auto parameters = InsecureKcpParameters(1);
  parameters.send_window_size = 4;
  parameters.recv_window_size = 4;
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  ExchangeAndCheck(*pair.client, *pair.server, 40, 1, 4999);
  // Everything read: the credit is back where it started, never wrapped.
  EXPECT_EQ(pair.server->receive_credit(), 4);
}

TEST(KcpConnection, UnreadMessagesHoldBackTheEnginesWithinCredit) {
  auto parameters = InsecureKcpParameters(1);
  parameters.recv_window_size = 8;
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  std::thread sender([&] {
    for (std::uint32_t i = 0; i < 50; ++i) {
      const Bytes bytes = Payload(i, 3000);
      ASSERT_TRUE(pair.client->Send(bytes.data(), bytes.size(), 0).ok());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Without reads the credit is spent (or overdrawn by one admission into
  // an empty queue), never wrapped to a huge value.
  EXPECT_LE(pair.server->receive_credit(), 8);
  for (std::uint32_t i = 0; i < 50; ++i) {
    auto message = pair.server->Recv();
    ASSERT_TRUE(message.ok());
    ASSERT_EQ(ToBytes(message->payload), Payload(i, 3000));
  }
  sender.join();
}

// Regression: one invalid datagram ended the receive side, and the
// application then saw "shut down locally".
TEST(KcpConnection, InvalidDatagramsAreDroppedAndCounted) {
  auto parameters = InsecureKcpParameters(2);
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  auto& server_session = pair.server->session();
  const std::vector<Bytes> garbage = {
      {1, 2, 3},                                         // no stream index
      {9, 0, 0, 0, 1, 2, 3, 4},                          // stream 9 of 3
      {1, 0, 0, 0, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // unknown KCP command
  };
  for (const auto& bytes : garbage) {
    server_session.session_manager().Send(server_session.session(),
                                          datagram::ByteBuffer(bytes.data(), bytes.size()));
  }
  const Bytes hello = ToBytes("still here");
  ASSERT_TRUE(pair.server->Send(hello.data(), hello.size(), 1).ok());
  auto message = pair.client->Recv();
  ASSERT_TRUE(message.ok()) << message.error().message;
  EXPECT_EQ(ToBytes(message->payload), hello);
  EXPECT_EQ(pair.client->invalid_datagrams(), garbage.size());
}

Bytes PushSegment(std::uint32_t conv, std::uint32_t sn, const Bytes& data,
                  std::uint8_t fragment = 0) {
  Bytes out;
  auto put32 = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  };
  put32(conv);
  out.push_back(81);  // push
  out.push_back(fragment);  // segments still to come of its message
  out.push_back(128);
  out.push_back(0);  // window
  put32(0);          // timestamp
  put32(sn);
  put32(0);  // una
  put32(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Regression (found by fuzzing): an empty KCP message on a data stream
// underflowed the reassembly's size arithmetic.
TEST(KcpConnection, MalformedFragmentsAreDroppedAndCounted) {
  auto parameters = InsecureKcpParameters(3);
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  auto& server_session = pair.server->session();
  // KCP stream 3 is used by nobody else here, so these sequence numbers are ours.
  const std::vector<Bytes> segments = {PushSegment(3, 0, {}), PushSegment(3, 1, {0, 'z', 'z'}),
                                       PushSegment(3, 2, {1, 'o', 'k'})};
  for (const auto& bytes : segments) {
    server_session.session_manager().Send(server_session.session(),
                                          datagram::ByteBuffer(bytes.data(), bytes.size()));
  }
  auto message = pair.client->Recv();
  ASSERT_TRUE(message.ok()) << message.error().message;
  EXPECT_EQ(message->stream, 2u);
  EXPECT_EQ(ToBytes(message->payload), ToBytes("ok"));
  EXPECT_EQ(pair.client->invalid_datagrams(), 2u);
}

// Regression: a run of KCP fragment numbers that does not count down by
// one stopped its stream for ever (the engine had acknowledged it, so the
// peer never sends it again), while the connection stayed up and every
// later datagram was dropped as invalid. It must fail the connection with
// a text naming the stream and the fault.
TEST(KcpConnection, FragmentRunThatDoesNotCountDownFailsTheConnection) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> fragments;
  } cases[] = {{"2 then 0", {2, 0}}, {"1 then 2", {1, 2}}, {"126 then ordinary", {126, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parameters = InsecureKcpParameters(3);
    auto pair = MakeKcpConnectionPair(parameters, parameters, {});
    ASSERT_TRUE(pair.client && pair.server);
    auto& server_session = pair.server->session();
    // KCP stream 3 is used by nobody else here, so these sequence numbers are ours.
    for (std::uint32_t sn = 0; sn < c.fragments.size(); ++sn) {
      const Bytes segment = PushSegment(3, sn, {1, 'x'}, c.fragments[sn]);
      server_session.session_manager().Send(server_session.session(),
                                            datagram::ByteBuffer(segment.data(), segment.size()));
    }
    std::atomic<bool> done{false};
    std::optional<ErrorT<ErrorCode>> failure;
    std::thread reader([&] {
      auto message = pair.client->Recv();
      if (!message.ok()) failure = message.error();
      done.store(true);
    });
    // Hang guard only: a stream that stops silently blocks the reader.
    for (int i = 0; i < 1000 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done.load()) pair.client->ShutdownRecv();
    reader.join();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, ErrorCode::TRANSPORT);
    EXPECT_EQ(failure->message,
              "KCP stream 2 input error: fragment numbers do not count down by one, so the "
              "stream can no longer deliver in order");
  }
}

// Regression: segments a peer sent past a full receive queue sat in the
// engine until a read made room; the messages they completed then were
// never counted, and the last ones of a stream were never delivered.
TEST(KcpConnection, MessagesCompletedByAReadAreDeliveredToo) {
  auto parameters = InsecureKcpParameters(3);
  parameters.recv_window_size = 32;
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  auto& server_session = pair.server->session();
  // KCP stream 3 is used by nobody else here. Nothing is read until all
  // are in: the credit and the engine's queue fill, and the rest (within
  // the engine's window, which the peer need not respect) waits behind it.
  constexpr std::uint32_t kCount = 200;
  const auto number = [](std::uint32_t i) {
    return Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
  };
  for (std::uint32_t sn = 0; sn < kCount; ++sn) {
    Bytes fragment = {1};  // the last (only) fragment of its message
    const Bytes body = number(sn);
    fragment.insert(fragment.end(), body.begin(), body.end());
    const Bytes segment = PushSegment(3, sn, fragment);
    server_session.session_manager().Send(server_session.session(),
                                          datagram::ByteBuffer(segment.data(), segment.size()));
  }
  // A datagram without a stream index after them: once it is counted,
  // everything before it went through the connection thread.
  const Bytes marker = {1, 2, 3};
  server_session.session_manager().Send(server_session.session(),
                                        datagram::ByteBuffer(marker.data(), marker.size()));
  for (int i = 0; i < 2000 && pair.client->invalid_datagrams() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pair.client->invalid_datagrams(), 1u);
  std::atomic<std::uint32_t> received{0};
  std::atomic<bool> in_order{true};
  std::thread reader([&] {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      auto message = pair.client->Recv();
      if (!message.ok()) return;
      if (message->stream != 2u || ToBytes(message->payload) != number(i)) {
        in_order.store(false);
      }
      received.fetch_add(1);
    }
  });
  // Hang guard only: a message left behind blocks the reader for good.
  for (int i = 0; i < 2000 && received.load() < kCount; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pair.client->ShutdownRecv();
  reader.join();
  EXPECT_EQ(received.load(), kCount);
  EXPECT_TRUE(in_order.load());
}

TEST(KcpConnection, ShutdownHandshakeDeliversEverythingThenRemoteShutdown) {
  auto parameters = InsecureKcpParameters(3);
  LossyOptions options;
  options.seed = 3;
  options.loss = 0.05;
  auto pair = MakeKcpConnectionPair(parameters, parameters, options);
  ASSERT_TRUE(pair.client && pair.server);
  for (std::uint32_t i = 0; i < 30; ++i) {
    const Bytes bytes = Payload(i, 200);
    ASSERT_TRUE(pair.client->Send(bytes.data(), bytes.size(), i).ok());
  }
  std::thread closer([&] { pair.client->Shutdown(); });
  std::uint32_t received = 0;
  for (;;) {
    auto message = pair.server->Recv();
    if (!message.ok()) {
      EXPECT_EQ(message.error().code, ErrorCode::REMOTE_SHUTDOWN);
      EXPECT_EQ(message.error().message, "transport remote peer closed the connection");
      break;
    }
    ++received;
  }
  EXPECT_EQ(received, 30u);
  pair.server->Shutdown();
  closer.join();
  const Bytes late = ToBytes("late");
  auto refused = pair.client->Send(late.data(), late.size(), 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "transport was shut down locally");
}

TEST(KcpConnection, HeartbeatDetectsAPeerThatStoppedAnswering) {
  auto parameters = InsecureKcpParameters(1);
  parameters.heartbeat = transport::KcpHeartbeat{20, 300};
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  // Pings are answered while the peer runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Bytes hello = ToBytes("hi");
  ASSERT_TRUE(pair.client->Send(hello.data(), hello.size(), 0).ok());
  ASSERT_TRUE(pair.server->Recv().ok());
  pair.server->Stop();
  auto message = pair.client->Recv();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(message.error().message, "transport remote peer timed out");
  auto sent = pair.client->Send(hello.data(), hello.size(), 0);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "transport remote peer timed out");
}

// The time-out counts from the last datagram heard, not from a ping sent
// after the peer went silent: with an interval far above the time-out, a
// peer that stops right after answering is noticed within the time-out,
// and a live peer that only answers pings is never declared gone.
TEST(KcpConnection, HeartbeatTimeOutCountsFromTheLastDatagramHeard) {
  using std::chrono::milliseconds;
  auto parameters = InsecureKcpParameters(1);
  parameters.heartbeat = transport::KcpHeartbeat{2000, 300};
  const struct {
    const char* name;
    bool peer_stops;
  } cases[] = {{"silent peer", true}, {"idle live peer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeKcpConnectionPair(parameters, parameters, {});
    ASSERT_TRUE(pair.client && pair.server);
    // Each side's first ping left at once; a message there and back puts
    // both answers behind it.
    const Bytes hello = ToBytes("hi");
    ASSERT_TRUE(pair.client->Send(hello.data(), hello.size(), 0).ok());
    ASSERT_TRUE(pair.server->Recv().ok());
    ASSERT_TRUE(pair.server->Send(hello.data(), hello.size(), 0).ok());
    ASSERT_TRUE(pair.client->Recv().ok());
    if (!c.peer_stops) {
      // Five time-outs of idleness, well inside the interval.
      std::this_thread::sleep_for(milliseconds(1500));
      ASSERT_TRUE(pair.client->Send(hello.data(), hello.size(), 0).ok());
      auto message = pair.server->Recv();
      ASSERT_TRUE(message.ok()) << message.error().message;
      continue;
    }
    pair.server->Stop();
    const auto stopped = std::chrono::steady_clock::now();
    auto message = pair.client->Recv();
    const auto waited = std::chrono::steady_clock::now() - stopped;
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error().message, "transport remote peer timed out");
    // 300 ms and a pass; the next ping is due only after 2000 ms.
    EXPECT_LT(waited, milliseconds(1500));
  }
}

TEST(KcpConnection, ReceiveShutdownDropsQueuedMessages) {
  auto parameters = InsecureKcpParameters(1);
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  const Bytes hello = ToBytes("hello");
  ASSERT_TRUE(pair.client->Send(hello.data(), hello.size(), 0).ok());
  ASSERT_TRUE(pair.server->Recv().ok());
  ASSERT_TRUE(pair.client->Send(hello.data(), hello.size(), 0).ok());
  pair.server->ShutdownRecv();
  auto message = pair.server->Recv();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().message, "transport was shut down locally");
}

TEST(KcpConnection, RefusesInvalidMultiplexLevels) {
  for (std::uint32_t level : {0u, 0xFFFFFFFFu}) {
    auto parameters = InsecureKcpParameters(level);
    quendalith::testing::LossyNetwork network({});
    auto session = transport::detail::KcpSession::CreateOverLayer(
        parameters, qsl::make_unique<ForwardingLayer>(network.CreateEndpoint(Loopback4(1))),
        QuietLogger(), TestMetrics());
    ASSERT_TRUE(session.ok());
    auto connection = transport::detail::KcpConnection::Create(parameters, QuietLogger(),
                                                               std::move(*session), TestMetrics());
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().message, "invalid multiplex level");
  }
}

// The engine refusing memory for a segment ends the connection as out of
// memory, like the other stacks' refused allocations, and the text names
// the stream once, by the name the other stream texts use (it used to read
// "failed to send on KCP stream 2: KCP stream 1 send returned error code: -2").
TEST(KcpConnection, RefusedSegmentAllocationFailsAsOutOfMemory) {
  // Installed before any thread runs: the record is not swapped under them.
  testing_support::CountingAllocator allocator;
  auto parameters = InsecureKcpParameters(3);
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  // One fragment (its count byte in front), one segment the engine takes
  // through the C-style entry (with its size header); no other block has
  // this size.
  const Bytes payload = Payload(1, 733);
  allocator.FailNextAllocationOf(Allocator::kHeaderSize + sizeof(IKCPSEG) + payload.size() + 1);
  ASSERT_TRUE(pair.client->Send(payload.data(), payload.size(), 1).ok());  // KCP stream 2
  // Recv waits for the failure: make sure it came.
  for (int i = 0; i < 2000 && allocator.failures() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(allocator.failures(), 1);
  auto failed = pair.client->Recv();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(failed.error().message, "failed to send on KCP stream 1: out of memory");
}

}  // namespace
}  // namespace quendalith::shunt::testing
