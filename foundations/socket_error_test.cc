/*
 * Checks how errno values turn into the socket layer's codes and texts. The first test runs a
 * table of expected pairs through both ErrnoToErrorCode and GetErrnoError, then counts the mapped
 * values; the others compare messages for the GNU and XSI forms of strerror_r, with and without a
 * system text. Error numbers are passed in directly, so no socket is opened.
 */
#include "foundations/socket_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quendalith::shunt::netcore {
namespace {

using detail::GetErrnoError;

TEST(SocketErrorCode, ErrnoValuesMapToTheirCodes) {
  struct Case {
    int error_number;
    ErrorCode code;
  };
  // The lookup table covers 11 to 115, so 10 and 116 sit one step outside it: an off-by-one in the
  // range check would index past the array instead of giving OTHER.
  const Case cases[] = {
      {EAGAIN, ErrorCode::WOULD_BLOCK},
      {EPIPE, ErrorCode::CONNECTION_CLOSED},
      {ECONNRESET, ErrorCode::CONNECTION_CLOSED},
      {ECONNREFUSED, ErrorCode::CONNECTION_CLOSED},
      {EADDRINUSE, ErrorCode::ADDRESS_UNAVAILABLE},
      {EADDRNOTAVAIL, ErrorCode::ADDRESS_UNAVAILABLE},
      {EMSGSIZE, ErrorCode::MESSAGE_TOO_LARGE},
      {ENETDOWN, ErrorCode::UNREACHABLE},
      {ENETUNREACH, ErrorCode::UNREACHABLE},
      {ENETRESET, ErrorCode::UNREACHABLE},
      {EHOSTDOWN, ErrorCode::UNREACHABLE},
      {EHOSTUNREACH, ErrorCode::UNREACHABLE},
      {ETIME, ErrorCode::TIMED_OUT},
      {ETIMEDOUT, ErrorCode::TIMED_OUT},
      {EINVAL, ErrorCode::INVALID_STATE},
      {EDESTADDRREQ, ErrorCode::INVALID_STATE},
      {EISCONN, ErrorCode::INVALID_STATE},
      {ENOTCONN, ErrorCode::INVALID_STATE},
      {EALREADY, ErrorCode::INVALID_STATE},
      {EINPROGRESS, ErrorCode::INVALID_STATE},
      {ESHUTDOWN, ErrorCode::SHUT_DOWN},
      // Not listed: all OTHER, including both ends of the table's range.
      {ECONNABORTED, ErrorCode::OTHER},
      {ENOBUFS, ErrorCode::OTHER},
      {ETOOMANYREFS, ErrorCode::OTHER},
      {EINTR, ErrorCode::OTHER},
      {EBADF, ErrorCode::OTHER},
      {ENOTSOCK, ErrorCode::OTHER},
      {EACCES, ErrorCode::OTHER},
      {EAFNOSUPPORT, ErrorCode::OTHER},
      {10, ErrorCode::OTHER},
      {116, ErrorCode::OTHER},
      {0, ErrorCode::OTHER},
      {-1, ErrorCode::OTHER},
      {100000, ErrorCode::OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(detail::ErrnoToErrorCode(c.error_number), c.code);
    EXPECT_EQ(GetErrnoError(c.error_number).code, c.code);
  }
  // The table's other holes inside the range are OTHER too.
  int mapped = 0;
  // Each comparison adds 0 or 1, so the sum is the number of values with a code other than OTHER.
  // It must equal the 21 set() calls in MakeTable: a mapping added there needs a row above and a
  // new count here.
  for (int e = 11; e <= 115; ++e) mapped += detail::ErrnoToErrorCode(e) != ErrorCode::OTHER;
  EXPECT_EQ(mapped, 21);
}

TEST(SocketErrorCode, MessageIsTheSystemTextWithoutPrefix) {
  for (int e : {0, ECONNRESET, ECONNABORTED, EAGAIN, ESHUTDOWN}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(GetErrnoError(e).message, std::strerror(e));
    // The XSI form writes its text into the caller's buffer, while the GNU form may return a
    // pointer to a string of its own; both paths must end in the same message.
    EXPECT_EQ(GetErrnoError(e, /*xsi=*/true).message, std::strerror(e));
  }
  EXPECT_EQ(GetErrnoError(ECONNRESET).message, "Connection reset by peer");
}

TEST(SocketErrorCode, ValuesWithoutSystemText) {
  // The GNU form gives the system's own text; the XSI form reports the
  // rejection, which becomes our own text.
  EXPECT_EQ(GetErrnoError(12345).message, "Unknown error 12345");
  // The XSI call returns a failure other than ERANGE here, so the loop does not retry with a
  // larger buffer and goes straight to the formatted fallback.
  EXPECT_EQ(GetErrnoError(12345, /*xsi=*/true).message, "unknown error (12345)");
  EXPECT_EQ(GetErrnoError(-7, /*xsi=*/true).message, "unknown error (-7)");
  EXPECT_EQ(GetErrnoError(-7, true).code, ErrorCode::OTHER);
}

}  // namespace
}  // namespace quendalith::shunt::netcore
