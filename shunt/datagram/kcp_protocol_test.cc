/*
 * Runs the KCP protocol inside the real connection core, with time and network replaced by a
 * counter and in-memory queues, so a run is repeatable. An end owns a core, a capturing transport
 * and the protocol built for it; a pair joins a client and a server end on one clock. Sent
 * datagrams pile up in the sender's transport until a step moves them to the other end, directly
 * or over a seeded lossy link. Nothing happens between steps: a test sends, advances the clock,
 * lets both ends update, moves the datagrams and then receives. Single-end tests look at creation
 * alone, and the malformed-input tests hand datagrams straight to the protocol.
 */
#include "shunt/datagram/kcp_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shunt/runtime/connection_message.h"
#include "shunt/runtime/testing/connection.h"
#include "tests/support/lossy_network.h"

namespace quendalith::shunt::protocol {
namespace {

using connection::ConnectionImpl;
using connection::ConnectionProtocol;
using connection::ParseConnectionMessage;
using connection::testing::Bytes;
using connection::testing::RecordingCallbacks;

// An unreliable transport that keeps what the core sends (connection header removed).
class CaptureTransport final : public connection::Transport {
 public:
  explicit CaptureTransport(std::uint64_t mtu) : mtu_(mtu) {}
  const void* key() const override { return this; }
  qsl::string description() const override { return "capture"; }
  std::uint64_t payload_mtu() const override { return mtu_; }
  bool is_reliable() const override { return false; }
  void Initiate() override {}
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream) override {
    auto parsed = ParseConnectionMessage(payload.span());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(stream, 0u);
    EXPECT_EQ(parsed->message.payload_type, 0);
    // Measured while the header byte is still in front, so the limit covers the whole transport
    // payload: at MTU 1200 the protocol itself has 1199 bytes.
    EXPECT_LE(payload.size(), mtu_);
    payload.consume_front(1);
    sent.emplace_back(payload.begin(), payload.end());
  }
  // How many payloads had been sent at each hand-on.
  void HandOnBatch() override { hand_ons.push_back(sent.size()); }
  std::deque<Bytes> sent;
  // The values are queue lengths at that moment, so they equal a running total only while nothing
  // has been popped or cleared from `sent`.
  std::vector<std::size_t> hand_ons;

 private:
  std::uint64_t mtu_;
};

// Builds the KCP protocol on the test's clock and keeps a pointer to it.
class SpyFactory final : public connection::ConnectionProtocolFactory {
 public:
  // Keeps the address and not the time: the clock lambdas below read through it at each call, so a
  // test moves the protocol's time by changing its own counter.
  explicit SpyFactory(std::uint64_t* now) : now_(now) {}
  connection::ProtocolResult InstantiateClientProtocol(connection::ProtocolInterface& i,
                                                       const ProtocolSettings& s,
                                                       const connection::InternalSettings& n) override {
    return Keep(KcpProtocol::Create(i, s, n, [this] { return *now_; }));
  }
  connection::ProtocolResult InstantiateServerProtocol(connection::ProtocolInterface& i,
                                                       const ProtocolSettings& s,
                                                       const connection::InternalSettings& n) override {
    return Keep(KcpProtocol::Create(i, s, n, [this] { return *now_; }));
  }
  KcpProtocol* last = nullptr;

 private:
  // Ownership goes back to the core; `last` is a borrowed pointer for the test. After a failed
  // creation it is left as it was, which is null for a factory used once.
  connection::ProtocolResult Keep(connection::ProtocolResult r) {
    if (r.ok()) last = dynamic_cast<KcpProtocol*>(r.value().get());
    return r;
  }
  std::uint64_t* now_;
};

// One side of a connection. `protocol` is null until Start succeeds, and Send and Input use it
// unchecked, so a test has to check Start first. The members passed to `core` by reference are
// declared ahead of it, because members are built in declaration order.
struct End {
  End(bool server, std::uint64_t* now, std::uint64_t mtu = 1200)
      : logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        metrics(std::make_shared<InternalMetrics>()),
        core(logger, metrics, manager_metrics, server, callbacks,
             *reinterpret_cast<connection::GlobalProtocolState*>(&global_state)),
        factory(now) {
    auto t = qsl::make_unique<CaptureTransport>(mtu);
    // The raw pointer has to be taken before the move, since the core owns the transport from then
    // on.
    transport = t.get();
    core.transport() = qsl::unique_ptr<connection::Transport>(std::move(t));
  }
  bool Start(const ProtocolSettings& s, const connection::InternalSettings& n) {
    // The status is kept so that a test can look at the error code and message after a refused
    // creation.
    status = core.InstantiateProtocol(factory, s, n);
    protocol = factory.last;
    return status.ok();
  }
  bool Send(const Bytes& bytes, std::uint64_t stream = 0) {
    ConnectionProtocol::SendMessageT m{stream, 1, bytes};
    return protocol->SendMessage(m);
  }
  // Skips the core's parsing of the connection header, which fits what CaptureTransport stores, as
  // that byte is already gone. Stream 0 and type 0 are the same pair that the transport checks on
  // the way out.
  void Input(const Bytes& datagram) {
    protocol->InputPayload(qsl::small_devector<std::uint8_t>(datagram.data(), datagram.size()), 0, 0);
  }

  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<InternalMetrics> metrics;
  InternalMetrics manager_metrics;
  RecordingCallbacks callbacks;
  alignas(16) unsigned char global_state[16] = {};
  ConnectionImpl core;
  CaptureTransport* transport = nullptr;
  SpyFactory factory;
  KcpProtocol* protocol = nullptr;
  connection::ConnectionStatus status;
};

struct Options {
  int version = 2;
  bool fec = false;
  bool compression = false;
  std::uint32_t interval_ms = 10;
  std::uint32_t multiplex = 4;
  std::uint32_t window = 0;  // 0: no flow-control group
};

// Both ends are given this one object, and each picks the copies for its own role. The two
// directions carry different erasure-coding parameters, so upstream and downstream are not
// interchangeable.
ProtocolSettings Kcp(const Options& o) {
  ProtocolSettings s;
  s.kcp_settings.emplace();
  for (KcpParameters* p : {&s.kcp_settings->client, &s.kcp_settings->server}) {
    p->multiplex_level = o.multiplex;
    p->update_interval_ms = o.interval_ms;
  }
  if (o.window != 0) {
    s.flow_control.emplace();
    s.flow_control->client_receive_window_size_bytes = o.window;
    s.flow_control->server_receive_window_size_bytes = o.window;
  }
  if (o.fec) {
    s.erasure_codec_upstream = ErasureCodecParameters{4, 2, 8};
    s.erasure_codec_downstream = ErasureCodecParameters{6, 3, 12};
  }
  if (o.compression) {
    s.compression_upstream = CompressionParameters{};
    s.compression_downstream = CompressionParameters{};
  }
  return s;
}

// The default maximum is the largest 32-bit value, so the message limit plays no part unless a
// test passes a smaller one.
connection::InternalSettings Internal(int version, std::uint32_t max = 4294967295u) {
  connection::InternalSettings n = connection::InternalSettings::ShuntBinaryInternalSettings();
  n.kcp_version = static_cast<ProtocolSettings_Kcp::Version>(version);
  n.max_message_size_bytes = max;
  return n;
}

Bytes Payload(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  // Of each 64 bytes the first 32 repeat "abcdefg" and the other 32 are random, so compression has
  // something to gain but cannot shrink the body to almost nothing. The same size and seed give
  // the same bytes, which lets a receiver rebuild the expected message.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 64 < 32 ? 'a' + i % 7 : rng());
  return out;
}

// The "kcp_dropped_datagrams" gauge of the end's connection metrics; -1 when absent.
double DroppedDatagramsMetric(End& end) {
  for (const auto& gauge : end.metrics->GetMetricSamples(0).gauges) {
    if (std::string(gauge.key) == "kcp_dropped_datagrams") return gauge.value;
  }
  // A count is never negative, so a missing gauge cannot pass for a count of 0.
  return -1;
}

// Two cross-wired ends on one virtual clock, optionally over seeded lossy links.
struct Pair {
  explicit Pair(const Options& o, std::optional<testing::LossyOptions> lossy = std::nullopt,
                std::uint32_t client_max = 4294967295u, std::uint32_t server_max = 4294967295u)
      : client(false, &now), server(true, &now) {
    // The server is not started if the client fails, so its protocol stays null; tests check
    // `started` before they step the pair.
    started = client.Start(Kcp(o), Internal(o.version, client_max)) &&
              server.Start(Kcp(o), Internal(o.version, server_max));
    if (lossy) {
      up.emplace(*lossy);
      // The way down gets another seed, such as 1042 after 42, so the two links do not lose and
      // delay in the same pattern. `lossy` is a by-value copy, so the caller's options stay
      // unchanged.
      lossy->seed += 1000;
      down.emplace(*lossy);
    }
  }
  static void Move(End& from, End& to, std::optional<testing::LossyChannel>& link, std::uint64_t now) {
    // Whatever `to` sends while it takes a datagram lands in its own queue, not in the one drained
    // here, so this loop ends; those datagrams wait for a Move in the other direction.
    while (!from.transport->sent.empty()) {
      Bytes d = std::move(from.transport->sent.front());
      from.transport->sent.pop_front();
      if (link) {
        link->Push(d, now);
      } else {
        to.Input(d);
      }
    }
    if (link) {
      // Runs even when nothing new was sent, because datagrams pushed in earlier steps may only
      // now be due. Those not yet due stay in the link.
      for (auto& d : link->PopDue(now)) to.Input(Bytes(d.begin(), d.end()));
    }
  }
  // One tick: both ends update, datagrams cross.
  void Step(std::uint64_t ms = 5) {
    // The clock moves first, so both updates and both links see the same instant. The server's
    // queue is moved last, so anything it sends while taking the client's datagrams leaves in the
    // same step. At the default 5 ms, a 10 ms flush interval spans two steps.
    now += ms;
    client.protocol->Update();
    server.protocol->Update();
    Move(client, server, up, now);
    Move(server, client, down, now);
  }
  // Declared before the ends, which keep its address.
  std::uint64_t now = 100000;
  End client;
  End server;
  bool started = false;
  // An empty link means direct delivery within the step, with no loss or delay.
  std::optional<testing::LossyChannel> up;
  std::optional<testing::LossyChannel> down;
};

// Receives everything waiting at `end`, keyed by the first 8 bytes (stream id, sequence).
void Drain(End& end, std::vector<Bytes>& into) {
  while (auto m = end.protocol->Receive()) into.emplace_back(m->begin(), m->end());
}

// A message that names its stream and sequence in front of a seeded body.
Bytes Tagged(std::uint32_t stream, std::uint32_t seq, std::size_t size) {
  // The seed differs per message as long as sequences stay below 7919: stream 2, sequence 5 gives
  // 15843. The tag then overwrites the first 8 bytes, lowest byte first, and sizes below 8 grow to
  // 8 to hold it.
  Bytes b = Payload(size, stream * 7919 + seq);
  b.resize(std::max<std::size_t>(size, 8));
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(stream >> (8 * i));
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return b;
}

// Reverses Tagged and reads 8 bytes without a length check, which Tagged's minimum size allows
// for.
std::pair<std::uint32_t, std::uint32_t> Tag(const Bytes& b) {
  std::uint32_t s = 0, q = 0;
  for (int i = 0; i < 4; ++i) s |= std::uint32_t(b[i]) << (8 * i);
  for (int i = 0; i < 4; ++i) q |= std::uint32_t(b[4 + i]) << (8 * i);
  return {s, q};
}

// Sends `count` messages per direction over several stream ids and checks
// each arrives once, whole, and in order per stream.
void RoundTrip(Pair& pair, int count, const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> at_server, at_client;
  std::map<std::uint32_t, std::uint32_t> next_up, next_down;
  int sent_up = 0, sent_down = 0;
  // The step limit turns a stalled connection into a failed size check below instead of an endless
  // loop: 20000 steps of 5 ms are 100 s of virtual time.
  for (int step = 0; step < 20000 && (at_server.size() < std::size_t(count) || at_client.size() < std::size_t(count));
       ++step) {
    while (sent_up < count) {
      const std::uint32_t stream = sent_up % 5;
      // A refused send ends the burst without touching the counters, so the same message is tried
      // again after the next step. If the refusal came from a disconnect, the status checks below
      // end the test.
      if (!pair.client.Send(Tagged(stream, next_up[stream], sizes[sent_up % sizes.size()]), stream)) break;
      ++next_up[stream];
      ++sent_up;
    }
    while (sent_down < count) {
      const std::uint32_t stream = sent_down % 3;
      if (!pair.server.Send(Tagged(stream, next_down[stream], sizes[(sent_down + 1) % sizes.size()]), stream)) break;
      ++next_down[stream];
      ++sent_down;
    }
    pair.Step();
    Drain(pair.server, at_server);
    Drain(pair.client, at_client);
    ASSERT_TRUE(pair.client.core.CheckStatus().ok()) << pair.client.core.CheckStatus().message();
    ASSERT_TRUE(pair.server.core.CheckStatus().ok()) << pair.server.core.CheckStatus().message();
  }
  ASSERT_EQ(at_server.size(), std::size_t(count));
  ASSERT_EQ(at_client.size(), std::size_t(count));
  for (auto* received : {&at_server, &at_client}) {
    std::map<std::uint32_t, std::uint32_t> expect;
    for (const auto& m : *received) {
      auto [stream, seq] = Tag(m);
      // A lost, repeated or overtaken message shows up here as a wrong sequence number. Order is
      // checked within a stream, since different streams may overtake one another.
      ASSERT_EQ(seq, expect[stream]) << "stream " << stream;
      ++expect[stream];
      const bool up = received == &at_server;
      // Recover the send index from stream and sequence.
      const int streams = up ? 5 : 3;
      // Undoes the round-robin of the send loops: upward, send 13 went out as stream 3, sequence
      // 2, and 2 * 5 + 3 is 13 again.
      const int index = int(seq) * streams + int(stream);
      // Must match the size choice in the send loops, where the way down is one entry ahead. With
      // seven sizes, send 13 uses entry 6 upward and entry 0 downward.
      const std::size_t size = sizes[(index + (up ? 0 : 1)) % sizes.size()];
      ASSERT_EQ(m, Tagged(stream, seq, size));
    }
  }
}

class KcpProtocolRoundTrip : public ::testing::TestWithParam<std::tuple<int, bool, bool>> {};

TEST_P(KcpProtocolRoundTrip, MessagesOfManySizesBothWaysInOrder) {
  Options o;
  std::tie(o.version, o.fec, o.compression) = GetParam();
  Pair pair(o);
  ASSERT_TRUE(pair.started) << pair.client.status.message() << pair.server.status.message();
  // The 200000-byte message, uncompressed, is larger than one KCP message can be (127 * 1175 =
  // 149225 bytes without erasure coding), so it has to be split above KCP. The 3-byte entry goes
  // out as 8 bytes because of the tag.
  RoundTrip(pair, 120, {8, 100, 1500, 3, 40000, 256, 200000});
}

TEST_P(KcpProtocolRoundTrip, OverLossyLinksEveryMessageOnceInOrder) {
  Options o;
  std::tie(o.version, o.fec, o.compression) = GetParam();
  testing::LossyOptions lossy;
  lossy.seed = 42;
  lossy.loss = 0.05;
  lossy.duplicate = 0.02;
  lossy.reorder = 0.05;
  lossy.min_delay_ms = 1;
  lossy.max_delay_ms = 10;
  Pair pair(o, lossy);
  ASSERT_TRUE(pair.started);
  RoundTrip(pair, 150, {8, 256, 3000, 256, 20000});
  // Guards the test itself: without a dropped datagram, the run would say nothing about recovery
  // from loss.
  EXPECT_GT(pair.up->counters().dropped, 0u);
}

// Three versions, with and without erasure coding and compression, make 12 runs of each test
// above.
INSTANTIATE_TEST_SUITE_P(VersionsFecCompression, KcpProtocolRoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool(), ::testing::Bool()));

TEST(KcpProtocol, LayersFollowVersionAndNegotiatedGroups) {
  struct Case {
    const char* name;
    int version;
    bool fec;
    bool upstream_compression_only;
    std::uint64_t streams;
    KcpPacketizer::Level send, receive;
    std::uint64_t kcp_mtu;  // client, transport MTU 1200 (payload 1199)
  };
  // The MTUs follow from 1200 - 1 = 1199: erasure coding takes 7 bytes and the compressed level 1,
  // so both together leave 1191. With a multiplex level of 4 there are 5 KCP streams, but 4 at
  // version 2, where compression happens in the stream packer and the packetizer levels therefore
  // stay kNone.
  const Case cases[] = {
      {"v0", 0, false, false, 5, KcpPacketizer::Level::kNone, KcpPacketizer::Level::kNone, 1199},
      {"v1 plain", 1, false, false, 5, KcpPacketizer::Level::kPacked, KcpPacketizer::Level::kPacked, 1199},
      {"v1 upstream compression", 1, false, true, 5, KcpPacketizer::Level::kCompressed,
       KcpPacketizer::Level::kPacked, 1198},
      {"v2", 2, false, true, 4, KcpPacketizer::Level::kNone, KcpPacketizer::Level::kNone, 1199},
      {"v2 fec", 2, true, false, 4, KcpPacketizer::Level::kNone, KcpPacketizer::Level::kNone, 1192},
      {"v1 fec compression", 1, true, true, 5, KcpPacketizer::Level::kCompressed,
       KcpPacketizer::Level::kPacked, 1191},
  };
  for (const auto& c : cases) {
    std::uint64_t now = 1000;
    End client(false, &now);
    Options o;
    o.fec = c.fec;
    ProtocolSettings s = Kcp(o);
    if (c.upstream_compression_only) s.compression_upstream = CompressionParameters{};
    ASSERT_TRUE(client.Start(s, Internal(c.version))) << c.name << ": " << client.status.message();
    EXPECT_EQ(client.protocol->num_streams(), c.streams) << c.name;
    EXPECT_EQ(client.protocol->send_level(), c.send) << c.name;
    EXPECT_EQ(client.protocol->receive_level(), c.receive) << c.name;
    EXPECT_EQ(client.protocol->kcp_mtu(), c.kcp_mtu) << c.name;
    EXPECT_EQ(client.protocol->has_erasure_coding(), c.fec) << c.name;
    EXPECT_EQ(client.protocol->peer_window(), 262144u) << c.name;
    // A KCP segment spends 24 bytes on its header, and a message spans at most 127 segments: 127 *
    // (1199 - 24) = 149225 bytes.
    EXPECT_EQ(client.protocol->kcp().MaxMessageSize(), 127 * (c.kcp_mtu - 24)) << c.name;
  }
}

TEST(KcpProtocol, ServerTakesTheServerCopiesOfSettings) {
  std::uint64_t now = 1000;
  End server(true, &now);
  Options o;
  ProtocolSettings s = Kcp(o);
  s.kcp_settings->server.update_interval_ms = 33;
  s.flow_control.emplace();
  s.flow_control->client_receive_window_size_bytes = 100000;
  s.flow_control->server_receive_window_size_bytes = 200000;
  s.compression_downstream = CompressionParameters{};
  ASSERT_TRUE(server.Start(s, Internal(1)));
  EXPECT_EQ(server.protocol->flush_interval_ms(), 33u);
  // The server's peer is the client, so the client's receive window limits what it sends. The two
  // windows differ, so reading the wrong one fails here.
  EXPECT_EQ(server.protocol->peer_window(), FlowControl::RoundWindow(100000));
  // Downstream is the server's sending direction, so compressing it alone raises the send level
  // and leaves the receive level at kPacked.
  EXPECT_EQ(server.protocol->send_level(), KcpPacketizer::Level::kCompressed);
  EXPECT_EQ(server.protocol->receive_level(), KcpPacketizer::Level::kPacked);
}

TEST(KcpProtocol, RefusesCreationWhenTheMtuLeavesTooLittleForKcp) {
  struct Case {
    std::uint64_t transport_mtu;
    bool fec;
    int version;
    bool ok;
  };
  // payload MTU = transport MTU - 1; KCP needs 50, FEC 7 more, level 2 one more.
  const Case cases[] = {{51, false, 2, true}, {50, false, 2, false}, {2, false, 0, false},
                        {0, false, 0, false}, {58, true, 2, true},  {57, true, 2, false},
                        {59, true, 1, true},  {58, true, 1, false}};
  // Accepted and refused cases sit one byte apart: 51 - 1 = 50 just fits, 58 - 1 - 7 = 50 fits
  // with erasure coding, and version 1 needs 59 for its extra byte. A transport MTU of 0 has to be
  // refused as well, although 0 - 1 wraps to a huge number in unsigned arithmetic.
  for (const auto& c : cases) {
    std::uint64_t now = 1000;
    End client(false, &now, c.transport_mtu);
    Options o;
    o.fec = c.fec;
    // Brings in the compressed level's extra byte at version 1; at version 2 the packetizer adds
    // nothing for it.
    o.compression = true;
    const bool ok = client.Start(Kcp(o), Internal(c.version));
    EXPECT_EQ(ok, c.ok) << c.transport_mtu;
    if (!ok) {
      EXPECT_EQ(client.status.error().code, ErrorCode::INVALID_ARGUMENT);
      EXPECT_NE(client.status.message().find("too small for the KCP protocol"), std::string::npos)
          << client.status.message();
    }
  }
}

TEST(KcpProtocol, BadSettingsAreRefusedByTheLayerThatOwnsThem) {
  std::uint64_t now = 1000;
  Options o;
  o.multiplex = 0;
  End a(false, &now);
  EXPECT_FALSE(a.Start(Kcp(o), Internal(2)));
  // The layer's own text reaches the caller unchanged, without a prefix.
  EXPECT_EQ(a.status.message(), "invalid KCP multiplex level");
  End b(false, &now);
  ProtocolSettings s = Kcp(Options{});
  s.erasure_codec_upstream = ErasureCodecParameters{0, 2, 8};
  EXPECT_FALSE(b.Start(s, Internal(2)));
  EXPECT_EQ(b.status.error().code, ErrorCode::INVALID_ARGUMENT);
  End c(false, &now);
  // No KCP group at all: creation must report an error, not read the missing settings.
  ProtocolSettings none;
  EXPECT_FALSE(c.Start(none, Internal(2)));
}

TEST(KcpProtocol, MessageOfExactlyTheLimitPassesOneByteMoreDisconnects) {
  Options o;
  Pair pair(o, std::nullopt, 5000, 5000);
  ASSERT_TRUE(pair.started);
  EXPECT_TRUE(pair.client.Send(Bytes(5000, 7)));
  EXPECT_TRUE(pair.client.core.CheckStatus().ok());
  // The limit is inclusive, and going past it has two effects: the send returns false and the
  // connection is disconnected with the error.
  EXPECT_FALSE(pair.client.Send(Bytes(5001, 7)));
  auto status = pair.client.core.CheckStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(status.message(), "trying to send a message of size 5001B which exceeds the limit of 5000B");
}

TEST(KcpProtocol, ReassemblyBeyondTheReceiversLimitDisconnectsWithPayload) {
  Options o;
  // The client's limit is out of the way, so its own check lets 50000 bytes through and the
  // 1000-byte limit is met at the server, during reassembly.
  Pair pair(o, std::nullopt, 4294967295u, 1000);
  ASSERT_TRUE(pair.started);
  ASSERT_TRUE(pair.client.Send(Payload(50000, 3)));
  for (int i = 0; i < 100 && pair.server.core.CheckStatus().ok(); ++i) pair.Step();
  auto status = pair.server.core.CheckStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, ErrorCode::PAYLOAD);
}

TEST(KcpProtocol, MalformedDatagramsAreDroppedAndCountedNotFatal) {
  for (bool fec : {false, true}) {
    Options o;
    o.fec = fec;
    Pair pair(o);
    ASSERT_TRUE(pair.started);
    std::mt19937 rng(9);
    const std::vector<Bytes> garbage = {
        Bytes{}, Bytes{1}, Bytes(7, 0xff), Payload(24, 1), Payload(200, 2),
        // A KCP header naming stream 9999 with no data.
        Bytes{0x0f, 0x27, 0, 0, 81, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    for (const auto& g : garbage) pair.server.Input(g);
    for (int i = 0; i < 200; ++i) {
      Bytes d(1 + rng() % 300);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      pair.server.Input(d);
    }
    EXPECT_TRUE(pair.server.core.CheckStatus().ok()) << fec << ": " << pair.server.core.CheckStatus().message();
    // The counter counts what KCP refuses, and erasure coding stands in front of KCP on the way
    // in, so a count above 0 is expected only without it.
    if (!fec) {
      EXPECT_GT(pair.server.protocol->dropped_datagrams(), 0u);
    }
    // The count is visible where the user looks: the connection's metrics.
    EXPECT_EQ(DroppedDatagramsMetric(pair.server), pair.server.protocol->dropped_datagrams()) << fec;
    // An intact status is not enough: real messages must still pass both ways, in order, on the
    // connection that took the garbage.
    RoundTrip(pair, 20, {10, 3000});
  }
}

// A data segment of the peer: conversation, fragment number, sequence number.
Bytes PushSegment(std::uint32_t conversation, std::uint8_t fragment, std::uint32_t sn,
                  const std::string& data) {
  // Writes the 24-byte KCP header by hand, numbers lowest byte first, and then the data.
  // Conversation 1, fragment 2, number 1 and data "x" give 25 bytes that begin 1, 0, 0, 0, 81, 2,
  // 0, 1; the last two of these are the window, 0 + 1 * 256.
  Bytes out;
  const auto put32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(conversation);
  out.push_back(81);  // push
  out.push_back(fragment);
  out.push_back(0);
  out.push_back(1);  // window 256
  put32(0);          // time stamp
  put32(sn);
  // This field acknowledges the numbers below it, so 0 acknowledges nothing and leaves the
  // receiver's send side alone.
  put32(0);  // una
  put32(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A run of fragment numbers that does not count down by one was
// acknowledged already, so the peer never sends it again and nothing after
// it can be delivered: the stream used to stop for ever while each later
// datagram was dropped as malformed. The connection must fail instead,
// naming the stream and the fault; what was delivered before stays.
TEST(KcpProtocol, FragmentRunThatDoesNotCountDownFailsTheConnection) {
  struct Case {
    const char* name;
    // A fragment number says how many segments of the message still follow, so a message of three
    // carries 2, 1, 0. Going from 2 to 0 skips one, 1 to 2 counts up, and 126 to 0 breaks off a
    // long message.
    std::vector<std::uint8_t> fragments;  // in sequence order, from the next expected
    bool reversed;                        // sent last segment first
  };
  const std::vector<Case> cases = {
      {"2 then 0", {2, 0}, false},
      {"1 then 2", {1, 2}, false},
      {"126 then ordinary segments", {126, 0, 0, 0}, false},
      {"2 then 0, arriving out of order", {2, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    Pair pair(o);
    ASSERT_TRUE(pair.started);
    // One good message on stream 1 first: sequence number 0 taken.
    const Bytes first = Tagged(1, 0, 100);
    ASSERT_TRUE(pair.client.Send(first, 1));
    std::vector<Bytes> at_server;
    for (int i = 0; i < 20 && at_server.empty(); ++i) {
      pair.Step();
      Drain(pair.server, at_server);
    }
    ASSERT_EQ(at_server.size(), 1u);
    EXPECT_EQ(at_server[0], first);
    ASSERT_TRUE(pair.server.core.CheckStatus().ok());

    std::vector<Bytes> datagrams;
    for (std::uint32_t i = 0; i < c.fragments.size(); ++i) {
      // Numbers continue at 1, because the good message was small enough for one segment and took
      // 0. In the reversed case number 2 arrives first and has to wait for number 1 before the run
      // can be judged.
      datagrams.push_back(PushSegment(1, c.fragments[i], 1 + i, "x"));
    }
    if (c.reversed) std::reverse(datagrams.begin(), datagrams.end());
    for (const Bytes& d : datagrams) pair.server.Input(d);
    auto status = pair.server.core.CheckStatus();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, ErrorCode::TRANSPORT);
    EXPECT_EQ(status.message(),
              "KCP stream 1 input error: fragment numbers do not count down by one, so the "
              "stream can no longer deliver in order");
    // A stream that stops is not a malformed datagram.
    EXPECT_EQ(pair.server.protocol->dropped_datagrams(), 0u);
  }
}

TEST(KcpProtocol, ReceiveOnAnEmptyQueueSendsNothing) {
  Options o;
  Pair pair(o);
  ASSERT_TRUE(pair.started);
  // Drops whatever creation may have sent, so the last check sees just what Receive causes.
  pair.client.transport->sent.clear();
  EXPECT_EQ(pair.client.protocol->ReceiveQueueSize(), 0u);
  EXPECT_FALSE(pair.client.protocol->Receive().has_value());
  EXPECT_TRUE(pair.client.transport->sent.empty());
}

TEST(KcpProtocol, IdleOnlyOnceEverythingIsSentAndAcknowledged) {
  Options o;
  o.interval_ms = 10;
  Pair pair(o);
  ASSERT_TRUE(pair.started);
  for (int i = 0; i < 20; ++i) pair.Step();
  EXPECT_TRUE(pair.client.protocol->kcp().Idle());
  EXPECT_TRUE(pair.server.protocol->kcp().Idle());
  // In flight, then to be acknowledged by the server: an update with
  // nothing due at either point would stall the message. (Before the
  // flush the stream packer holds it, and the send asks for the update.)
  ASSERT_TRUE(pair.client.Send(Bytes(3000, 7)));
  // Past the 10 ms flush interval, so this Update moves the message from the stream packer into
  // KCP.
  pair.now += 20;
  pair.client.protocol->Update();
  EXPECT_FALSE(pair.client.protocol->kcp().Idle());
  // One direction only: the server now owes an acknowledgement that the client has not seen, so
  // neither side may count as idle.
  Pair::Move(pair.client, pair.server, pair.up, pair.now);
  EXPECT_FALSE(pair.server.protocol->kcp().Idle());
  for (int i = 0; i < 20; ++i) pair.Step();
  EXPECT_TRUE(pair.client.protocol->kcp().Idle());
  EXPECT_TRUE(pair.server.protocol->kcp().Idle());
  std::vector<Bytes> got;
  Drain(pair.server, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Bytes(3000, 7));
}

TEST(KcpProtocol, FlushIntervalBatchesAndZeroSendsAtOnce) {
  for (std::uint32_t interval : {0u, 50u}) {
    Options o;
    o.interval_ms = interval;
    Pair pair(o);
    ASSERT_TRUE(pair.started);
    pair.client.transport->sent.clear();
    ASSERT_TRUE(pair.client.Send(Bytes(100, 1)));
    if (interval == 0) {
      EXPECT_FALSE(pair.client.transport->sent.empty());
      continue;
    }
    EXPECT_TRUE(pair.client.transport->sent.empty());
    // 20 ms is short of the 50 ms interval, and the further 31 ms below make 51, just past it.
    pair.now += 20;
    pair.client.protocol->Update();
    EXPECT_TRUE(pair.client.transport->sent.empty());
    pair.now += 31;
    pair.client.protocol->Update();
    EXPECT_FALSE(pair.client.transport->sent.empty());
  }
}

// A stream flushes before the tick once it holds a quarter of the peer's
// window, and with a larger window once it holds 32 KiB: a burst must not
// wait a whole tick while the peer could already be taking its first part.
// The flush's datagrams are then handed on together, all of them.
TEST(KcpProtocol, AFullBatchFlushesBeforeTheTick) {
  struct Case {
    const char* name;
    std::uint32_t window;  // 0: the default of 256 KiB
    std::size_t first, second;
  };
  // The first message stays under the threshold and the second crosses it. A quarter of 64 KiB is
  // 16384 bytes, between 15000 and 20000; for the larger windows the quarter is above the 32768
  // cap, which lies between 30000 and 35000.
  for (const Case& c : {Case{"quarter of a 64 KiB window", 1u << 16, 15000, 5000},
                        Case{"32 KiB of the default window", 0, 30000, 5000},
                        Case{"32 KiB of a 4 MiB window", 1u << 22, 30000, 5000}}) {
    Options o;
    // Long enough that the tick plays no part: the clock stands still between the two sends, so
    // fullness alone can cause the flush.
    o.interval_ms = 1000;
    o.window = c.window;
    Pair pair(o);
    ASSERT_TRUE(pair.started) << c.name;
    pair.client.transport->sent.clear();
    ASSERT_TRUE(pair.client.Send(Bytes(c.first, 1))) << c.name;
    EXPECT_TRUE(pair.client.transport->sent.empty()) << c.name;
    EXPECT_TRUE(pair.client.transport->hand_ons.empty()) << c.name;
    ASSERT_TRUE(pair.client.Send(Bytes(c.second, 2))) << c.name;
    EXPECT_FALSE(pair.client.transport->sent.empty()) << c.name;
    // Exactly one hand-on, made after the last datagram was sent. A hand-on per datagram would
    // leave several entries, and an early one would hold a smaller number.
    EXPECT_EQ(pair.client.transport->hand_ons,
              std::vector<std::size_t>{pair.client.transport->sent.size()})
        << c.name;
    // What left early is whole and in order at the peer.
    for (int i = 0; i < 20; ++i) pair.Step(1000);
    std::vector<Bytes> got;
    Drain(pair.server, got);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0], Bytes(c.first, 1)) << c.name;
    EXPECT_EQ(got[1], Bytes(c.second, 2)) << c.name;
  }
}

}  // namespace
}  // namespace quendalith::shunt::protocol
