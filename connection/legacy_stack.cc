#include "connection/legacy_stack.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "foundations/library_thread.h"
#include "protocol/gen/to_worker.pbio.h"

namespace quendalith {
namespace {

using pbio_temporary::quendalith::protocol::ToWorker;

class LegacyStack final : public NetworkStack {
 public:
  LegacyStack(qsl::unique_ptr<shunt::LegacyClient> client, NetworkStackCallbacks callbacks,
              std::uint64_t receive_mask)
      : client_(std::move(client)), callbacks_(std::move(callbacks)) {
    reader_ = std::thread([this, receive_mask] {
      // Nothing above the reader catches: the connection fails instead.
      detail::RunLibraryThread(receive_mask, [this] { ReaderThread(); }, [this]() noexcept {
        Report(ErrorT<shunt::ErrorCode>{shunt::ErrorCode::PAYLOAD, "out of memory"});
      });
    });
  }
  ~LegacyStack() override {
    client_->Shutdown();
    if (reader_.joinable()) reader_.join();
    client_.reset();
  }

  void SendRaw(const std::uint8_t* bytes, std::size_t size, std::int64_t stream_id) override {
    auto sent = client_->SendRaw(bytes, size, static_cast<std::uint64_t>(stream_id));
    if (!sent.ok()) Report(sent.error());
  }
  // What the layer took from its queue goes to the bridge session under
  // one take of its locks.
  void SendRawBatch(std::span<const shunt::RawSend> messages) override {
    auto sent = client_->SendRawBatch(messages);
    if (!sent.ok()) Report(sent.error());
  }
  void Flush() override {}
  void RequestShutdown() override { client_->Shutdown(); }
  InternalMetrics::MetricSamples GetMetricSamples() override {
    std::lock_guard lock(metrics_mutex_);
    return client_->GetMetricSamples();
  }

 private:
  void ReaderThread() {
    for (;;) {
      auto received = client_->RecvRaw();
      if (!received.ok()) {
        Report(received.error());
        return;
      }
      const qsl::vector<std::uint8_t>& bytes = received.value();
      callbacks_.message(qsl::small_devector<std::uint8_t>(bytes.data(), bytes.size()));
    }
  }
  // The first error ends the connection: the session is shut down (which
  // ends the reader) and the layer hears of it once.
  void Report(const ErrorT<shunt::ErrorCode>& error) noexcept {
    if (reported_.exchange(true)) return;
    try {
      client_->Shutdown();
    } catch (const std::bad_alloc&) {
    }
    callbacks_.error(error);
  }

  qsl::unique_ptr<shunt::LegacyClient> client_;
  NetworkStackCallbacks callbacks_;
  std::atomic<bool> reported_{false};
  std::mutex metrics_mutex_;
  std::thread reader_;
};

// How often a connect attempt looks at its cancel flag: a Destroy of the
// future waits about this long before the attempt starts to give up.
constexpr std::chrono::milliseconds kCancelPoll(10);

// Cancels the client's connect attempt once `cancelled` is set, until
// destroyed (which the attempt's end does).
class CancelWatch {
 public:
  CancelWatch(shunt::LegacyClient& client, const std::atomic<bool>* cancelled,
              std::uint64_t affinity_mask) {
    if (cancelled == nullptr) return;
    thread_ = std::thread([this, &client, cancelled, affinity_mask] {
      // Out of memory in the cancel leaves the attempt marked cancelled
      // (the mark needs none); it ends at its next look or its deadline.
      detail::RunLibraryThread(affinity_mask, [&] { Watch(client, *cancelled); }, []() noexcept {});
    });
  }
  ~CancelWatch() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  void Watch(shunt::LegacyClient& client, const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      if (cancelled.load()) {
        lock.unlock();
        client.CancelConnect();
        return;
      }
      changed_.wait_for(lock, kCancelPoll);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

Result<shunt::WorkerConfiguration, shunt::ErrorCode> ParseLegacyInitialConfiguration(
    std::span<const std::uint8_t> bytes) {
  const auto failed = MakeError(shunt::ErrorCode::PAYLOAD,
                                "failed to parse initial configuration received on client");
  pbio::lib::PbioRoot<ToWorker> root;
  if (!root->MergeFrom(bytes).ok()) return failed;
  auto update = root->configuration_update();
  if (!update) return failed;
  shunt::WorkerConfiguration configuration;
  configuration.worker_id = qsl::string(update->worker_id());
  for (const auto& flag : update->worker_flag()) {
    configuration.worker_flags.insert_or_assign(qsl::string(flag.name()), qsl::string(flag.value()));
  }
  if (auto attributes = update->attribute_set()) {
    for (std::string_view attribute : attributes->attribute()) {
      configuration.worker_layers.push_back(qsl::string(attribute));
    }
  }
  // The session reads the diff settings of the same record: damage there
  // fails this parse too, so the two never disagree on a first message.
  (void)update->component_diff_default();
  (void)update->component_diff_settings_as_map();
  // A reader that failed half-way leaves an error on the root.
  if (root->GetError()) return failed;
  return configuration;
}

StackConnector LegacyStackConnector(qsl::string host, std::uint16_t port,
                                    const shunt::LegacyClient::Parameters& parameters,
                                    std::shared_ptr<logging::Logger> logger, Timeout deadline) {
  const bool has_token = parameters.session_token != nullptr;
  const auto text = [](const std::uint8_t* bytes, std::size_t size) {
    return size == 0 ? qsl::string() : qsl::string(reinterpret_cast<const char*>(bytes), size);
  };
  return [host = std::move(host), port, client_parameters = parameters,
          token = text(parameters.session_token, parameters.session_token_length), has_token,
          certificate = text(parameters.deployment_certificate.data(),
                             parameters.deployment_certificate.size()),
          receive_mask = parameters.thread_affinity.receive_threads_affinity_mask,
          logger = std::move(logger), deadline](NetworkStackCallbacks callbacks) mutable
             -> Result<EstablishedStack, shunt::ErrorCode> {
    // The record's views now point at the connector's own copies.
    client_parameters.session_token =
        has_token ? reinterpret_cast<const std::uint8_t*>(token.data()) : nullptr;
    client_parameters.session_token_length = has_token ? token.size() : 0;
    client_parameters.deployment_certificate = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(certificate.data()), certificate.size());
    const std::atomic<bool>* cancelled = callbacks.cancelled;
    if (cancelled != nullptr && cancelled->load()) {
      return MakeError(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled");
    }
    auto client = qsl::make_unique<shunt::LegacyClient>(logger);
    if (client == nullptr) throw std::bad_alloc();  // the attempt ends without a connection
    Result<qsl::vector<std::uint8_t>, shunt::ErrorCode> first = [&] {
      const CancelWatch watch(*client, cancelled,
                              client_parameters.thread_affinity.temporary_threads_affinity_mask);
      return client->ConnectRaw(client_parameters, host, port, deadline.time_remaining_ms());
    }();
    if (cancelled != nullptr && cancelled->load()) {
      client->CancelConnect();  // a session that was up by then ends without waiting too
      return MakeError(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled");
    }
    if (!first.ok()) return first.forward_error();
    auto configuration = ParseLegacyInitialConfiguration(first.value());
    if (!configuration.ok()) return configuration.forward_error();
    auto stack = std::make_unique<LegacyStack>(std::move(client), std::move(callbacks), receive_mask);
    return EstablishedStack{std::move(stack), std::move(configuration.value())};
  };
}

}  // namespace quendalith
