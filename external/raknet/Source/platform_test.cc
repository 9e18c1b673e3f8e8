/*
 * Pins down the small platform helpers with fixed answers and time bounds: number formatting,
 * hashing, the clocks, the wake-up event and the generator's seeding. The tests share no state.
 * Waits that should end early are held to a bound far below their time-out, and waits that should
 * run out are held to their full length, so moderate scheduling delays do not matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/itoa.h"
#include "external/raknet/Source/rak_net_random.h"
#include "external/raknet/Source/signaled_event.h"
#include "external/raknet/Source/super_fast_hash.h"

namespace RakNet {
namespace {

// Base 10 writes a sign and base 16 does not: -255 gives ff, the digits of its magnitude. Bases 1
// and 17 are refused with an empty text. The smallest int is a case of its own because its
// magnitude does not fit a signed 32-bit value.
TEST(Itoa, BasesSignsAndBadBases) {
  struct Case {
    std::int32_t value;
    int base;
    const char* text;
  } cases[] = {
      {0, 10, "0"},        {-42, 10, "-42"},  {-255, 16, "ff"},   {255, 16, "ff"},
      {7, 1, ""},          {7, 17, ""},       {5, 2, "101"},      {2147483647, 10, "2147483647"},
      {-2147483647 - 1, 10, "-2147483648"},   {-2147483647 - 1, 16, "80000000"},
      {7777, 10, "7777"},
  };
  for (const Case& c : cases) {
    // Room for 32 binary digits, a sign and the terminator.
    char text[40];
    EXPECT_STREQ(Itoa(c.value, text, c.base), c.text) << c.value << " base " << c.base;
  }
}

TEST(SuperFastHashIncremental, KnownAnswers) {
  struct Case {
    std::string bytes;
    std::uint32_t initial;
    std::uint32_t hash;
  } cases[] = {
      {"a", 0, 0x93642e87u},
      {"ab", 5, 0x472042d7u},
      {"abc", 7, 0x46dbc939u},
      {std::string("\xff\x80\x91", 3), 1, 0x94947f24u},  // signed tail byte
      {"hello world", 11, 0xa68c6882u},
      {std::string("\xc8\xc9\xca\xcb\xcc\xcd\xce", 7), 123456789, 0x9c7af6d7u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuperFastHashIncremental(c.bytes.data(), static_cast<int>(c.bytes.size()), c.initial),
              c.hash)
        << c.bytes;
  }
  // With no bytes or no buffer the result is 0, and the start value 99 plays no part.
  EXPECT_EQ(SuperFastHashIncremental("abc", 0, 99), 0u);
  EXPECT_EQ(SuperFastHashIncremental(nullptr, 3, 99), 0u);
}

TEST(Clock, UnitsAgreeAndNeverGoBack) {
  TimeUS previous = GetTimeUS();
  for (int i = 0; i < 1000; ++i) {
    const TimeUS now = GetTimeUS();
    ASSERT_GE(now, previous);
    previous = now;
  }
  const TimeUS us = GetTimeUS();
  const Time ms = GetTime();
  // The milliseconds are read second, so they cannot be behind; read first, they could fall short
  // across a millisecond boundary.
  EXPECT_GE(ms, us / 1000);
  // 0xFFFFFFFB is 5 ticks before the 32-bit wrap, so 5 lies 10 ticks after it; the signed
  // difference survives the wrap in both directions.
  EXPECT_EQ(TimeMSElapsed(5, 0xFFFFFFFBu), 10);
  EXPECT_EQ(TimeMSElapsed(0xFFFFFFFBu, 5), -10);
}

TEST(SignaledEvent, SetBeforeWaitReturnsAtOnceAndClears) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  SignaledEvent event;
  event.InitEvent();
  const auto waited = [&event](std::int32_t timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    event.WaitOnEvent(timeout_ms);
    return std::chrono::steady_clock::now() - start;
  };
  // Set before the wait: it returns at once, far from its time-out.
  event.SetEvent();
  event.SetEvent();  // a second set before the wait is the same wake-up
  EXPECT_LT(waited(60000), seconds(5));
  // Cleared by that wait: the next one sleeps its whole time.
  EXPECT_GE(waited(100), milliseconds(100));
  // Set from another thread, before or during the wait.
  std::thread setter([&event] { event.SetEvent(); });
  EXPECT_LT(waited(60000), seconds(5));
  setter.join();
  EXPECT_GE(waited(100), milliseconds(100));
  // A wait of 0 clears a pending set without sleeping.
  event.SetEvent();
  event.WaitOnEvent(0);
  EXPECT_GE(waited(100), milliseconds(100));
  event.CloseEvent();
  RakSleep(0);
}

TEST(RakNetRandom, SeedFillsTheStateWithTheLcg) {
  RakNetRandom random;
  random.SeedMT(10);
  // Seed 10 becomes 11 because the low bit is forced on.
  EXPECT_EQ(random.StateWord(0), 11u);
  EXPECT_EQ(random.StateWord(1), 11u * 69069u);
  EXPECT_EQ(random.StateWord(2), 11u * 69069u * 69069u);
}

}  // namespace
}  // namespace RakNet
