// Two engines over seeded lossy channels on a virtual clock.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shunt/datagram/ikcp.h"
#include "shunt/datagram/testing/ikcp.h"
#include "tests/support/lossy_network.h"

namespace quendalith::shunt::datagram::testing {
namespace {

using quendalith::testing::LossyChannel;
using quendalith::testing::LossyOptions;

// Rates are fractions of 1 and apply to both directions; the test multiplies no probabilities
// itself, it only hands them to the channels.
struct LinkCase {
  double loss;
  double duplicate;
  double reorder;
  std::uint64_t seed;
};

// The index prefix makes each message distinct, so a lost, repeated or swapped one shows up when
// the vectors are compared. The drawn size is a minimum for the padding: index 17 gives just
// "17:", while index 5 may reach 4999 bytes, which takes four segments.
std::string Message(std::mt19937& rng, int index) {
  // Mostly small, some spanning several segments, a few empty.
  const std::size_t size = index % 17 == 0 ? 0 : (index % 5 == 0 ? rng() % 5000 : rng() % 300);
  std::string out = std::to_string(index) + ":";
  while (out.size() < size) out.push_back(static_cast<char>('a' + rng() % 26));
  return out;
}

void Configure(KcpEnd& end) {
  ikcp_nodelay(end.kcp, 1, 10, 2, 1);
  ikcp_wndsize(end.kcp, 128, 128);
  end.min_rto = 30;
}

class KcpEngineOverLossyLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(KcpEngineOverLossyLink, DeliversEveryMessageOnceInOrderBothWays) {
  const LinkCase c = GetParam();
  LossyOptions options;
  options.seed = c.seed;
  options.loss = c.loss;
  options.duplicate = c.duplicate;
  options.reorder = c.reorder;
  options.min_delay_ms = 5;
  options.max_delay_ms = 40;
  options.reorder_delay_ms = 25;
  LossyChannel a_to_b(options);
  // The other direction gets its own seed, so the two channels do not draw the same sequence of
  // losses and delays.
  options.seed = c.seed + 1000;
  LossyChannel b_to_a(options);
  KcpEnd a(11), b(11);
  Configure(a);
  Configure(b);

  std::mt19937 rng(static_cast<unsigned>(c.seed));
  constexpr int kMessages = 400;
  std::vector<std::string> a_sent, b_sent, a_got, b_got;
  int queued_a = 0, queued_b = 0;
  std::uint64_t now = 0;
  // Each pass is one virtual millisecond, so the limit is ten minutes of link time without any
  // sleeping.
  for (; now < 600000; ++now) {
    // Keep a bounded amount queued so the windows, not the queues, pace it.
    while (queued_a < kMessages && ikcp_waitsnd(a.kcp) < 256) {
      a_sent.push_back(Message(rng, queued_a++));
      ASSERT_EQ(a.Send(a_sent.back()), 0);
    }
    while (queued_b < kMessages / 2 && ikcp_waitsnd(b.kcp) < 256) {
      b_sent.push_back(Message(rng, queued_b++));
      ASSERT_EQ(b.Send(b_sent.back()), 0);
    }
    for (const auto& d : a_to_b.PopDue(now)) {
      // The clock has to be set before the input, because RTT samples are measured against it.
      b.kcp->current = static_cast<std::uint32_t>(now);
      ASSERT_EQ(b.Input(d), 0);
    }
    for (const auto& d : b_to_a.PopDue(now)) {
      a.kcp->current = static_cast<std::uint32_t>(now);
      ASSERT_EQ(a.Input(d), 0);
    }
    // Draining the receivers before the update frees their queues, so the flush announces the
    // larger window.
    for (auto& m : a.ReceiveAll()) a_got.push_back(std::move(m));
    for (auto& m : b.ReceiveAll()) b_got.push_back(std::move(m));
    ikcp_update(a.kcp, static_cast<std::uint32_t>(now));
    ikcp_update(b.kcp, static_cast<std::uint32_t>(now));
    for (const auto& d : a.TakeSent()) a_to_b.Push(d, now);
    for (const auto& d : b.TakeSent()) b_to_a.Push(d, now);
    // Full delivery is not enough to stop: the last acknowledgements may still be travelling, and
    // the histogram check below needs every segment acknowledged.
    if (b_got.size() == a_sent.size() && a_got.size() == b_sent.size() && queued_a == kMessages &&
        queued_b == kMessages / 2 && ikcp_waitsnd(a.kcp) == 0 && ikcp_waitsnd(b.kcp) == 0) {
      break;
    }
  }
  ASSERT_LT(now, 600000u) << "did not finish";
  EXPECT_EQ(b_got, a_sent);
  EXPECT_EQ(a_got, b_sent);
  if (c.loss > 0) {
    EXPECT_GT(a_to_b.counters().dropped, 0u);
    EXPECT_GT(a.resends, 0u);
  } else {
    EXPECT_EQ(a_to_b.counters().dropped, 0u);
  }
  if (c.duplicate > 0) {
    EXPECT_GT(a_to_b.counters().duplicated, 0u);
  }
  // Every acknowledged segment was counted once by transmissions needed.
  std::uint64_t counted = 0;
  for (std::uint32_t h : a.histogram) counted += h;
  // Sequence numbers start at 0, so snd_nxt equals the number of distinct segments sent.
  EXPECT_EQ(counted, a.kcp->snd_nxt);
}

INSTANTIATE_TEST_SUITE_P(
    LossRates, KcpEngineOverLossyLink,
    ::testing::Values(LinkCase{0.0, 0.0, 0.0, 1}, LinkCase{0.0, 0.05, 0.1, 2},
                      LinkCase{0.01, 0.05, 0.1, 3}, LinkCase{0.10, 0.05, 0.1, 4},
                      LinkCase{0.30, 0.05, 0.1, 5}, LinkCase{0.30, 0.2, 0.3, 6}),
    [](const ::testing::TestParamInfo<LinkCase>& info) {
      // Test names must be unique, so two cases that differ only in their seed would clash. The
      // cast truncates, so rates closer than one percent can clash too.
      return "loss" + std::to_string(static_cast<int>(info.param.loss * 100)) + "_dup" +
             std::to_string(static_cast<int>(info.param.duplicate * 100)) + "_reorder" +
             std::to_string(static_cast<int>(info.param.reorder * 100));
    });

}  // namespace
}  // namespace quendalith::shunt::datagram::testing
