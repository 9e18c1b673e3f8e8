#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "shunt/negotiation/binary_logger.h"
#include "shunt/negotiation/testing/binary_logger.h"

namespace quendalith::shunt::replay {
namespace {

using namespace testing;  // NOLINT: the logger's test helpers

std::span<const std::uint8_t> Text(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Several threads log at once while the writer writes: below the queue's
// capacity nothing is lost, and each thread's entries keep their order.
TEST(BinaryLoggerThreads, ConcurrentCallersLoseNothingBelowCapacity) {
  TempDirectory dir;
  constexpr int kThreads = 4;
  constexpr int kEach = 400;
  {
    BinaryLogger logger(BinaryLoggerParameters{qsl::string(dir.prefix()), 2, 1ull << 40});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string payload = std::to_string(t) + ":" + std::to_string(i);
          if (i % 2 == 0) {
            logger.LogSent(Text(payload), static_cast<std::uint64_t>(t),
                           RawMessageType::kClientToServer);
          } else {
            logger.LogReceived(Text(payload), RawMessageType::kServerToClient);
          }
        }
        logger.LogFlush();
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(logger.entries_dropped_count(), 0u);
  }
  const std::vector<Bytes> records = SplitRecords(ReadFile(dir.prefix() + "0.log"));
  ASSERT_EQ(records.size(), 1u + kThreads * (kEach + 1));
  // The clock pairing comes first, whatever the threads did.
  EXPECT_EQ(ParsedEntry(records[0]).payload(), "clock");
  std::vector<int> next(kThreads, 0);
  for (std::size_t r = 1; r < records.size(); ++r) {
    ParsedEntry entry(records[r]);
    EXPECT_FALSE(entry->entries_dropped());
    const std::string payload = entry.payload();
    if (payload == "flush") continue;
    const int t = std::stoi(payload.substr(0, payload.find(':')));
    EXPECT_EQ(payload, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// The file is a FIFO nobody reads yet: the writer blocks on it, the queue
// fills, and callers still return at once. Entries beyond the 2048 waiting
// are dropped and counted, and every entry queued after the first loss
// carries entries_dropped, also after the queue drains.
TEST(BinaryLoggerThreads, FullQueueDropsAndCountsWithoutBlockingCallers) {
  TempDirectory dir;
  const std::string path = dir.prefix() + "0.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A reader end must exist, or opening the FIFO for writing would wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  constexpr int kLogged = 3000;
  constexpr int kAfter = 10;
  Bytes written;
  std::thread reader;
  std::uint64_t dropped = 0;
  {
    BinaryLogger logger(BinaryLoggerParameters{qsl::string(dir.prefix()), 1, 1ull << 40});
    const std::string payload(1000, 'p');
    for (int i = 0; i < kLogged; ++i) {
      logger.LogSent(Text(std::to_string(i) + payload), 0, RawMessageType::kClientToServer);
    }
    // The writer holds at most a pipe's and a stream buffer's worth
    // (about 70 entries): most of the excess is lost.
    dropped = logger.entries_dropped_count();
    EXPECT_GE(dropped, static_cast<std::uint64_t>(kLogged - 2048 - 200));
    EXPECT_LE(dropped, static_cast<std::uint64_t>(kLogged - 2048));
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);  // blocking reads from here on
    reader = std::thread([fd, &written] {
      std::uint8_t buffer[65536];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        written.insert(written.end(), buffer, buffer + n);
      }
    });
    // Once the writer has caught up, entries are kept again, flagged.
    ASSERT_TRUE(Eventually([&] { return logger.queued_count() == 0; }));
    for (int i = kLogged; i < kLogged + kAfter; ++i) {
      logger.LogSent(Text(std::to_string(i)), 0, RawMessageType::kClientToServer);
    }
    EXPECT_EQ(logger.entries_dropped_count(), dropped);
    // Destruction writes what is queued into the FIFO, then closes it (EOF).
  }
  reader.join();
  ::close(fd);
  const std::vector<Bytes> records = SplitRecords(written);
  ASSERT_EQ(records.size(), 1u + kLogged + kAfter - dropped);
  bool lost = false;
  int previous = -1;
  for (std::size_t r = 1; r < records.size(); ++r) {
    ParsedEntry entry(records[r]);
    const int index = std::stoi(entry.payload());
    ASSERT_GT(index, previous);
    // A gap in the indices is a loss: from then on the flag is set.
    lost = lost || index != previous + 1;
    EXPECT_EQ(entry->entries_dropped(), lost) << "entry " << index;
    previous = index;
  }
  EXPECT_TRUE(lost);
  EXPECT_EQ(previous, kLogged + kAfter - 1);
}

}  // namespace
}  // namespace quendalith::shunt::replay
