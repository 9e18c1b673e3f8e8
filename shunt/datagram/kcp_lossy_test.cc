// Two KCP stream sets cross-wired through their packetizers over seeded
// lossy channels on a virtual clock: fragmented multi-stream messages arrive
// exactly once, in order per stream.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "shunt/datagram/fragmentation.h"
#include "shunt/datagram/kcp.h"
#include "shunt/datagram/testing/kcp.h"
#include "tests/support/lossy_network.h"

namespace quendalith::shunt::datagram::testing {
namespace {

using quendalith::testing::LossyChannel;
using quendalith::testing::LossyOptions;
using Level = protocol::KcpPacketizer::Level;
using Messages = std::map<std::uint64_t, std::vector<std::vector<std::uint8_t>>>;

constexpr std::uint64_t kStreams = 4;
constexpr std::uint64_t kMaxMessage = 1u << 20;

// One end of the link, with a record of what it sent and got per stream. The side member must stay
// declared first, because the fragmentation is initialised from its kcp.
struct Endpoint {
  Endpoint(Level level, std::uint64_t seed)
      : side(Params(), 1200, level),
        fragmentation(side.kcp->MaxMessageSize(), kMaxMessage, side.kcp->NumStreams()),
        rng(static_cast<unsigned>(seed)) {}

  static KcpParameters Params() {
    KcpParameters p;
    p.multiplex_level = static_cast<std::uint32_t>(kStreams);
    p.update_interval_ms = 10;
    // Zero selects Kcp's built-in minimum RTO, not the absence of one.
    p.min_rto_ms = 0;
    return p;
  }

  std::vector<std::uint8_t> Payload(int index) {
    // Mostly small; some beyond one KCP message, so they travel in fragments.
    std::size_t size = rng() % 600;
    // Hits indices 0, 23, 46, 69, 92 and 115, so six of the 120 messages on each side are large.
    if (index % 23 == 0) size = side.kcp->MaxMessageSize() + rng() % 30000;
    std::vector<std::uint8_t> out(size);
    // The bytes depend on index and position, so swapped or misjoined messages compare unequal.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(index * 31 + i % 97);
    return out;
  }

  void SendOne(int index) {
    const std::uint64_t stream = rng() % kStreams;
    auto payload = Payload(index);
    // Recorded per stream in send order, which is the only order the streams promise.
    sent[stream].push_back(payload);
    auto fragmented =
        fragmentation.Fragment(protocol::FragmentBuffer(payload.data(), payload.size()), stream);
    ASSERT_TRUE(fragmented.ok()) << fragmented.message();
    ASSERT_TRUE(side.kcp->SendMessages(std::move(*fragmented)).ok());
  }

  // Counts segments still queued or not yet acknowledged, over all streams.
  std::uint64_t Waiting() const {
    std::uint64_t n = 0;
    for (std::uint64_t s = 0; s < kStreams; ++s) n += ikcp_waitsnd(side.kcp->control_block(s));
    return n;
  }

  void Input(const std::vector<std::uint8_t>& datagram) {
    auto r = side.kcp->InputPayload(protocol::KcpPacketizer::Buffer(datagram.data(), datagram.size()));
    ASSERT_TRUE(r.ok()) << r.message();
    for (auto& m : side.received) {
      auto whole = fragmentation.Defragment(protocol::FragmentBuffer(m.bytes.data(), m.bytes.size()), m.stream);
      ASSERT_TRUE(whole.ok()) << whole.message();
      // No value means that more fragments are needed, so only whole messages are recorded.
      if (whole->has_value()) got[m.stream].emplace_back((*whole)->begin(), (*whole)->end());
    }
    side.received.clear();
  }

  // The order matters: Update sets the windows, the KCP flush hands segments to the packetizer,
  // and the packetizer flush turns what is still queued into datagrams to collect.
  void Tick(std::uint64_t now, LossyChannel& out) {
    side.now = now;
    side.kcp->Update();
    side.kcp->Flush();
    ASSERT_TRUE(side.packetizer.Flush().ok());
    for (const auto& d : side.TakeDatagrams()) {
      ASSERT_LE(d.size(), 1200u);
      out.Push(d, now);
    }
  }

  KcpSide side;
  protocol::Fragmentation fragmentation;
  std::mt19937 rng;
  Messages sent, got;
};

struct Case {
  double loss;
  double duplicate;
  double reorder;
  Level level;
};

class KcpStreamsOverLossyLink : public ::testing::TestWithParam<Case> {};

TEST_P(KcpStreamsOverLossyLink, MessagesArriveOnceInOrderPerStream) {
  const Case c = GetParam();
  LossyOptions options;
  options.seed = 17;
  options.loss = c.loss;
  options.duplicate = c.duplicate;
  options.reorder = c.reorder;
  options.min_delay_ms = 10;
  options.max_delay_ms = 40;
  options.reorder_delay_ms = 30;
  LossyChannel client_to_server(options);
  // A second seed gives the two directions different loss patterns.
  options.seed = 18;
  LossyChannel server_to_client(options);
  Endpoint client(c.level, 1), server(c.level, 2);

  constexpr int kPerSide = 120;
  int client_sent = 0, server_sent = 0;
  std::uint64_t now = 1000;
  // Matching records alone are not enough: Waiting must also reach zero, which shows that the
  // acknowledgements came back too.
  auto done = [&] {
    return client_sent == kPerSide && server_sent == kPerSide && client.Waiting() == 0 &&
           server.Waiting() == 0 && server.got == client.sent && client.got == server.sent;
  };
  // Each pass is one virtual millisecond, up to 900 seconds. Sending pauses while 400 or more
  // segments wait, so the queues stay bounded.
  for (; now < 1000 + 900000 && !done(); ++now) {
    while (client_sent < kPerSide && client.Waiting() < 400) client.SendOne(client_sent++);
    while (server_sent < kPerSide && server.Waiting() < 400) server.SendOne(server_sent++);
    // Both clocks move before any input, so that samples are measured at this millisecond.
    client.side.now = server.side.now = now;
    for (const auto& d : client_to_server.PopDue(now)) server.Input(d);
    for (const auto& d : server_to_client.PopDue(now)) client.Input(d);
    // Matches the update interval of 10 ms in Params.
    if (now % 10 == 0) {
      client.Tick(now, client_to_server);
      server.Tick(now, server_to_client);
    }
    // A failed ASSERT in a helper only leaves that helper, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(done()) << "not finished after " << now - 1000 << " ms";
  EXPECT_EQ(server.got, client.sent);
  EXPECT_EQ(client.got, server.sent);
  // Proves that the channel really lost datagrams. The 1% case is left out because it might drop
  // none.
  if (c.loss >= 0.1) {
    EXPECT_GT(client_to_server.counters().dropped, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, KcpStreamsOverLossyLink,
    ::testing::Values(Case{0, 0, 0, Level::kCompressed}, Case{0.01, 0.05, 0.1, Level::kCompressed},
                      Case{0.10, 0.05, 0.1, Level::kPacked}, Case{0.10, 0.05, 0.1, Level::kCompressed},
                      Case{0.30, 0.1, 0.2, Level::kCompressed}, Case{0.10, 0.05, 0.1, Level::kNone}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // The level is part of the name because three cases share a loss of 10%, and test names must
      // be unique.
      return "loss" + std::to_string(static_cast<int>(info.param.loss * 100)) + "_level" +
             std::to_string(static_cast<int>(info.param.level));
    });

}  // namespace
}  // namespace quendalith::shunt::datagram::testing
