/*
 * Drives TCP protocol instances inside real connection cores and checks when their payloads leave,
 * what they hold and how bad input ends a connection. An End joins a core, a transport and the
 * factory that exposes the protocol it built; Start has to succeed before Send or before a test
 * looks at `protocol`. Except in the last suite, payloads pile up in a capture transport until
 * Pump or a loop in the test hands them to the other End, and time stands still until a test adds
 * to `now`. The last suite runs two cores over loopback sockets on the real clock, turned by
 * Drive.
 */
#include "shunt/protocols/tcp_protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "foundations/thread_caching_pool.h"
#include "shunt/runtime/connection_message.h"
#include "shunt/runtime/testing/connection.h"
#include "shunt/runtime/tcp_transport.h"
#include "shunt/tcp/testing/tcp.h"

namespace quendalith::shunt::protocol {
namespace {

using connection::ConnectionImpl;
using connection::ConnectionProtocol;
using connection::ParseConnectionMessage;
using connection::testing::Bytes;
using connection::testing::CapturedLines;
using connection::testing::RecordingCallbacks;

// Payloads a core sends: (type, stream, bytes without the connection header).
struct Captured {
  connection::PayloadType type;
  std::uint64_t stream;
  Bytes bytes;
};

// Queues payloads in the order the core sends them instead of putting them on a network, so a test
// decides when, in what form and on which socket index they arrive.
class CaptureTransport final : public connection::Transport {
 public:
  const void* key() const override { return this; }
  qsl::string description() const override { return "capture"; }
  std::uint64_t payload_mtu() const override { return 2097152; }
  bool is_reliable() const override { return true; }
  void Initiate() override {}
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream) override {
    auto parsed = ParseConnectionMessage(payload.span());
    // A failed ASSERT returns from this function alone, so a payload whose header does not parse
    // fails the test and is not queued.
    ASSERT_TRUE(parsed.ok());
    // Drops the one-byte connection header: InputPayload and InputPayloadView take the type as an
    // argument and expect the bytes behind the header.
    payload.consume_front(1);
    sent.push_back({parsed->message.payload_type, stream, Bytes(payload.begin(), payload.end())});
  }
  std::deque<Captured> sent;
};

// Builds the TCP protocol as the factory does and keeps a pointer to it.
class SpyFactory final : public connection::ConnectionProtocolFactory {
 public:
  connection::ProtocolResult InstantiateClientProtocol(connection::ProtocolInterface& i,
                                                       const ProtocolSettings& s,
                                                       const connection::InternalSettings& n) override {
    return Keep(TcpProtocol::Create(i, s, n));
  }
  connection::ProtocolResult InstantiateServerProtocol(connection::ProtocolInterface& i,
                                                       const ProtocolSettings& s,
                                                       const connection::InternalSettings& n) override {
    return Keep(TcpProtocol::Create(i, s, n));
  }
  // Not owned. It points into the protocol that the core receives from the factory, so it is
  // usable only while the core keeps that protocol.
  TcpProtocol* last = nullptr;

 private:
  // Notes the raw pointer while the result still owns the protocol, then passes ownership on. A
  // failed result leaves `last` as it was, null if nothing was created before.
  connection::ProtocolResult Keep(connection::ProtocolResult r) {
    if (r.ok()) last = dynamic_cast<TcpProtocol*>(r.value().get());
    return r;
  }
};

struct End {
  // Without a logger the End gets one with no sinks. Without a real transport it installs a
  // CaptureTransport; with one, `transport` stays null and nothing can be read from `sent`.
  explicit End(bool server, std::shared_ptr<logging::Logger> log = nullptr,
               qsl::unique_ptr<connection::Transport> real = nullptr)
      : logger(log ? std::move(log) : std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        metrics(std::make_shared<InternalMetrics>()),
        core(logger, metrics, manager_metrics, server, callbacks,
             *reinterpret_cast<connection::GlobalProtocolState*>(&global_state)) {
    if (real) {
      core.transport() = std::move(real);
      // Real sockets take real time, so Start leaves the protocol on its own monotonic clock.
      test_clock = false;
      return;
    }
    auto t = qsl::make_unique<CaptureTransport>();
    // The raw pointer is taken before ownership moves into the core, which then holds the
    // transport.
    transport = t.get();
    core.transport() = qsl::unique_ptr<connection::Transport>(std::move(t));
  }
  // Creates the protocol through the core, so that failures and timers go through the core as
  // usual, and returns false with `status` set if that fails. The clock is replaced before the
  // first message; its lambda holds `this`, so a started End must stay where it is.
  bool Start(const ProtocolSettings& s, const connection::InternalSettings& n) {
    status = core.InstantiateProtocol(factory, s, n);
    if (!status.ok()) return false;
    protocol = factory.last;
    if (test_clock && protocol != nullptr) protocol->set_clock([this] { return now; });
    return true;
  }
  // Calls the protocol directly, so a refusal comes straight back to the test. False means either
  // that credit is lacking, and the same message can be tried again, or that the message broke the
  // size limit and the connection has failed; CheckStatus tells the two apart.
  bool Send(const Bytes& bytes, std::uint64_t stream = 0) {
    ConnectionProtocol::SendMessageT m{stream, 1, bytes};
    return protocol->SendMessage(m);
  }

  // Members are initialised in declaration order, so everything handed to the core's constructor
  // has to stand above `core`. The reverse order of destruction also keeps them alive until the
  // core is gone.
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<InternalMetrics> metrics;
  InternalMetrics manager_metrics;
  RecordingCallbacks callbacks;
  alignas(16) unsigned char global_state[16] = {};
  ConnectionImpl core;
  CaptureTransport* transport = nullptr;
  SpyFactory factory;
  TcpProtocol* protocol = nullptr;
  // Milliseconds for the flush timer. It moves only when a test adds to it, so a batch cannot
  // leave by delay on a slow machine.
  std::uint64_t now = 10000;
  bool test_clock = true;
  connection::ConnectionStatus status;
};

// Delivers everything one end sent to the other, every other payload as a
// view of bytes freed right after the call (as a shard's read buffer is
// consumed), so that a message kept as a view is caught.
void Pump(End& from, End& to) {
  // Kept across calls and tests, so the two forms go on alternating even when each call delivers a
  // single payload.
  static unsigned delivered = 0;
  // Replies made during delivery, such as credit, land in the other End's queue. They do not
  // prolong this loop and need a Pump in the opposite direction.
  while (!from.transport->sent.empty()) {
    Captured c = std::move(from.transport->sent.front());
    from.transport->sent.pop_front();
    if (delivered++ % 2 == 0) {
      to.protocol->InputPayload(qsl::small_devector<std::uint8_t>(c.bytes.data(), c.bytes.size()),
                                c.stream, c.type);
    } else {
      auto held = std::make_unique<Bytes>(std::move(c.bytes));
      to.protocol->InputPayloadView(*held, c.stream, c.type);
    }
  }
}

// Gives both roles the same multiplex level and flush delay in milliseconds. Flow control and
// compression are left unset, so a test that needs them adds them before Start.
ProtocolSettings Tcp(std::uint8_t level, std::uint32_t delay) {
  ProtocolSettings s;
  s.tcp_settings.emplace();
  s.tcp_settings->client = {level, delay};
  s.tcp_settings->server = {level, delay};
  return s;
}

// The default limit is the largest 32-bit value, so message size matters only in tests that pass
// their own. V1 selects one compressed stream across payloads, V0 frames.
connection::InternalSettings Internal(std::uint32_t max = 4294967295u,
                                      bool stream_mode = true) {
  connection::InternalSettings n = connection::InternalSettings::ShuntBinaryInternalSettings();
  n.max_message_size_bytes = max;
  n.compression_version = stream_mode ? connection::InternalSettings::CompressionVersion::V1
                                      : connection::InternalSettings::CompressionVersion::V0;
  return n;
}

// Of every 64 bytes the first 32 repeat the letters a to g and the rest are random, so a
// compressor meets both kinds of data. Byte 70 gives 70 % 64 = 6 and 70 % 7 = 0, hence 'a'; byte
// 40 is random. The same size and seed give the same bytes.
Bytes Payload(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 64 < 32 ? 'a' + i % 7 : rng());
  return out;
}

TEST(TcpProtocol, DefaultsAndParameterLogLine) {
  // Stands before the End because the sink's lambda refers to it for as long as the logger lives.
  CapturedLines captured;
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      logging::LogFilterDefault(logging::Categories(logging::Category::kProtocolTrace),
                                logging::Level::kDebug),
      qsl::make_unique<logging::CallbackLogsink>([&](const logging::LogData& record) {
        std::lock_guard<std::mutex> lock(captured.mutex);
        captured.lines.push_back({record.categories, record.level, std::string(record.message)});
      })));
  End end(false, std::make_shared<logging::Logger>(std::move(configs)));
  ASSERT_TRUE(end.Start(Tcp(1, 5), Internal()));
  // These settings name no window, so this is the default of 256 KiB.
  EXPECT_EQ(end.protocol->remote_window(), 262144u);
  const std::string line = "{\"tcp_flush_delay_millis\":5,\"tcp_new_multiplex_level\":1}";
  // Pins the exact text, with no spaces and the keys in this order.
  EXPECT_EQ(line.size(), 56u);
  EXPECT_TRUE(captured.Has(logging::Level::kDebug, line));
  // A level of 0 cannot be used: it runs with one stream.
  End zero(true);
  ASSERT_TRUE(zero.Start(Tcp(0, 5), Internal()));
  EXPECT_EQ(zero.protocol->multiplex_level(), 1u);
}

TEST(TcpProtocol, OversizedMessageDisconnects) {
  End end(false);
  ASSERT_TRUE(end.Start(Tcp(1, 0), Internal(10)));
  // The limit is inclusive and counts the application's bytes alone: 10 bytes pass although the
  // flow-control header comes on top, while 11 fail the connection.
  EXPECT_TRUE(end.Send(Bytes(10, 1)));
  EXPECT_TRUE(end.core.CheckStatus().ok());
  EXPECT_FALSE(end.Send(Bytes(11, 1)));
  auto status = end.core.CheckStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(status.message(), "trying to send a message of size 11B which exceeds the limit of 10B");
  // With delay 0 the first message left at once, so a count of one shows that the oversized
  // message never reached the transport.
  EXPECT_EQ(end.transport->sent.size(), 1u);
}

TEST(TcpProtocol, FlushDelayBatchesUntilItHasPassed) {
  End end(false);
  ASSERT_TRUE(end.Start(Tcp(1, 5), Internal()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(end.Send(Bytes(3, static_cast<std::uint8_t>(i))));
  EXPECT_TRUE(end.transport->sent.empty());
  ASSERT_TRUE(end.core.next_update().has_value());
  // The messages were sent at 10000, so this is 10005. The timer needs more than the delay to have
  // passed: the batch stays at 10005 and leaves at 10006.
  end.now += 5;
  end.protocol->Update();  // exactly the delay: reschedules itself
  EXPECT_TRUE(end.transport->sent.empty());
  end.now += 1;
  end.protocol->Update();
  ASSERT_EQ(end.transport->sent.size(), 1u);
  // Type 2 is an uncompressed batch. A payload with a single uncompressed message is type 0, as
  // the case with no delay shows.
  EXPECT_EQ(end.transport->sent[0].type, 2);

  End fast(false);
  ASSERT_TRUE(fast.Start(Tcp(1, 0), Internal()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fast.Send(Bytes(3, 1)));
  ASSERT_EQ(fast.transport->sent.size(), 3u);
  for (const auto& c : fast.transport->sent) EXPECT_EQ(c.type, 0);
}

TEST(TcpProtocol, QuarterOfTheRemoteWindowFlushesAtOnce) {
  // A quarter of this window (4096) is below the first batch's 8 KiB.
  ProtocolSettings s = Tcp(1, 1000);
  s.flow_control = ProtocolSettings_FlowControl{16384, 16384};
  End end(false);
  ASSERT_TRUE(end.Start(s, Internal()));
  // The delay is 1000 ms and the clock does not move, so size is the only reason a batch can leave
  // here.
  ASSERT_TRUE(end.Send(Bytes(3000, 1)));
  EXPECT_TRUE(end.transport->sent.empty());
  ASSERT_TRUE(end.Send(Bytes(1500, 1)));  // 4500+ bytes >= 4096
  ASSERT_EQ(end.transport->sent.size(), 1u);
  EXPECT_EQ(end.transport->sent[0].type, 2);
}

// With a large peer window a burst's batches leave at 8, 16, 32 KiB and
// then at the side's limit (32 KiB from the worker, 63 KiB from the
// runtime), so that its start reaches the peer early and the rest still
// goes in large batches. A pause (a flush, or the delay's) starts over.
TEST(TcpProtocol, BatchesGrowFromEightKiBToTheSidesLimitAfterAPause) {
  constexpr std::size_t kMessage = 1000;
  const struct {
    bool server;
    std::vector<std::size_t> limits;  // the size each batch reaches
  } cases[] = {{false, {8192, 16384, 32768, 32768, 32768}},
               {true, {8192, 16384, 32768, 64512, 64512}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server ? "runtime" : "worker");
    ProtocolSettings s = Tcp(1, 5);
    // A window of 4 MiB makes its quarter 1 MiB, well above the batch sizes tested. The three
    // bursts together stay below the window, so Send needs no credit from a peer.
    s.flow_control = ProtocolSettings_FlowControl{1u << 22, 1u << 22};
    End end(c.server);
    ASSERT_TRUE(end.Start(s, Internal()));
    // Sends until the expected number of batches has left, with the clock standing still. It ends
    // on the message that completed the last batch, so nothing is waiting afterwards.
    const auto burst = [&end, &c] {
      end.transport->sent.clear();
      while (end.transport->sent.size() < c.limits.size()) ASSERT_TRUE(end.Send(Bytes(kMessage, 7)));
      for (std::size_t i = 0; i < c.limits.size(); ++i) {
        // Each batch leaves with the message that took it to its size.
        EXPECT_GE(end.transport->sent[i].bytes.size(), c.limits[i]) << i;
        // A batch may pass its size by less than one message plus headers. For 8192, eight
        // messages come to a little over 8000 bytes and wait; the ninth makes it a little over
        // 9000, which is below 8192 + 1016 = 9208.
        EXPECT_LT(end.transport->sent[i].bytes.size(), c.limits[i] + kMessage + 16) << i;
      }
    };
    burst();
    // Nothing is buffered at this point, yet the flush still takes the batch size back to 8 KiB,
    // which the next burst checks.
    end.protocol->Flush();
    burst();
    // The delay's flush ends a burst too.
    ASSERT_TRUE(end.Send(Bytes(kMessage, 7)));
    // One more than the delay of 5, since exactly 5 would not flush. The small batch that leaves
    // is cleared at the start of the next burst.
    end.now += 6;
    end.protocol->Update();
    burst();
  }
}

TEST(TcpProtocol, StreamIdsSharingAPackingStreamShareABatch) {
  End end(false);
  ASSERT_TRUE(end.Start(Tcp(2, 5), Internal()));
  // With two packing streams an id goes to id modulo 2: ids 1 and 3 share stream 1, id 2 goes to
  // stream 0. Flush walks the packing streams in order, so id 2 leaves first, alone and as type 0,
  // although it was sent last.
  ASSERT_TRUE(end.Send(Bytes(2, 1), 1));
  ASSERT_TRUE(end.Send(Bytes(2, 3), 3));
  ASSERT_TRUE(end.Send(Bytes(2, 2), 2));
  end.protocol->Flush();
  ASSERT_EQ(end.transport->sent.size(), 2u);
  EXPECT_EQ(end.transport->sent[0].stream, 0u);
  EXPECT_EQ(end.transport->sent[0].type, 0);
  EXPECT_EQ(end.transport->sent[1].stream, 1u);
  EXPECT_EQ(end.transport->sent[1].type, 2);
}

TEST(TcpProtocol, NoCreditRefusesUntilCreditArrives) {
  ProtocolSettings s = Tcp(1, 0);
  s.flow_control = ProtocolSettings_FlowControl{1024, 1024};
  End client(false), server(true);
  ASSERT_TRUE(client.Start(s, Internal()));
  ASSERT_TRUE(server.Start(s, Internal()));
  // A message may be larger than the credit left: 2000 bytes go out on a window of 1024 and
  // overdraw it. Only the next message is refused, even at one byte, and it is not queued.
  ASSERT_TRUE(client.Send(Bytes(2000, 1)));
  EXPECT_FALSE(client.Send(Bytes(1, 1)));
  EXPECT_EQ(client.transport->sent.size(), 1u);
  Pump(client, server);
  ASSERT_EQ(server.protocol->ReceiveQueueSize(), 1u);
  // Taking the message is what returns credit. It goes out at once as a payload of its own,
  // without waiting for a message to carry it.
  auto got = server.protocol->Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2000u);
  ASSERT_EQ(server.transport->sent.size(), 1u);  // the standalone credit
  Pump(server, client);
  // The credit payload holds a header and no application bytes, so it must not show up as an empty
  // message.
  EXPECT_EQ(client.protocol->ReceiveQueueSize(), 0u);
  EXPECT_TRUE(client.Send(Bytes(1, 1)));
}

TEST(TcpProtocol, BadPayloadsDisconnectWithPayloadErrors) {
  struct Case {
    Bytes bytes;
    std::uint64_t stream;
    connection::PayloadType type;
  };
  const std::vector<Case> cases = {
      {{0x00}, 0, 0},                 // header without credit or payload
      {{0x05, 0x40}, 0, 2},           // batch runs past the end
      {{0x01, 0x02, 0x03}, 0, 1},     // not zstd
      {{0x40, 0x01}, 255, 0},         // no connection has a socket 255
      {{0x40, 0x01}, 0, 9},           // unknown payload type
  };
  ProtocolSettings s = Tcp(1, 0);
  // Downstream is the direction a client receives, so the client is set up to decompress when the
  // compressed case arrives.
  s.compression_downstream = CompressionParameters{};
  for (const auto& c : cases) {
    // The owning and the view entry points must judge bad input alike. Each run gets a fresh End
    // because the first error ends the connection.
    for (const bool view : {false, true}) {
      End end(false);
      ASSERT_TRUE(end.Start(s, Internal()));
      if (view) {
        end.protocol->InputPayloadView(c.bytes, c.stream, c.type);
      } else {
        end.protocol->InputPayload(qsl::small_devector<std::uint8_t>(c.bytes.data(), c.bytes.size()),
                                   c.stream, c.type);
      }
      auto status = end.core.CheckStatus();
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().code, ErrorCode::PAYLOAD) << status.message();
    }
  }
}

// Eight sockets, four negotiated streams, and a server that numbers the
// sockets in the reverse order (its socket k is the client's 7 - k): the
// client used to disconnect with "payload arrived on stream 7 but only 4
// streams exist". Each socket carries one compressed stream in order.
TEST(TcpProtocol, PeerNumberingSocketsInAnotherOrderIsUnderstood) {
  ProtocolSettings s = Tcp(4, 0);
  s.compression_upstream = CompressionParameters{3, 4194304};
  s.compression_downstream = CompressionParameters{3, 4194304};
  const auto internal = Internal(1 << 20, true);
  End client(false), server(true);
  ASSERT_TRUE(client.Start(s, internal));
  ASSERT_TRUE(server.Start(s, internal));
  std::vector<Bytes> expected;
  for (unsigned round = 0; round < 3; ++round) {
    for (std::uint64_t stream = 0; stream < 4; ++stream) {
      Bytes m = Payload(300 + 100 * stream, round * 4 + static_cast<unsigned>(stream) + 1);
      // With delay 0 every message leaves as its own payload, so the order of `expected` is also
      // the order in which the payloads are delivered below.
      ASSERT_TRUE(server.Send(m, stream));
      expected.push_back(std::move(m));
    }
  }
  while (!server.transport->sent.empty()) {
    Captured c = std::move(server.transport->sent.front());
    server.transport->sent.pop_front();
    // Streams 0 to 3 arrive on sockets 7 to 4, all beyond the four negotiated streams. In stream
    // mode a payload builds on the earlier ones of its stream, so the client has to keep
    // decompression state per arriving socket.
    const std::uint64_t client_socket = 7 - c.stream % 8;
    client.protocol->InputPayload(qsl::small_devector<std::uint8_t>(c.bytes.data(), c.bytes.size()),
                                  client_socket, c.type);
  }
  ASSERT_TRUE(client.core.CheckStatus().ok()) << client.core.CheckStatus().message();
  for (const Bytes& want : expected) {
    auto got = client.protocol->Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(got->begin(), got->end()), want);
  }
  // A socket index beyond any connection's socket count is refused.
  client.protocol->InputPayload(qsl::small_devector<std::uint8_t>(), 255, 0);
  ASSERT_FALSE(client.core.CheckStatus().ok());
  EXPECT_EQ(client.core.CheckStatus().error().code, ErrorCode::PAYLOAD);
}

// A server core takes bursts of payloads above the pool's large-block
// size as a shard hands them (views of its read buffer) and gives out
// their messages in runs, as blocks or as views (the parameter). After the
// first burst the payloads' copies go into blocks the earlier ones left:
// the blocks asked of the allocator for them do not grow with the bursts
// (each fresh one paid a page fault per page). The connection keeps at
// most its window of them, and none once it ended.
class TcpProtocolReceivedBlocks : public ::testing::TestWithParam<bool> {};

TEST_P(TcpProtocolReceivedBlocks, BurstsReuseThePayloadBlocksWithinTheWindowUntilTheEnd) {
  const bool views = GetParam();
  testing_support::CountingAllocator counter;
  // Only blocks above the pool's large-block size are counted, so small allocations made along the
  // way do not disturb the totals.
  counter.CountAllocationsAbove(thread_caching_pool::kLargeBlocksAbove);
  End client(false), server(true);
  ASSERT_TRUE(client.Start(Tcp(1, 5), Internal()));
  ASSERT_TRUE(server.Start(Tcp(1, 5), Internal()));
  const Bytes message = Payload(2000, 7);
  constexpr int kMessages = 64;
  const auto burst = [&](bool end_before_release) -> std::int64_t {
    // A burst is 64 * 2000 = 128000 bytes, which fits into the default window of 262144, so no
    // Send is refused as long as the credit of earlier bursts has come back.
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(client.Send(message));
    client.protocol->Flush();
    // Read after the client has packed and flushed, so that its own large blocks are not charged
    // to the server.
    const std::int64_t before = counter.large_allocations();
    while (!client.transport->sent.empty()) {
      Captured c = std::move(client.transport->sent.front());
      client.transport->sent.pop_front();
      // Goes through the core, which owns the received blocks that are checked below. The viewed
      // bytes die at the end of each pass, so the messages have to come from a copy.
      server.core.ReceivePayloadView(c.bytes, c.stream, c.type);
    }
    int taken = 0;
    if (views) {
      qsl::vector<std::span<const std::uint8_t>> out;
      while (server.core.ReceiveRawViews(out, 256) && !out.empty()) {
        for (const auto& v : out) EXPECT_EQ(Bytes(v.begin(), v.end()), message);
        taken += static_cast<int>(out.size());
        // The spans point into the received blocks, so they are dropped before ReleaseViews gives
        // those blocks back.
        out.clear();
        if (end_before_release) server.core.OnDisconnect(MakeError(ErrorCode::LOCAL_SHUTDOWN, "done"));
        server.core.ReleaseViews();
      }
    } else {
      qsl::vector<qsl::small_devector<std::uint8_t>> out;
      while (server.core.ReceiveRawMessages(out, 16) != 0) {
        for (const auto& m : out) EXPECT_EQ(Bytes(m.begin(), m.end()), message);
        taken += static_cast<int>(out.size());
        out.clear();
      }
    }
    EXPECT_EQ(taken, kMessages);
    EXPECT_LE(server.core.received_blocks().kept_bytes(), 262144u);  // the default window
    // Without this the third burst would run out of window: two bursts already use 256000 of
    // 262144 bytes.
    Pump(server, client);  // the credit
    return counter.large_allocations() - before;
  };
  EXPECT_GE(burst(false), 2);  // payloads of 16 and 32 KiB
  // The flush in each burst starts the batch growth over, so the same payload sizes return: 5, 9,
  // 17 and 17 messages, then the last 16. Blocks left by one burst therefore fit the next.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(burst(false), 0) << "burst " << i;
  EXPECT_GE(server.core.received_blocks().kept_blocks(), 2u);
  if (views) {
    // Blocks whose views are still out when the connection ends are freed
    // as they come back.
    (void)burst(true);
  } else {
    server.core.OnDisconnect(MakeError(ErrorCode::LOCAL_SHUTDOWN, "done"));
  }
  EXPECT_EQ(server.core.received_blocks().kept_blocks(), 0u);
  EXPECT_EQ(server.core.received_blocks().kept_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, TcpProtocolReceivedBlocks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Views" : "Messages"; });

class TcpProtocolRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(TcpProtocolRoundTrip, MessagesOfAllSizesBothWays) {
  // 0: no compression, 1: frame mode, 2: stream mode.
  const int compression = GetParam();
  ProtocolSettings s = Tcp(3, 5);
  s.flow_control = ProtocolSettings_FlowControl{1 << 22, 1 << 22};
  if (compression > 0) {
    s.compression_upstream = CompressionParameters{3, 4194304};
    s.compression_downstream = CompressionParameters{1, 4194304};
  }
  // The limit of 8 MiB leaves room for the largest message, 5 MiB and 3 bytes. That message
  // exceeds the 4 MiB window, so it passes by overdrawing and the next one has to wait for credit.
  const auto internal = Internal(8 << 20, compression == 2);
  End client(false), server(true);
  ASSERT_TRUE(client.Start(s, internal));
  ASSERT_TRUE(server.Start(s, internal));
  const std::vector<std::size_t> sizes = {1, 2, 100, 5000, 70000, 1 << 20, (5 << 20) + 3, 7};
  for (int direction = 0; direction < 2; ++direction) {
    End& a = direction == 0 ? client : server;
    End& b = direction == 0 ? server : client;
    std::vector<Bytes> expected;
    unsigned seed = 1;
    for (std::size_t size : sizes) {
      // Ids 0, 3 and 6 share packing stream 0, so one order holds for all.
      for (std::uint64_t stream : {0ull, 3ull, 6ull}) {
        Bytes m = Payload(size, seed++);
        // Without credit: let the peer take what it has and retry.
        while (!a.Send(m, stream)) {
          // The clock stands still, so waiting messages would never leave by delay. They have to
          // reach the peer and be taken there before credit can come back, and without that this
          // loop would not end.
          a.protocol->Flush();
          Pump(a, b);
          while (auto got = b.protocol->Receive()) {
            EXPECT_EQ(Bytes(got->begin(), got->end()), expected.front());
            expected.erase(expected.begin());
          }
          Pump(b, a);
        }
        expected.push_back(std::move(m));
      }
    }
    a.protocol->Flush();
    Pump(a, b);
    while (auto got = b.protocol->Receive()) {
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(Bytes(got->begin(), got->end()), expected.front());
      expected.erase(expected.begin());
    }
    // Delivers the remaining credit, so b's capture queue is empty before the roles swap.
    Pump(b, a);
    EXPECT_TRUE(expected.empty());
    EXPECT_TRUE(a.core.CheckStatus().ok()) << a.core.CheckStatus().message();
    EXPECT_TRUE(b.core.CheckStatus().ok()) << b.core.CheckStatus().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, TcpProtocolRoundTrip, ::testing::Values(0, 1, 2));

// Client and server protocols over a real two-socket connection of the TCP
// layer on loopback, each behind its own connection core.
class TcpProtocolOverTcp : public ::testing::TestWithParam<int> {
 protected:
  static constexpr std::uint64_t kMaxMessage = 16 << 20;

  TcpProtocolOverTcp() {
    client_shard_.SetCallbacks(client_events_);
    server_shard_.SetCallbacks(server_events_);
    connection::TcpServer::ServerParameters parameters;
    auto server = connection::TcpServer::Create(parameters, connection::testing_support::LoopbackV4(0),
                                                {&server_shard_}, *logger_, server_metrics_,
                                                kMaxMessage);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(server.ok()) << server.message();
    server_ = std::move(server).value();
  }

  // Turns both shards and the server until `done` holds. The predicate runs repeatedly and may do
  // work itself, as the one that drains and sends does.
  bool Drive(const std::function<bool()>& done) {
    return connection::testing_support::DriveUntil({&client_shard_, &server_shard_}, server_.get(),
                                                   done);
  }

  // Does for real sockets what CaptureTransport and Pump do elsewhere: reads the type from the
  // connection header, strips that byte and passes an owned copy to the core, with the socket
  // index as the stream.
  static void Route(End* end, std::span<const std::uint8_t> message, std::uint64_t socket) {
    auto parsed = ParseConnectionMessage(message);
    ASSERT_TRUE(parsed.ok());
    end->core.ReceivePayload(qsl::small_devector<std::uint8_t>(message.subspan(1)), socket,
                             parsed->message.payload_type);
  }

  connection::testing_support::CapturedLog log_;
  std::unique_ptr<logging::Logger> logger_ = connection::testing_support::MakeLogger(&log_);
  InternalMetrics client_metrics_, server_metrics_;
  connection::testing_support::Recorder client_events_, server_events_;
  connection::TcpShard client_shard_{*logger_, client_metrics_, kMaxMessage};
  connection::TcpShard server_shard_{*logger_, server_metrics_, kMaxMessage};
  // Declared last and so destroyed first, before the server shard it was given a pointer to.
  qsl::unique_ptr<connection::TcpServer> server_;
};

TEST_P(TcpProtocolOverTcp, MessagesFromOneByteToMegabytesBothWays) {
  const int compression = GetParam();
  connection::TcpShard::ClientParameters parameters;
  parameters.security = 0;
  parameters.socket_count = 2;
  parameters.timeout_ms = 20000;
  connection::TcpConnection* link =
      client_shard_.CreateClientConnection(server_->local_address().value(), parameters);
  ASSERT_NE(link, nullptr);
  End client(false, nullptr, qsl::make_unique<connection::TcpTransport>(link));
  client.core.transport()->Initiate();
  // The server's core can be built only once its side of the connection exists, so both ends must
  // have reported success first.
  ASSERT_TRUE(Drive([&] {
    return !client_events_.successes.empty() && !server_events_.successes.empty();
  }));
  End server(true, nullptr, qsl::make_unique<connection::TcpTransport>(server_events_.successes[0]));

  ProtocolSettings s = Tcp(2, 5);
  s.flow_control = ProtocolSettings_FlowControl{1 << 21, 1 << 21};
  if (compression > 0) {
    s.compression_upstream = CompressionParameters{3, 4194304};
    s.compression_downstream = CompressionParameters{3, 4194304};
  }
  const auto internal = Internal(6 << 20, compression == 2);
  ASSERT_TRUE(client.Start(s, internal));
  ASSERT_TRUE(server.Start(s, internal));
  // Set once both cores have a protocol to receive with. Nothing drives the shards between the
  // connection's success and this point, so no payload is missed.
  client_events_.on_receive = [&](auto*, auto message, auto socket) { Route(&client, message, socket); };
  server_events_.on_receive = [&](auto*, auto message, auto socket) { Route(&server, message, socket); };

  const std::vector<std::size_t> sizes = {1, 3, 1000, 65536, 1 << 20, 6 << 20, 2};
  for (int direction = 0; direction < 2; ++direction) {
    End& a = direction == 0 ? client : server;
    End& b = direction == 0 ? server : client;
    // The two streams travel on different sockets, so messages of one may overtake those of the
    // other.
    std::map<std::uint64_t, std::deque<Bytes>> expected;  // per stream id: order holds per stream
    std::size_t outstanding = 0;
    auto drain = [&] {
      // Nothing calls Flush in this test. Batches leave by size or after 5 ms of real time, so the
      // cores need a Tick on every pass to move on.
      a.core.Tick();
      b.core.Tick();
      while (auto got = b.protocol->Receive()) {
        bool found = false;
        // Receive returns bytes without a stream id, so the message is compared with the oldest
        // one expected on each stream. Looking only at the fronts makes a swap within a stream
        // fail.
        for (auto& [stream, list] : expected) {
          if (!list.empty() && list.front().size() == got->size() &&
              std::equal(list.front().begin(), list.front().end(), got->begin())) {
            list.pop_front();
            --outstanding;
            found = true;
            break;
          }
        }
        EXPECT_TRUE(found) << "unexpected message of " << got->size() << " bytes";
      }
    };
    unsigned seed = 100;
    for (std::size_t size : sizes) {
      for (std::uint64_t stream : {0ull, 1ull}) {
        Bytes m = Payload(size, seed++);
        ASSERT_TRUE(Drive([&] {
          drain();
          return a.Send(m, stream);
        }));
        // Recorded only after Send has succeeded. The message cannot be received earlier, because
        // draining happens inside Drive and before the Send in each pass.
        expected[stream].push_back(std::move(m));
        ++outstanding;
      }
    }
    ASSERT_TRUE(Drive([&] {
      drain();
      return outstanding == 0;
    })) << outstanding << " messages missing";
    EXPECT_TRUE(a.core.CheckStatus().ok()) << a.core.CheckStatus().message();
    EXPECT_TRUE(b.core.CheckStatus().ok()) << b.core.CheckStatus().message();
  }
  // The handlers refer to `client` and `server`, which are locals, while the recorders belong to
  // the fixture and outlive them.
  client_events_.on_receive = nullptr;
  server_events_.on_receive = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Compression, TcpProtocolOverTcp, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace quendalith::shunt::protocol
