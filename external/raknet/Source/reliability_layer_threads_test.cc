// The calls a user thread may make on a layer the update thread is
// driving: statistics and the timeout (this suite also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "external/raknet/Source/testing/layer_pair.h"

namespace RakNet {
namespace {

TEST(ReliabilityLayerThreads, StatisticsAndTimeoutFromAnotherThread) {
  testing::LayerPair pair(testing::LinkConfig{0.1, 0.05, 3000, 2000, 5});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    RakNetStatistics stats;
    while (!done.load()) {
      pair.layer(0).GetStatistics(&stats);
      EXPECT_LE(stats.lossTotal, 1.0f);
      pair.layer(0).SetTimeoutTime(60000);
      EXPECT_EQ(pair.layer(0).GetTimeoutTime(), 60000u);
      std::this_thread::yield();
    }
  });
  for (std::uint32_t i = 0; i < 300; ++i) {
    std::vector<unsigned char> message(200, static_cast<unsigned char>(i));
    ASSERT_TRUE(pair.Send(0, message, ReliableOrdered));
    pair.Step();
  }
  const bool arrived = pair.RunUntil([&] { return pair.received(1).size() == 300; }, 100000);
  done.store(true);
  reader.join();
  ASSERT_TRUE(arrived);
  RakNetStatistics stats;
  pair.layer(0).GetStatistics(&stats);
  EXPECT_EQ(stats.total[USER_MESSAGE_BYTES_PUSHED], 300u * 200u);
}

}  // namespace
}  // namespace RakNet
