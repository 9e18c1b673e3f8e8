// The bridge session's move to a new bridge; see connection.h.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "foundations/basic_timeout.h"
#include "foundations/cancellable_resolve.h"
#include "foundations/isprintf.h"
#include "foundations/thread_affinity.h"
#include "protocol/gen/from_worker.pbio.h"
#include "shunt/legacy/connection.h"

namespace quendalith::shunt::legacy {

using logging::Category;
using logging::Level;

const qsl::vector<std::uint8_t>& KLastMsgToOldBridge() {
  static const qsl::vector<std::uint8_t>* const bytes = [] {
    pbio::lib::PbioRoot<pbio_temporary::quendalith::protocol::FromWorker> root;
    (void)root->add_last_msg_to_old_bridge();
    auto serialized = root->Serialize();
    return new qsl::vector<std::uint8_t>(serialized.ok() ? std::move(serialized.value())
                                                         : qsl::vector<std::uint8_t>{0x42, 0x00});
  }();
  return *bytes;
}

Status Connection::ClientInitiateMigration(
    const pbio_temporary::quendalith::protocol::ChangeBridge& change) {
  {
    // A refusal is logged once the lock is released (a log sink is the user's).
    std::optional<Status> refused;
    {
      std::lock_guard lock(mutex_);
      if (migration_ != nullptr || new_instance_ != nullptr) {
        refused = FailSessionLocked(MakeError(
            ErrorCode::PAYLOAD, "received change bridge message while a migration is already in progress"));
      } else if (change.port() > 65535) {
        // A clamped port would send the worker to a bridge nobody named.
        refused = FailSessionLocked(MakeError(
            ErrorCode::PAYLOAD,
            qsl::isprintf("received change bridge message with port %u out of range (at most 65535)",
                          static_cast<unsigned>(change.port()))));
      } else {
        migration_ = qsl::make_unique<Migration>();
      }
    }
    if (refused) return LogError(refused->error());
  }
  if (migration_thread_ && migration_thread_->joinable()) migration_thread_->join();
  migration_complete_.clear();
  qsl::string host(parameters_.use_external_host ? change.external_host() : change.internal_host());
  const auto port = static_cast<std::uint16_t>(change.port());
  migration_thread_.emplace([this, host = std::move(host), port]() mutable {
    detail::SetCurrentThreadAffinityMask(thread_affinity_.temporary_threads_affinity_mask);
    try {
      MigrationThread(std::move(host), port);
    } catch (const std::bad_alloc&) {
      // Nothing above this thread catches: the session fails instead.
      try {
        FailMigration(ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"});
      } catch (const std::bad_alloc&) {
      }
    }
  });
  return {};
}

Status Connection::FailSessionLocked(ErrorT<ErrorCode> error) {
  // The first failure is the one every later call reports.
  if (!migration_failed_.load()) {
    migration_result_ = Status(error);
    migration_failed_.store(true, std::memory_order_seq_cst);
  }
  return Status(std::move(error));
}

void Connection::FailMigration(ErrorT<ErrorCode> error) {
  {
    std::lock_guard lock(mutex_);
    (void)FailSessionLocked(std::move(error));
    // The record goes (with its pointer to a connecting transport) before
    // that transport is destroyed with the thread's state.
    migration_.reset();
  }
  Shutdown();
}

void Connection::MigrationThread(qsl::string host, std::uint16_t port) {
  // The budget runs on the monotonic clock, capped at seven days.
  const BasicTimeout<> deadline(parameters_.timeout_ms);
  {
    // A session shut down before the thread got going has nothing to move.
    std::lock_guard lock(mutex_);
    if (shut_down_ || migration_ == nullptr) return;
  }
  // A shutdown (the connection destroyed) stops the wait for the look-up,
  // which the join in the destructor would otherwise sit out.
  auto addresses = netcore::ResolveCancellable(
      netcore::Address::Family::UNSPECIFIED, host, port, deadline.time_remaining_ms(),
      qsl::function<bool()>([this] {
        std::lock_guard lock(mutex_);
        return shut_down_;
      }));
  if (!addresses.ok() && addresses.error().code == netcore::ErrorCode::SHUT_DOWN) return;
  if (!addresses.ok()) {
    return FailMigration(LogError(MakeError(
        ErrorCode::RESOLUTION, qsl::string("couldn't resolve migration target address ") + host +
                                   ": " + addresses.message())));
  }
  const netcore::Address target = addresses.value().front();
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::string("client migrating to new server on ") + target.string();
  });
  qsl::unique_ptr<transport::Transport> transport = transport_factory_();
  if (transport == nullptr) throw std::bad_alloc();
  {
    std::lock_guard lock(mutex_);
    if (migration_ == nullptr) return;  // ended meanwhile
    // Shutdown reaches a connecting transport only once it is registered:
    // after a shutdown, a connect would hold the thread for the whole budget.
    if (shut_down_) return;
    migration_->connecting_transport = transport.get();
  }
  if (auto connected = transport->Connect(target, deadline.time_remaining_ms()); !connected.ok()) {
    return FailMigration(connected.forward_error("couldn't connect to new bridge"));
  }
  logger_.Log(Category::kNetStatus, Level::kInfo, "client established connection to migration target");
  std::shared_ptr<Instance> old;
  std::unique_lock<std::mutex> old_lock;
  {
    std::unique_lock lock(mutex_);
    if (migration_ == nullptr) return;
    migration_->connecting_transport = nullptr;
    new_instance_ = std::make_shared<Instance>(metrics_, std::move(transport));
    // Published and enabled within one hold: a send never sees a new
    // instance whose caches are not set up.
    if (auto enabled = new_instance_->SetupAndEnableCaches(delta_encoding_.value_or(
            ProtocolSettings_DeltaEncoding{}));
        !enabled.ok()) {
      lock.unlock();
      return FailMigration(LogError(enabled.forward_error("couldn't set up diff caches")));
    }
    // Sends that chose the old instance before now have finished once its
    // lock is ours, so the last messages follow everything sent there.
    old = instance_;
    old_lock = std::unique_lock(old->mutex);
  }
  {
    const bool traced = logger_.IsEnabled(Category::kSent | Category::kNet, Level::kDebug);
    if (traced) logger_.Begin();
    const qsl::vector<std::uint8_t>& last = KLastMsgToOldBridge();
    for (std::uint32_t stream = 0; stream < old->transport->StreamCount(); ++stream) {
      LogSentMessage(last, Level::kDebug);
      auto sent = SendInternal(*old->transport, last.data(), last.size(), stream);
      if (!sent.ok()) {
        if (traced) logger_.End();
        old_lock.unlock();
        return FailMigration(sent.forward_error("couldn't complete migration"));
      }
    }
    if (traced) logger_.End();
  }
  old_lock.unlock();
  old.reset();
  const auto left = std::chrono::milliseconds(deadline.time_remaining_ms());
  if (!migration_complete_.wait_for(left)) {
    FailMigration(LogError(
        MakeError(ErrorCode::TIMEOUT, "migration timed out while waiting for last message")));
  }
}

Status Connection::BeginMigrationAsOldBridge() {
  if (IsClient()) {
    return LogError(MakeError(ErrorCode::INVALID_ARGUMENT, "only a bridge hands a worker over"));
  }
  {
    std::lock_guard lock(mutex_);
    if (migration_ == nullptr) {
      migration_ = qsl::make_unique<Migration>();
      migration_complete_.clear();
      return {};
    }
  }
  return LogError(MakeError(ErrorCode::INVALID_ARGUMENT, "a migration is already in progress"));
}

Status Connection::CountLastMessageFromOldBridge() {
  // A refusal is logged once the lock is released (a log sink is the user's).
  Status counted;
  {
    std::lock_guard lock(mutex_);
    counted = CountLastMessageFromOldBridgeLocked();
  }
  if (!counted.ok()) return LogError(counted.error());
  return {};
}

Status Connection::CountLastMessageFromOldBridgeLocked() {
  if (migration_ == nullptr) {
    return FailSessionLocked(
        MakeError(ErrorCode::PAYLOAD, "received unexpected last message from old bridge"));
  }
  if (new_instance_ == nullptr) {
    // The bridge answers only the worker's last messages, which follow the
    // new bridge's connection: a bridge out of that order is refused.
    return FailSessionLocked(MakeError(
        ErrorCode::PAYLOAD,
        "received unexpected last message from old bridge before the new bridge was connected"));
  }
  if (++migration_->last_messages_received < instance_->transport->StreamCount()) return {};
  (void)migration_complete_.get_and_set();
  instance_ = std::move(new_instance_);
  new_instance_.reset();
  migration_.reset();
  return {};
}

}  // namespace quendalith::shunt::legacy
