// Test harness of the message pipeline: a network made of plain queues
// (serialised envelopes in, outgoing messages captured), and a fixture that
// wires a pipeline to it with one counting vtable registered.
#ifndef QUENDALITH_PIPELINE_TESTING_HARNESS_H_
#define QUENDALITH_PIPELINE_TESTING_HARNESS_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundations/internal_metrics.h"
#include "pipeline/command_handler.h"
#include "pipeline/message_pipeline.h"
#include "pipeline/pipeline_network.h"
#include "pipeline/testing/pipeline.h"
#include "protocol/gen/to_worker.pbio.h"

namespace quendalith::pipeline_testing {

class FakeNetwork : public message_pipeline::PipelineNetwork {
 public:
  void Deliver(const message_pipeline::ToWorkerRoot& envelope) {
    auto bytes = envelope->Serialize();
    DeliverBytes(std::move(bytes).value());
  }
  void DeliverBytes(qsl::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(bytes));
    changed_.notify_all();
  }
  bool Recv(message_pipeline::ReceivedMessage& message) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return shut_ || !inbox_.empty(); });
    if (inbox_.empty()) return false;
    message = message_pipeline::ParseReceivedMessage(std::move(inbox_.front()));
    inbox_.pop_front();
    return true;
  }
  void Send(OutgoingMessagePtr message) override {
    std::lock_guard lock(mutex_);
    if (!shut_) sent_.push_back(std::move(message));
  }
  void Shutdown(shunt::ErrorCode code, std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (!error_) error_.emplace(code, std::string(text));
    shut_ = true;
    changed_.notify_all();
  }
  // The envelopes sent so far, built as the writer thread would.
  std::vector<FromWorkerRoot> TakeSent() {
    std::vector<OutgoingMessagePtr> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(sent_);
    }
    std::vector<FromWorkerRoot> out;
    for (auto& message : taken) {
      auto envelope = std::move(*message).Message();
      if (envelope.ok()) out.push_back(std::move(envelope).value());
    }
    return out;
  }
  std::optional<std::pair<shunt::ErrorCode, std::string>> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return inbox_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<qsl::vector<std::uint8_t>> inbox_;
  std::vector<OutgoingMessagePtr> sent_;
  std::optional<std::pair<shunt::ErrorCode, std::string>> error_;
  bool shut_ = false;
};

struct PipelineFixture {
  // `logger` is the pipeline's (the command handler's stays silent).
  explicit PipelineFixture(message_pipeline::PipelineParameters parameters = {},
                           bool register_vtable = true,
                           std::shared_ptr<logging::Logger> logger = SilentLogger())
      : api_logger(SilentLogger(), 1024),
        commands(api_logger, SilentLogger(), metrics, network, state, 5000),
        pipeline(api_logger, std::move(logger), network, metrics, state, commands, parameters) {
    if (register_vtable) state.RegisterComponentVtable(CountingVtable(54, &counts));
    message_pipeline::InitialConfiguration configuration;
    configuration.worker_id = "me";
    configuration.worker_layers.push_back("physics");
    pipeline.ProcessInitialConfiguration(std::move(configuration));
  }

  // As the connection does: the network shuts down before the pipeline
  // goes, which ends the pipeline thread's wait for messages.
  ~PipelineFixture() {
    network.Shutdown(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally");
  }

  std::vector<std::string> LoggedMessages() {
    std::vector<std::string> out;
    LoggerMessage message;
    while (api_logger.Pop(message)) out.emplace_back(message.message);
    return out;
  }

  // The network outlives nothing that refers to it, and dies before the
  // state: messages it still holds free user objects through the state's
  // vtables.
  CallbackCounts counts;
  InternalMetrics metrics;
  message_pipeline::GlobalData state;
  FakeNetwork network;
  Logger api_logger;
  message_pipeline::CommandHandler commands;
  message_pipeline::MessagePipeline pipeline;
};

}  // namespace quendalith::pipeline_testing

#endif  // QUENDALITH_PIPELINE_TESTING_HARNESS_H_
