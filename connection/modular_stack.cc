#include "connection/modular_stack.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "foundations/basic_timeout.h"
#include "shunt/protocol_factory/protocol_factory.h"
#include "shunt/protocol_factory/session_stack_factory.h"

namespace quendalith {
namespace {

shunt::protocol::ProtocolFactoryImpl& Factory() {
  static shunt::protocol::ProtocolFactoryImpl factory;
  return factory;
}

class ModularStack final : public NetworkStack {
 public:
  ModularStack(qsl::unique_ptr<shunt::ClientConnectionManager> manager,
               shunt::Connection connection)
      : manager_(std::move(manager)), connection_(std::move(connection)) {}
  // The connection handle goes first (a graceful shutdown if still open),
  // then the runtime, which waits for that shutdown and stops its threads.
  ~ModularStack() override {
    connection_ = shunt::Connection();
    manager_.reset();
  }

  void SendRaw(const std::uint8_t* bytes, std::size_t size, std::int64_t stream_id) override {
    connection_.SendRaw(bytes, size, static_cast<std::uint64_t>(stream_id), true);
  }
  void SendRawBatch(std::span<const shunt::RawSend> messages) override {
    connection_.SendRawBatch(messages, true);
  }
  void Flush() override { connection_.Flush(); }
  void RequestShutdown() override { connection_.RequestShutdown(); }
  // The runtime's samples win over the connection's on equal names.
  InternalMetrics::MetricSamples GetMetricSamples() override {
    auto samples = manager_->GetMetricSamples();
    samples.Merge(connection_.GetMetricSamples());
    return samples;
  }

 private:
  qsl::unique_ptr<shunt::ClientConnectionManager> manager_;
  shunt::Connection connection_;
};

// Waits on the connect thread for the attempt's single completion.
class CompletionSlot {
 public:
  shunt::CompletionCallback Callback() {
    return [this](shunt::ConnectionResult result) {
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(result));
      done_.notify_all();
    };
  }
  // Cancels `future` once `cancelled` is set (read every 50 ms) and waits
  // on for the completion, which then reports the cancellation.
  shunt::ConnectionResult Wait(shunt::ConnectionFuture& future,
                               const std::atomic<bool>* cancelled) {
    std::unique_lock lock(mutex_);
    bool cancel_sent = false;
    while (!result_.has_value()) {
      if (cancelled == nullptr || cancel_sent) {
        done_.wait(lock, [this] { return result_.has_value(); });
        break;
      }
      if (done_.wait_for(lock, std::chrono::milliseconds(50),
                         [this] { return result_.has_value(); })) {
        break;
      }
      if (cancelled->load()) {
        lock.unlock();
        future.Cancel();
        cancel_sent = true;
        lock.lock();
      }
    }
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<shunt::ConnectionResult> result_;
};

}  // namespace

shunt::ClientConnectionManager::Parameters ModularRuntimeParameters(
    const shunt::ClientConnectionParameters& client) {
  shunt::ClientConnectionManager::Parameters out;
  const bool tcp = client.requested_settings.tcp_settings.has_value();
  out.execution.affinity_mask = 0;
  out.execution.udp_concurrency = tcp ? 0 : 1;
  out.execution.tcp_concurrency = tcp ? 1 : 0;
  out.execution.udp_tick_interval_ms = 1;
  out.execution.tcp_tick_interval_ms = 1;
  out.execution.routed_queue_capacity = 1024;
  out.link.bind_host = "0.0.0.0";
  out.link.bind_port = 0;
  out.graceful_shutdown_timeout_ms = 5000;
  out.protocol_factory = &Factory();
  static shunt::datagram::UdpSessionStackFactory session_stack_factory;
  out.session_stack_factory = &session_stack_factory;
  return out;
}

StackConnector ModularStackConnector(qsl::string host, std::uint16_t port,
                                     shunt::ClientConnectionParameters client,
                                     std::shared_ptr<logging::Logger> logger,
                                     shunt::BinaryLoggerParameters protocol_log) {
  return [host = std::move(host), port, client = std::move(client), logger = std::move(logger),
          protocol_log = std::move(protocol_log)](
             NetworkStackCallbacks callbacks) -> Result<EstablishedStack, shunt::ErrorCode> {
    // The client's time-out is what was left of the connect deadline.
    const Timeout deadline(client.connection_timeout_ms);
    auto manager = shunt::ClientConnectionManager::Create(ModularRuntimeParameters(client), logger);
    if (!manager.ok()) return manager.forward_error();
    // The runtime copies its callbacks; the layer's are move-only.
    auto shared = std::make_shared<NetworkStackCallbacks>(std::move(callbacks));
    shunt::Connection::Callbacks forward;
    forward.message_callback = [shared](qsl::small_devector<unsigned char, 0>&& bytes) {
      shared->message(std::move(bytes));
    };
    forward.messages_callback = [shared](std::span<qsl::small_devector<unsigned char, 0>> run) {
      if (shared->messages) {
        shared->messages(run);
        return;
      }
      for (auto& bytes : run) shared->message(std::move(bytes));
    };
    if (shared->views) {
      forward.views_callback = [shared](std::span<const std::span<const std::uint8_t>> run) {
        shared->views(run);
      };
    }
    forward.error_callback = [shared](const ErrorT<shunt::ErrorCode>& error) {
      shared->error(error);
    };
    const std::atomic<bool>* cancelled = shared->cancelled;
    if (cancelled != nullptr && cancelled->load()) {
      return MakeError(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled");
    }
    CompletionSlot slot;
    // The look-up of the host runs inside the start below, before any
    // future could be cancelled: it watches the flag itself.
    shunt::ClientConnectionParameters watched = client;
    watched.connect_cancelled = cancelled;
    shunt::ConnectionFuture future = manager.value()->InitiateClientConnection(
        host, port, watched, logger, std::move(forward), protocol_log);
    future.OnComplete(slot.Callback());
    shunt::ConnectionResult result = slot.Wait(future, cancelled);
    if (!result.ok()) {
      // No step of a connect outlives its deadline, the failed connection's
      // graceful shutdown included; a cancelled attempt does not wait at all.
      const bool cancel = cancelled != nullptr && cancelled->load();
      manager.value()->LimitGracefulShutdown(cancel ? 0 : deadline.time_remaining_ms());
      // Whichever step the cancel cut short (a look-up fails on its own).
      if (cancel) return MakeError(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled");
      return result.forward_error();
    }
    shunt::Connection connection = std::move(result.value());
    shunt::WorkerConfiguration configuration = *connection.InitialConfiguration();
    configuration.worker_layers.push_back(qsl::string("workerId:") + configuration.worker_id);
    return EstablishedStack{
        std::make_unique<ModularStack>(std::move(manager.value()), std::move(connection)),
        std::move(configuration)};
  };
}

}  // namespace quendalith
