// Stream configuration and the shared retransmission time-out estimate of
// a legacy KCP connection.
#include <gtest/gtest.h>

#include "shunt/legacy/kcp_fragments.h"
#include "shunt/legacy/kcp_stream.h"
#include "shunt/legacy/testing/kcp.h"

namespace quendalith::shunt::testing {
namespace {

TEST(KcpStream, ConfigurationReachesTheEngines) {
  auto parameters = InsecureKcpParameters(3);
  parameters.update_interval_ms = 1;  // below the engine's own 10 ms floor
  parameters.send_window_size = 16;   // raised to the minimum of 32
  parameters.recv_window_size = 16;
  auto pair = MakeKcpConnectionPair(parameters, parameters, {});
  ASSERT_TRUE(pair.client && pair.server);
  const auto& streams = pair.client->streams();
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].ToString(), "KCP control stream");
  EXPECT_EQ(streams[3].ToString(), "KCP stream 2");
  for (const auto& stream : streams) {
    EXPECT_EQ(stream.kcp()->interval, 1u);
    EXPECT_EQ(stream.kcp()->snd_wnd, 32u);
    EXPECT_EQ(stream.kcp()->fastresend, 2);
    EXPECT_GE(stream.mtu(), transport::detail::kMinKcpStreamMtu);
  }
}

TEST(KcpStream, ErasureCodingOverheadComesOffTheMtu) {
  auto plain = InsecureKcpParameters(1);
  auto coded = plain;
  coded.erasure_codec = transport::KcpErasureCodec{4, 2, 16};
  auto plain_pair = MakeKcpConnectionPair(plain, plain, {});
  auto coded_pair = MakeKcpConnectionPair(coded, coded, {});
  ASSERT_TRUE(plain_pair.client && coded_pair.client);
  EXPECT_EQ(plain_pair.client->streams()[1].mtu() - coded_pair.client->streams()[1].mtu(),
            protocol::GetFecOverhead());
}

TEST(KcpStream, RetransmissionTimeoutEstimate) {
  const struct {
    const char* name;
    std::uint8_t no_delay;
    std::uint32_t min_rto;
    std::vector<int> samples;
    int expected;
  } cases[] = {
      {"first sample", 1, 0, {40}, 120},               // 40 + max(80, 10)
      {"no-delay floor", 1, 0, {1}, 30},               // 1 + max(0, 10) < 30
      {"plain floor", 0, 0, {1}, 100},
      {"explicit floor", 0, 250, {40}, 250},
      {"capped", 0, 0, {100000}, 60000},
      {"smoothed", 1, 0, {40, 80}, 45 + 4 * 25},  // srtt 45, rttvar (40 + 60) / 4 = 25
      // A peer's echoed time stamp can make any sample: the smoothing must
      // not overflow (found by fuzzing).
      {"hostile samples", 1, 0, {603979776, 2147483647, 1632683780}, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parameters = InsecureKcpParameters(1);
    parameters.no_delay = c.no_delay;
    parameters.min_rto_ms = c.min_rto;
    parameters.update_interval_ms = 10;
    // No data is sent, so the engines take no samples of their own.
    auto pair = MakeKcpConnectionPair(parameters, parameters, {});
    ASSERT_TRUE(pair.client);
    pair.client->Stop();  // the estimator belongs to the connection thread
    int rto = 0;
    for (int sample : c.samples) rto = pair.client->EstimateRetransmissionTimeout(sample);
    EXPECT_EQ(rto, c.expected);
  }
}

}  // namespace
}  // namespace quendalith::shunt::testing
