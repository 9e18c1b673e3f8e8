#include "shunt/tcp/sealing_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quendalith::shunt::connection {
namespace {

using std::chrono::microseconds;

constexpr std::size_t kLarge = 1000;
// Long enough that the thread never sleeps during a test once it woke.
constexpr microseconds kAwakeForever{60'000'000};

ByteBuffer Bytes(const std::string& text) {
  return ByteBuffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Records what was sealed, by whom, and can hold the sealing thread inside
// a seal until it is let go.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sealed;  // "<stream>:<first byte>" in order
  int on_thread = 0;
  bool hold = false;
  bool holding = false;

  void Record(std::size_t stream, const ByteBuffer& payload) {
    sealed.push_back(std::to_string(stream) + ":" + static_cast<char>(payload.data()[0]));
  }
  static void SealOnThread(void* self, std::size_t stream, ByteBuffer& payload) {
    auto& recorder = *static_cast<Recorder*>(self);
    std::unique_lock lock(recorder.mutex);
    recorder.holding = true;
    recorder.changed.notify_all();
    recorder.changed.wait(lock, [&] { return !recorder.hold; });
    recorder.holding = false;
    ++recorder.on_thread;
    recorder.Record(stream, payload);
  }
  // What a caller does with a write the thread refused.
  void Write(SealingThread& sealer, std::size_t stream, const std::string& text) {
    ByteBuffer payload = Bytes(text);
    if (sealer.Take(stream, payload)) return;
    std::lock_guard lock(mutex);
    Record(stream, payload);
  }
  // The sealing thread waits inside its next seal until Release.
  void Hold() {
    std::lock_guard lock(mutex);
    hold = true;
  }
  void Release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

// Large writes until one is taken: the first starts the thread, which takes
// writes once it runs.
void WriteUntilTaken(SealingThread& sealer, Recorder& recorder, char tag) {
  for (;;) {
    ByteBuffer payload = Bytes(std::string(kLarge, tag));
    if (sealer.Take(0, payload)) return;
    {
      std::lock_guard lock(recorder.mutex);
      recorder.Record(0, payload);
    }
    std::this_thread::yield();
  }
}

TEST(SealingThreadThreads, RefusesSmallWritesAndTheFirstLargeOneWhileNothingIsPending) {
  Recorder recorder;
  SealingThread sealer(&Recorder::SealOnThread, &recorder, kLarge, kAwakeForever);
  ByteBuffer small = Bytes("s");
  EXPECT_FALSE(sealer.Take(0, small));
  EXPECT_EQ(small.size(), 1u);  // left to the caller
  ByteBuffer large = Bytes(std::string(kLarge, 'L'));
  EXPECT_FALSE(sealer.Take(0, large));  // starts the thread, sealed by the caller
  EXPECT_EQ(large.size(), kLarge);
  EXPECT_EQ(sealer.pending(), 0u);
}

TEST(SealingThreadThreads, WritesBehindATakenOneAreTakenSmallOnesTooAndSealedInOrder) {
  Recorder recorder;
  SealingThread sealer(&Recorder::SealOnThread, &recorder, kLarge, kAwakeForever);
  recorder.Hold();
  WriteUntilTaken(sealer, recorder, 'A');
  // The thread is inside A's seal: everything written now queues behind it.
  {
    std::unique_lock lock(recorder.mutex);
    recorder.changed.wait(lock, [&] { return recorder.holding; });
  }
  ByteBuffer small = Bytes("b");
  EXPECT_TRUE(sealer.Take(1, small));
  recorder.Write(sealer, 0, std::string(kLarge, 'C'));
  recorder.Write(sealer, 1, "d");
  EXPECT_EQ(sealer.pending(), 4u);
  recorder.Release();
  sealer.Drain();
  EXPECT_EQ(sealer.pending(), 0u);
  std::lock_guard lock(recorder.mutex);
  ASSERT_GE(recorder.sealed.size(), 4u);
  const std::vector<std::string> last(recorder.sealed.end() - 4, recorder.sealed.end());
  EXPECT_EQ(last, (std::vector<std::string>{"0:A", "1:b", "0:C", "1:d"}));
  EXPECT_EQ(recorder.on_thread, 4);
}

// One writer, many writes of both sizes: whichever side seals each, they
// are sealed exactly once and in the order written.
TEST(SealingThreadThreads, AMixedRunIsSealedOnceInOrderWhoeverSealsIt) {
  Recorder recorder;
  // A short awake wait: the thread also sleeps and is woken during the run.
  SealingThread sealer(&Recorder::SealOnThread, &recorder, kLarge, microseconds(5));
  std::vector<std::string> written;
  for (int i = 0; i < 3000; ++i) {
    const char tag = static_cast<char>('a' + i % 26);
    const std::size_t stream = static_cast<std::size_t>(i % 3);
    const std::string text = i % 4 == 0 ? std::string(1, tag) : std::string(kLarge + i, tag);
    recorder.Write(sealer, stream, text);
    written.push_back(std::to_string(stream) + ":" + tag);
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sealer.Drain();
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.sealed, written);
}

TEST(SealingThreadThreads, StopSealsWhatWasTakenAndRefusesLaterWrites) {
  Recorder recorder;
  SealingThread sealer(&Recorder::SealOnThread, &recorder, kLarge, kAwakeForever);
  recorder.Hold();
  WriteUntilTaken(sealer, recorder, 'A');
  recorder.Write(sealer, 0, "b");
  std::thread stopper([&] { sealer.Stop(); });
  recorder.Release();
  stopper.join();
  EXPECT_EQ(sealer.pending(), 0u);
  ByteBuffer later = Bytes(std::string(kLarge, 'Z'));
  EXPECT_FALSE(sealer.Take(0, later));
  std::lock_guard lock(recorder.mutex);
  ASSERT_GE(recorder.sealed.size(), 2u);
  EXPECT_EQ(recorder.sealed.back(), "0:b");
  EXPECT_EQ(recorder.on_thread, 2);
}

}  // namespace
}  // namespace quendalith::shunt::connection
