/*
 * Checks the cookie functions against an independent computation in Python, then their limits in
 * time, peer, length and secret. Each test starts with the same known secret and a hand-driven
 * clock, which makes buckets and digests predictable. The secret belongs to the whole process, so
 * the fixture sets it again after each test.
 */
#include "shunt/datagram/cookie_verification.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "foundations/testing/openssl.h"
#include "shunt/datagram/testing/cookie_secret.h"
#include "shunt/datagram/testing/session.h"

namespace quendalith::shunt::datagram {
namespace {

using testing::ManualClock;

const std::vector<std::uint8_t> kSecret = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two hex digits and the terminator snprintf writes.
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

// The same digest computed by Python's hashlib.
std::string PythonCookie(const std::string& algorithm, const std::string& peer, std::uint64_t id,
                         std::uint64_t bucket, std::size_t n) {
  // The '<QQ' format packs the id and the bucket as two little-endian 64-bit integers, the byte
  // layout the C++ side hashes. Two hex digits are kept per requested byte.
  const std::string script =
      "import hashlib,struct;"
      "h=hashlib." + algorithm + "(bytes.fromhex('" + Hex(kSecret) + "')+b'" + peer +
      "'+struct.pack('<QQ'," + std::to_string(id) + "," + std::to_string(bucket) + "));"
      "print(h.hexdigest()[:" + std::to_string(2 * n) + "])";
  std::string out = quendalith::testing_support::Run("/usr/bin/python3 -c \"" + script + "\"");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetCookieSecretForTesting(kSecret); }
  // Later tests of this program need cookies that verify.
  void TearDown() override { testing::SetCookieSecretForTesting(kSecret); }
  ManualClock clock_{1'000'000};  // bucket 250 starts here
};

TEST_F(CookieTest, MatchesHashlib) {
  std::array<std::uint8_t, kCookieSize> cookie{};
  GenerateCookie("127.0.0.1:4000", 0x0123456789ABCDEF, cookie);
  EXPECT_EQ(Hex(cookie), PythonCookie("sha256", "127.0.0.1:4000", 0x0123456789ABCDEF, 250, 16));

  // Longer than a SHA-256 digest: SHA-512.
  std::array<std::uint8_t, 40> wide{};
  // The bucket is passed in directly, so the manual clock plays no part here.
  detail::CookieDigest("[::1]:7", 7, 3, wide);
  EXPECT_EQ(Hex(wide), PythonCookie("sha512", "[::1]:7", 7, 3, 40));
  std::array<std::uint8_t, 70> widest{};
  detail::CookieDigest("[::1]:7", 7, 3, widest);
  EXPECT_EQ(Hex(std::span(widest).first(64)), PythonCookie("sha512", "[::1]:7", 7, 3, 64));
  // SHA-512 ends after 64 bytes, so the last 6 of the 70 stay zero.
  EXPECT_EQ(Hex(std::span(widest).last(6)), "000000000000");
}

TEST_F(CookieTest, VerifiesForFourMoreBuckets) {
  std::array<std::uint8_t, kCookieSize> cookie{};
  GenerateCookie("127.0.0.1:4000", 99, cookie);  // made at the start of a bucket
  struct Step {
    std::uint64_t advance_ms;
    bool valid;
  };
  // The advances add up: 0, 16,000, 19,999 and 20,000 ms after creation fall in buckets 250, 254,
  // 254 and 255. From 255 the oldest accepted bucket is 251, so the last step fails.
  const Step steps[] = {{0, true}, {16'000, true}, {3'999, true}, {1, false}};
  for (const Step& step : steps) {
    clock_.Advance(step.advance_ms);
    EXPECT_EQ(VerifyCookie("127.0.0.1:4000", 99, cookie), step.valid)
        << "at " << ManualClock::Now();
  }
}

TEST_F(CookieTest, BoundToAddressAndId) {
  std::array<std::uint8_t, kCookieSize> cookie{};
  GenerateCookie("127.0.0.1:4000", 99, cookie);
  // The positive check comes first so that the refusals below can be blamed on the one changed
  // input.
  EXPECT_TRUE(VerifyCookie("127.0.0.1:4000", 99, cookie));
  EXPECT_FALSE(VerifyCookie("127.0.0.1:4000", 98, cookie));
  EXPECT_FALSE(VerifyCookie("127.0.0.1:4001", 99, cookie));
  EXPECT_FALSE(VerifyCookie("127.0.0.2:4000", 99, cookie));
  // Changing a single bit of the last byte shows that the comparison reaches the end of the
  // cookie.
  cookie[15] ^= 1;
  EXPECT_FALSE(VerifyCookie("127.0.0.1:4000", 99, cookie));
}

TEST_F(CookieTest, OnlyFullSizeCookiesVerify) {
  std::array<std::uint8_t, kCookieSize> cookie{};
  GenerateCookie("127.0.0.1:4000", 99, cookie);
  EXPECT_FALSE(VerifyCookie("127.0.0.1:4000", 99, {}));
  EXPECT_FALSE(VerifyCookie("127.0.0.1:4000", 99, std::span(cookie).first(8)));
  std::array<std::uint8_t, 17> longer{};
  // The first 16 bytes are a valid cookie, so only the length can cause the refusal.
  std::copy(cookie.begin(), cookie.end(), longer.begin());
  EXPECT_FALSE(VerifyCookie("127.0.0.1:4000", 99, longer));
}

TEST_F(CookieTest, NothingVerifiesWithoutASecret) {
  testing::SetCookieSecretForTesting({});
  std::array<std::uint8_t, kCookieSize> cookie{};
  GenerateCookie("127.0.0.1:4000", 99, cookie);
  EXPECT_NE(Hex(cookie), std::string(32, '0'));  // generation still fills the span
  EXPECT_FALSE(VerifyCookie("127.0.0.1:4000", 99, cookie));
}

}  // namespace
}  // namespace quendalith::shunt::datagram
