// Arbitrary cookies, addresses and ids: verification never accepts a cookie
// of the wrong size and never reads past the input; a generated cookie
// always verifies for its own address and id.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shunt/datagram/cookie_verification.h"

using namespace quendalith::shunt::datagram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint64_t id = 0;
  std::memcpy(&id, data, 8);
  const std::size_t split = data[8] % (size - 8);
  const std::string_view address(reinterpret_cast<const char*>(data + 9), split);
  const std::span<const std::uint8_t> cookie(data + 9 + split, size - 9 - split);
  if (VerifyCookie(address, id, cookie) && cookie.size() != kCookieSize) std::abort();
  std::array<std::uint8_t, kCookieSize> made{};
  GenerateCookie(address, id, made);
  if (!VerifyCookie(address, id, made)) std::abort();
  return 0;
}
