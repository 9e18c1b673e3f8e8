// The peer's outgoing datagrams: every datagram put leaves exactly once, in
// the order it was put, however many threads put and flush at once and
// however long a send takes (this suite also runs under ThreadSanitizer).
#include "external/raknet/Source/outgoing_datagrams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace RakNet {
namespace {

// Records what it is asked to send: the socket's id and a 4-byte number
// each datagram carries. A send may be made slow to widen the races.
class RecordingSocket : public RakNetSocket2 {
 public:
  struct Sent {
    int socket;
    std::uint32_t number;
  };
  RecordingSocket(int id, std::vector<Sent>* log, std::mutex* mutex, bool slow)
      : id_(id), log_(log), mutex_(mutex), slow_(slow) {}
  RNS2SendResult Send(RNS2_SendParameters* parameters, const char*, unsigned int) override {
    std::uint32_t number = 0;
    std::memcpy(&number, parameters->data, sizeof number);
    if (slow_ && number % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> lock(*mutex_);
    log_->push_back({id_, number});
    return parameters->length;
  }

 private:
  int id_;
  std::vector<Sent>* log_;
  std::mutex* mutex_;
  bool slow_;
};

RNS2_SendParameters Datagram(std::uint32_t* number) {
  RNS2_SendParameters parameters;
  parameters.data = reinterpret_cast<char*>(number);
  parameters.length = sizeof *number;
  parameters.systemAddress = SystemAddress("127.0.0.1", 9);
  return parameters;
}

TEST(OutgoingDatagrams, SendsInPutOrderAcrossSocketsAndCopiesTheBytes) {
  std::vector<RecordingSocket::Sent> log;
  std::mutex mutex;
  RecordingSocket a(1, &log, &mutex, false);
  RecordingSocket b(2, &log, &mutex, false);
  OutgoingDatagrams outgoing;
  std::uint32_t numbers[4] = {10, 11, 12, 13};
  RNS2_SendParameters first[2] = {Datagram(&numbers[0]), Datagram(&numbers[1])};
  outgoing.Put(&a, first, 2);
  RNS2_SendParameters second = Datagram(&numbers[2]);
  outgoing.Put(&b, &second, 1);
  RNS2_SendParameters third = Datagram(&numbers[3]);
  outgoing.Put(&a, &third, 1);
  // The caller's buffers may change once Put returned.
  std::memset(numbers, 0, sizeof numbers);
  EXPECT_TRUE(outgoing.Pending());
  EXPECT_TRUE(log.empty());
  outgoing.Flush();
  ASSERT_EQ(log.size(), 4u);
  const int sockets[4] = {1, 1, 2, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(log[static_cast<std::size_t>(i)].socket, sockets[i]) << i;
    EXPECT_EQ(log[static_cast<std::size_t>(i)].number, 10u + static_cast<std::uint32_t>(i)) << i;
  }
  EXPECT_FALSE(outgoing.Pending());
}

TEST(OutgoingDatagrams, ClearDropsWhatIsQueued) {
  std::vector<RecordingSocket::Sent> log;
  std::mutex mutex;
  RecordingSocket a(1, &log, &mutex, false);
  OutgoingDatagrams outgoing;
  std::uint32_t number = 5;
  RNS2_SendParameters datagram = Datagram(&number);
  outgoing.Put(&a, &datagram, 1);
  outgoing.Clear();
  outgoing.Flush();
  EXPECT_TRUE(log.empty());
}

// As the peer uses it: threads put under one lock (the table) and flush
// after letting it go; a slow send keeps the sender busy while others put.
TEST(OutgoingDatagrams, ConcurrentPutsAndFlushesLoseNothingAndKeepTheOrder) {
  constexpr int kThreads = 4;
  constexpr std::uint32_t kEach = 2000;
  std::vector<RecordingSocket::Sent> log;
  std::mutex log_mutex;
  RecordingSocket socket(1, &log, &log_mutex, true);
  OutgoingDatagrams outgoing;
  std::mutex table;
  std::vector<std::uint32_t> put_order;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        std::uint32_t number = static_cast<std::uint32_t>(t) * kEach + i;
        {
          std::lock_guard<std::mutex> lock(table);
          RNS2_SendParameters datagram = Datagram(&number);
          outgoing.Put(&socket, &datagram, 1);
          put_order.push_back(number);
        }
        outgoing.Flush();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every Flush returned: nothing may be left behind.
  EXPECT_FALSE(outgoing.Pending());
  std::lock_guard<std::mutex> lock(log_mutex);
  ASSERT_EQ(log.size(), put_order.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    ASSERT_EQ(log[i].number, put_order[i]) << "position " << i;
  }
}

}  // namespace
}  // namespace RakNet
