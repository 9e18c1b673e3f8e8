// The network thread takes a block, fills it with a payload and queues it;
// the receiving thread checks it and gives it back, as a connection's two
// threads do. A block handed out twice at once would be overwritten while
// it is checked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "shunt/runtime/received_blocks.h"

namespace quendalith::shunt::connection {
namespace {

using Buffer = ReceivedBlocks::Buffer;

TEST(ReceivedBlocksThreads, ABlockIsNeverOutTwiceAcrossTheCopyingAndTakingThreads) {
  ReceivedBlocks blocks;
  blocks.SetLimit(1 << 20);
  constexpr int kPayloads = 3000;
  constexpr std::size_t kSize = 20000;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Buffer> queue;
  int reused = 0;
  int overwritten = 0;
  std::thread network([&] {
    for (int i = 0; i < kPayloads; ++i) {
      Buffer b = blocks.Take(kSize + static_cast<std::size_t>(i % 3) * 1000);
      if (b.capacity() != 0) ++reused;
      const std::size_t size = kSize + static_cast<std::size_t>(i % 3) * 1000;
      if (b.capacity() < size) b = Buffer(0, size, qsl::initial_capacity_tag{});
      b.resize(size);
      for (auto& byte : b) byte = static_cast<std::uint8_t>(i);
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(b));
      ready.notify_one();
    }
  });
  for (int i = 0; i < kPayloads; ++i) {
    Buffer b;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !queue.empty(); });
      b = std::move(queue.front());
      queue.pop_front();
    }
    for (std::uint8_t byte : b) {
      if (byte != static_cast<std::uint8_t>(i)) ++overwritten;
    }
    blocks.Give(std::move(b));
  }
  network.join();
  EXPECT_EQ(overwritten, 0);
  EXPECT_GT(reused, 0);
  EXPECT_LE(blocks.kept_bytes(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace quendalith::shunt::connection
