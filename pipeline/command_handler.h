// CommandHandler: tracks every command in flight between this worker and
// the runtime: hands out request ids, keeps one record per pending request
// in the shared state's request maps, matches arriving responses, and turns
// entity commands into ops and outgoing messages in both roles (caller and
// callee), including requests this worker answers itself ("short circuit").
//
// Threads: the user's thread sends, answers and fails requests (the id
// counters and the loopback op list are its own); the pipeline thread
// registers received requests and looks up responses; the clean-up thread
// expires records. Each request map is used under its own mutex, released
// before any logging, queuing or op building; no code holds both.
#ifndef QUENDALITH_PIPELINE_COMMAND_HANDLER_H_
#define QUENDALITH_PIPELINE_COMMAND_HANDLER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "foundations/api_logger.h"
#include "foundations/function.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "pipeline/global_data.h"
#include "pipeline/managed_client_handle.h"
#include "pipeline/op_list.h"
#include "pipeline/pipeline_network.h"
#include "pipeline/request_data.h"
#include "protocol/gen/entity_command.pbio.h"
#include "protocol/gen/system_command.pbio.h"

namespace quendalith::pipeline_testing {
class CommandCounters;
}  // namespace quendalith::pipeline_testing

namespace quendalith::message_pipeline {

class CommandHandler {
 public:
  // A decoded entity command response: the handle when `has_handle`, else
  // the status and message that replace the op's.
  struct DeserializeResult {
    bool has_handle = false;
    CommandResponseHandle handle;
    std::uint8_t status_code = 0;
    qsl::string message;
  };
  using Decoder = qsl::unique_function<DeserializeResult(std::uint32_t component_id)>;

  // `default_timeout_ms` stands in for a received request without deadline.
  CommandHandler(Logger& api_logger, std::shared_ptr<logging::Logger> logger,
                 InternalMetrics& metrics, PipelineNetwork& network, GlobalData& state,
                 std::uint32_t default_timeout_ms);
  CommandHandler(const CommandHandler&) = delete;
  CommandHandler& operator=(const CommandHandler&) = delete;

  // Registers a system command about to be sent; returns its id.
  std::int64_t RegisterOutgoingRequest(
      std::uint32_t timeout_ms, RequestType type,
      const pbio_temporary::quendalith::protocol::SystemCommandRequest& request,
      std::int64_t entity_id);
  std::int64_t AddOutgoingRequest(std::int64_t id, const RequestData& record);
  // Takes the record of an arriving response: nothing for an unknown id
  // (counted as unexpected) or an expired one (already reported).
  std::optional<RequestData> GetOutgoingRequestForIncomingResponse(std::int64_t id);

  // Callee side.
  void HandleIncomingEntityRequest(
      OpList& ops, std::int64_t id, std::int64_t entity_id, std::uint32_t timeout_ms,
      CommandRequestHandle request,
      const pbio_temporary::quendalith::protocol::CommandWorkerMetadata* caller);
  void FailUnimplementedCommandRequest(std::uint32_t wire_id, std::int64_t entity_id,
                                       std::string_view message);
  // Returns true when delivered by short circuit.
  bool HandleOutgoingEntityResponse(std::int64_t id, CommandResponseHandle response);
  bool HandleOutgoingEntityResponseFailure(std::int64_t id, std::string_view message);

  // Caller side: returns the id and whether it was short-circuited.
  std::pair<std::int64_t, bool> HandleOutgoingEntityRequest(std::int64_t entity_id,
                                                            CommandRequestHandle request,
                                                            std::uint32_t timeout_ms,
                                                            bool allow_short_circuit);
  void HandleIncomingEntityResponse(OpList& ops, std::int64_t id, const RequestData& record,
                                    std::uint8_t status_code, std::string_view message,
                                    Decoder decoder);

  std::uint32_t default_timeout_ms() const { return default_timeout_ms_; }
  // Metric ids, set when the registry freezes.
  static std::uint64_t unexpected_responses_gauge_id;
  static std::uint64_t unexpected_responses_rate_id;

 private:
  friend class quendalith::pipeline_testing::CommandCounters;  // sets the counters in tests

  // The next id of a counter that no pending record of `map` uses: after a
  // wrap, ids of requests still pending are skipped, never overwritten.
  std::int64_t NextFreeId(std::uint32_t& counter, std::int64_t offset, RequestMap& map);
  // Takes the incoming record of an answer; nothing (after the warning)
  // when unknown. `component` (when given) must match, or the record stays.
  std::optional<RequestData> TakeIncomingRecord(std::int64_t id,
                                                std::optional<std::uint32_t> component,
                                                bool* wrong_component);
  void Trace(bool sent, const qsl::string& text) const;

  Logger& api_logger_;
  std::shared_ptr<logging::Logger> logger_;
  InternalMetrics& metrics_;
  PipelineNetwork& network_;
  GlobalData& state_;
  std::uint32_t outgoing_counter_ = 0;
  std::uint32_t short_circuit_counter_ = 0;
  std::uint32_t default_timeout_ms_;
};

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_COMMAND_HANDLER_H_
