/*
 * Builds the pieces the legacy transports share: names for shutdown types, the pass-through insert
 * function and the fixed error values. Making an error and logging it are separate steps. A
 * factory returns a fresh value and logs nothing; one of the two helpers at the end then turns it
 * into a text line and hands the same error back, so logging and returning fit in one expression.
 * Which helper applies depends on whether a lock is held.
 */
#include "shunt/legacy/transport.h"

#include <new>

namespace quendalith::shunt::transport {

const char* ShutdownTypeName(ShutdownType type) {
  switch (type) {
    case ShutdownType::kSend: return "send";
    case ShutdownType::kReceive: return "receive";
    case ShutdownType::kBoth: return "both";
  }
  // Reached only by a value outside the enumerators, such as one cast from 7.
  return "unknown";
}

InsertResult NoOpInsertFunction(const std::uint8_t* data, std::uint64_t length,
                                std::uint8_t /*stream*/) {
  // `storage` stays empty because the one span borrows the caller's bytes, which must therefore
  // live until the send returns. A length of 0 still gives one span, so the two lists stay equally
  // long.
  InsertResult result;
  result.pointers.push_back(data);
  result.lengths.push_back(length);
  return result;
}

ErrorT<ErrorCode> KInvalidMultiplexLevel() {
  return MakeError(ErrorCode::INVALID_ARGUMENT, "invalid multiplex level");
}
ErrorT<ErrorCode> KMessageTooLarge() { return MakeError(ErrorCode::PAYLOAD, "message too large"); }
ErrorT<ErrorCode> KTransportAlreadyInUse() {
  return MakeError(ErrorCode::INVALID_ARGUMENT, "transport already in use");
}
ErrorT<ErrorCode> KTransportAlreadyListening() {
  return MakeError(ErrorCode::INVALID_ARGUMENT, "transport already listening");
}
ErrorT<ErrorCode> KTransportNotConnected() {
  return MakeError(ErrorCode::INVALID_ARGUMENT, "transport not connected");
}
ErrorT<ErrorCode> KTransportNotListening() {
  return MakeError(ErrorCode::INVALID_ARGUMENT, "transport not listening");
}
ErrorT<ErrorCode> KTransportRemotePeerShutdown() {
  return MakeError(ErrorCode::REMOTE_SHUTDOWN, "transport remote peer closed the connection");
}
ErrorT<ErrorCode> KTransportWasShutdown() {
  return MakeError(ErrorCode::LOCAL_SHUTDOWN, "transport was shut down locally");
}
ErrorT<ErrorCode> KTransportRemotePeerTimedOut() {
  return MakeError(ErrorCode::TRANSPORT, "transport remote peer timed out");
}

namespace {

qsl::string TransportErrorText(const ErrorT<ErrorCode>& error) {
  qsl::string text(ErrorCodeToString(error.code));
  text += ": ";
  text += error.message;
  return text;
}

}  // namespace

ErrorT<ErrorCode> LogTransportError(const logging::Logger& logger, ErrorT<ErrorCode> error) {
  // The lambda reads `error` by reference, so the error is returned only after this call.
  logger.LogComputed(logging::Category::kNetStatus, logging::Level::kError,
                     [&] { return TransportErrorText(error); });
  return error;
}

ErrorT<ErrorCode> DeferTransportError(logging::DeferredLog& log, ErrorT<ErrorCode> error) {
  // The text is made whether or not a sink wants it (the filters are not
  // asked under a lock): without memory for it the line is dropped, never
  // the error, which may well be that memory ran out.
  try {
    log.Add(logging::Category::kNetStatus, logging::Level::kError, TransportErrorText(error));
  } catch (const std::bad_alloc&) {
  }
  return error;
}

}  // namespace quendalith::shunt::transport
