// Coders on several threads at once: the codec's one-time initialisation
// and its read-only tables are shared; each thread's coders are its own.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundations/internal_metrics.h"
#include "shunt/datagram/erasure_coding.h"

namespace quendalith::shunt::protocol {
namespace {

TEST(ErasureCodingThreads, IndependentCodersShareTheCodec) {
  constexpr int kThreads = 4;
  InternalMetrics metrics;  // shared: its updates are atomic
  std::vector<int> delivered(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const ErasureCodecParameters params{10, 3, 8};
      auto sender = ErasureCoding::Create(params, std::nullopt, metrics);
      auto receiver = ErasureCoding::Create(std::nullopt, params, metrics);
      if (!sender.ok() || !receiver.ok()) return;
      int sent = 0;
      ErasureCoding::Callback deliver([&](ByteBuffer) { ++delivered[t]; });
      ErasureCoding::Callback lossy([&](ByteBuffer packet) {
        // Every fifth packet is lost: at most three of a block of 13, rebuilt.
        if (sent++ % 5 != 1) (void)receiver->Decode(std::move(packet), deliver);
      });
      for (int i = 0; i < 500; ++i) {
        std::vector<std::uint8_t> payload(100 + i % 700, static_cast<std::uint8_t>(i + t));
        (void)sender->Encode(ByteBuffer(payload.data(), payload.size()), lossy);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(delivered[t], 500) << "thread " << t;
}

}  // namespace
}  // namespace quendalith::shunt::protocol
