/*
 * Checks the naming of status codes and the two conversions an error passes through, from socket
 * code to transport code to call status. Both parts are tables of cases, so a new code or mapping
 * needs a new row. The last checks cover how a converted error carries its message.
 */
#include "ngrpc/status.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ngrpc/tcp_utils.h"

namespace quendalith::ngrpc {
namespace {

// The values probe the edges of the name table: 16 is its last entry, 17 the first past it, 42
// lies in the gap before 100, and -1 must not be used as an index.
TEST(Status, NamesOfCodes) {
  struct Case {
    std::int32_t code;
    const char* name;
  };
  for (const Case& c : {Case{0, "OK"}, Case{1, "CANCELLED"}, Case{4, "DEADLINE_EXCEEDED"},
                        Case{8, "RESOURCE_EXHAUSTED"}, Case{13, "INTERNAL"},
                        Case{14, "UNAVAILABLE"}, Case{16, "UNAUTHENTICATED"},
                        Case{100, "NGRPC_CLIENT_ERROR"}, Case{17, "(UNKNOWN NGRPC STATUS CODE)"},
                        Case{42, "(UNKNOWN NGRPC STATUS CODE)"},
                        Case{-1, "(UNKNOWN NGRPC STATUS CODE)"}}) {
    EXPECT_STREQ(StatusCodeToString(c.code), c.name) << c.code;
  }
  EXPECT_TRUE(Status::kOk.ok());
  EXPECT_TRUE(Status::kOk.message.empty());
}

// Each row holds one socket code and the results of both steps: ADDRESS_UNAVAILABLE first becomes
// UNREACHABLE, then UNAVAILABLE. The value 77 matches no case of the first switch and so exercises
// its default.
TEST(Status, TransportAndSocketCodesConvert) {
  namespace netcore = shunt::netcore;
  struct Case {
    netcore::ErrorCode socket;
    ErrorCode transport;
    StatusCode status;
  };
  const Case cases[] = {
      {netcore::ErrorCode::WOULD_BLOCK, ErrorCode::WOULD_BLOCK, StatusCode::INTERNAL},
      {netcore::ErrorCode::CONNECTION_CLOSED, ErrorCode::PEER_CLOSED, StatusCode::INTERNAL},
      {netcore::ErrorCode::ADDRESS_UNAVAILABLE, ErrorCode::UNREACHABLE, StatusCode::UNAVAILABLE},
      {netcore::ErrorCode::MESSAGE_TOO_LARGE, ErrorCode::OTHER, StatusCode::INTERNAL},
      {netcore::ErrorCode::UNREACHABLE, ErrorCode::UNREACHABLE, StatusCode::UNAVAILABLE},
      {netcore::ErrorCode::TIMED_OUT, ErrorCode::TIMED_OUT, StatusCode::DEADLINE_EXCEEDED},
      {netcore::ErrorCode::INVALID_STATE, ErrorCode::OTHER, StatusCode::INTERNAL},
      {netcore::ErrorCode::OTHER, ErrorCode::OTHER, StatusCode::INTERNAL},
      {netcore::ErrorCode::UNKNOWN, ErrorCode::OTHER, StatusCode::INTERNAL},
      {netcore::ErrorCode::SHUT_DOWN, ErrorCode::OTHER, StatusCode::INTERNAL},
      {static_cast<netcore::ErrorCode>(77), ErrorCode::OTHER, StatusCode::INTERNAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertNetcoreErrorCode(c.socket), c.transport) << static_cast<int>(c.socket);
    // Starts from the expected transport code, not the converted one, so a fault in the first step
    // does not also fail the second.
    EXPECT_EQ(ConvertTransportErrorToStatusCode(c.transport), c.status);
  }
  // The conversion keeps the message and puts a non-empty context first.
  TransportResult<> failed = MakeError(ErrorCode::TIMED_OUT, "slow");
  // Without a context argument the message passes through unchanged; with "ctx" it gains the
  // prefix "ctx: ".
  auto same = failed.convert_error(ConvertTransportErrorToStatusCode);
  EXPECT_EQ(same.code, StatusCode::DEADLINE_EXCEEDED);
  EXPECT_STREQ(same.message.c_str(), "slow");
  EXPECT_STREQ(failed.convert_error(ConvertTransportErrorToStatusCode, "ctx").message.c_str(),
               "ctx: slow");
}

}  // namespace
}  // namespace quendalith::ngrpc
