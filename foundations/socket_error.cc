#include "foundations/socket_error.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundations/isprintf.h"

// The XSI form of strerror_r under its glibc name; <cstring> gives the GNU
// form once _GNU_SOURCE is defined, which g++ always does.
extern "C" int __xpg_strerror_r(int error_number, char* buffer, std::size_t size);

namespace quendalith::shunt::netcore::detail {
namespace {

constexpr int kFirstMapped = 11;   // EAGAIN
constexpr int kLastMapped = 115;   // EINPROGRESS
// Bounds the ERANGE retries; no system text comes near this.
constexpr std::size_t kMaxMessageBuffer = 64 * 1024;

constexpr std::array<ErrorCode, kLastMapped - kFirstMapped + 1> MakeTable() {
  std::array<ErrorCode, kLastMapped - kFirstMapped + 1> table{};
  for (auto& code : table) code = ErrorCode::OTHER;
  auto set = [&table](int e, ErrorCode code) { table[e - kFirstMapped] = code; };
  set(EAGAIN, ErrorCode::WOULD_BLOCK);
  set(EPIPE, ErrorCode::CONNECTION_CLOSED);
  set(ECONNRESET, ErrorCode::CONNECTION_CLOSED);
  set(ECONNREFUSED, ErrorCode::CONNECTION_CLOSED);
  set(EADDRINUSE, ErrorCode::ADDRESS_UNAVAILABLE);
  set(EADDRNOTAVAIL, ErrorCode::ADDRESS_UNAVAILABLE);
  set(EMSGSIZE, ErrorCode::MESSAGE_TOO_LARGE);
  set(ENETDOWN, ErrorCode::UNREACHABLE);
  set(ENETUNREACH, ErrorCode::UNREACHABLE);
  set(ENETRESET, ErrorCode::UNREACHABLE);
  set(EHOSTDOWN, ErrorCode::UNREACHABLE);
  set(EHOSTUNREACH, ErrorCode::UNREACHABLE);
  set(ETIME, ErrorCode::TIMED_OUT);
  set(ETIMEDOUT, ErrorCode::TIMED_OUT);
  set(EINVAL, ErrorCode::INVALID_STATE);
  set(EDESTADDRREQ, ErrorCode::INVALID_STATE);
  set(EISCONN, ErrorCode::INVALID_STATE);
  set(ENOTCONN, ErrorCode::INVALID_STATE);
  set(EALREADY, ErrorCode::INVALID_STATE);
  set(EINPROGRESS, ErrorCode::INVALID_STATE);
  set(ESHUTDOWN, ErrorCode::SHUT_DOWN);
  return table;
}

constexpr auto kErrnoTable = MakeTable();

}  // namespace

ErrorT<ErrorCode> ErrnoErrorWithText(ErrorCode code, int error_number, bool xsi);

ErrorCode ErrnoToErrorCode(int error_number) {
  if (error_number < kFirstMapped || error_number > kLastMapped) return ErrorCode::OTHER;
  return kErrnoTable[static_cast<std::size_t>(error_number - kFirstMapped)];
}

ErrorT<ErrorCode> GetErrnoError(int error_number, bool xsi) {
  const ErrorCode code = ErrnoToErrorCode(error_number);
  // Socket calls fail in destructors and shutdowns too: without memory for
  // the text the code alone goes.
  try {
    return ErrnoErrorWithText(code, error_number, xsi);
  } catch (const std::bad_alloc&) {
    return ErrorT<ErrorCode>{code, {}};
  }
}

ErrorT<ErrorCode> ErrnoErrorWithText(ErrorCode code, int error_number, bool xsi) {
  qsl::vector<char> buffer(256, '\0');
  for (;;) {
    const char* text = buffer.data();
    int failure;
    if (xsi) {
      // glibc's XSI form reports its failure as the return value.
      failure = __xpg_strerror_r(error_number, buffer.data(), buffer.size());
    } else {
      errno = 0;
      text = strerror_r(error_number, buffer.data(), buffer.size());
      failure = errno;
    }
    if (failure == ERANGE && buffer.size() < kMaxMessageBuffer) {
      buffer.assign(buffer.size() * 2, '\0');
      continue;
    }
    if (failure != 0 || text == nullptr) {
      return MakeError(code, qsl::isprintf("unknown error (%d)", error_number));
    }
    return MakeError(code, text);
  }
}

}  // namespace quendalith::shunt::netcore::detail
