// Shared set-up of the legacy stack's tests: a silent logger and loopback
// transport pairs.
#ifndef QUENDALITH_SHUNT_LEGACY_TESTING_LEGACY_H_
#define QUENDALITH_SHUNT_LEGACY_TESTING_LEGACY_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "foundations/logger.h"
#include "shunt/legacy/tcp.h"

namespace quendalith::shunt::testing {

using Bytes = std::vector<std::uint8_t>;

// Gives tests two connected Tcp transports in one process, with the logger and byte conversions
// they use. MakeTcpPair listens, runs Accept on a second thread while the calling thread connects,
// and returns when both calls have ended. The logger is one shared object that is never deleted,
// so it outlives the transports.
inline logging::Logger& QuietLogger() {
  static logging::Logger* const logger = new logging::Logger(logging::LogsinkConfigs{});
  return *logger;
}

inline Bytes ToBytes(const qsl::vector<std::uint8_t>& bytes) { return Bytes(bytes.begin(), bytes.end()); }
// Copies the view's whole length, embedded zero bytes included; a view made from a plain literal
// already ends at its first zero.
inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A connected TCP pair over 127.0.0.1: `server` listened and accepted,
// `client` connected.
struct TcpPair {
  std::unique_ptr<transport::Tcp> server;
  std::unique_ptr<transport::Tcp> client;
};

// Both ends get the same parameters and size limit, but `server_insert` goes to the server only.
inline TcpPair MakeTcpPair(transport::TcpParameters parameters = {},
                           std::uint64_t max_message_size = 8388608,
                           transport::InsertFunction server_insert = {}) {
  TcpPair pair;
  pair.server = std::make_unique<transport::Tcp>(parameters, ThreadAffinityParameters{},
                                                 max_message_size, QuietLogger(), server_insert);
  pair.client = std::make_unique<transport::Tcp>(parameters, ThreadAffinityParameters{},
                                                 max_message_size, QuietLogger(),
                                                 transport::InsertFunction());
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
  // real one is read back below.
  EXPECT_TRUE(pair.server->Listen(netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, 0)).ok());
  const auto address = pair.server->listening_address();
  EXPECT_TRUE(address.has_value());
  // std::launch::async matters: a deferred task would not call Accept until get(), after Connect
  // has returned.
  auto accepted = std::async(std::launch::async, [&] { return pair.server->Accept(10000); });
  auto connected = pair.client->Connect(*address, 10000);
  EXPECT_TRUE(connected.ok()) << connected.message();
  // Waits for the thread, which uses `pair` by reference, before `pair` is returned.
  auto accept_result = accepted.get();
  EXPECT_TRUE(accept_result.ok()) << accept_result.message();
  return pair;
}

}  // namespace quendalith::shunt::testing

#endif  // QUENDALITH_SHUNT_LEGACY_TESTING_LEGACY_H_
