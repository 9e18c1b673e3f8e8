/*
 * Forwards calls on a connection handle to the manager connection behind the shared
 * implementation, and lets a pending connection start its attempt and cancel it. The sending,
 * flushing, shutdown and query methods use the implementation unchecked, so the handle must not be
 * empty.
 */
#include "shunt/runtime/connection.h"

#include "shunt/runtime/client_connection.h"

namespace quendalith::shunt {

Connection::~Connection() {
  // A moved-from handle holds null and asks for nothing, so moving a handle along does not end the
  // connection.
  if (impl_) impl_->manager_connection().RequestShutdown();
}

void Connection::SendRaw(const unsigned char* bytes, std::size_t length, std::uint64_t stream,
                         bool blocking) {
  impl_->manager_connection().SendRaw({bytes, length}, stream, blocking);
}

void Connection::SendRawBatch(std::span<const RawSend> messages, bool blocking) {
  impl_->manager_connection().SendRawBatch(messages, blocking);
}

void Connection::Flush() { impl_->manager_connection().Flush(); }

void Connection::RequestShutdown() { impl_->manager_connection().RequestShutdown(); }

const WorkerConfiguration* Connection::InitialConfiguration() const {
  return impl_->initial_configuration();
}

InternalMetrics::MetricSamples Connection::GetMetricSamples() { return impl_->GetMetricSamples(); }

ConnectionFuture::ConnectionFuture(qsl::unique_ptr<detail::ConnectionFutureImpl> impl)
    : impl_(std::move(impl)) {}
ConnectionFuture::ConnectionFuture(ConnectionFuture&&) noexcept = default;
ConnectionFuture& ConnectionFuture::operator=(ConnectionFuture&&) noexcept = default;
// Drops only this future's reference to a started connection; unlike Cancel, it requests no
// shutdown.
ConnectionFuture::~ConnectionFuture() = default;

void ConnectionFuture::OnComplete(CompletionCallback callback) {
  if (!impl_ || impl_->started_connection) return;
  // If start returns null, started_connection stays null and the check above lets a later call try
  // again.
  impl_->started_connection = impl_->start(std::move(callback));
}

void ConnectionFuture::Cancel() {
  if (impl_ && impl_->started_connection) {
    impl_->started_connection->manager_connection().RequestShutdown();
  }
}

}  // namespace quendalith::shunt
