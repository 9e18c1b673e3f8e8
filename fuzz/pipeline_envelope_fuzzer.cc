// Arbitrary bytes as a received envelope: parsed as the receive queue does,
// handled by the pipeline into its pending op list (with a few requests
// pending so that responses find records), handed to the user's record and
// destroyed. Every user object made must be freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "foundations/api_logger.h"
#include "foundations/internal_metrics.h"
#include "pipeline/command_handler.h"
#include "pipeline/message_pipeline.h"

namespace {

using namespace quendalith;                    // NOLINT: the pipeline under test
using namespace quendalith::message_pipeline;  // NOLINT
using worker::c::Schema_ComponentData;
using worker::c::Worker_ComponentVtable;

int live_objects = 0;

class NullNetwork : public PipelineNetwork {
 public:
  bool Recv(ReceivedMessage&) override { return false; }
  void Send(OutgoingMessagePtr message) override {
    // Build the envelope as the writer thread would.
    (void)std::move(*message).Message();
  }
  void Shutdown(shunt::ErrorCode, std::string_view) override {}
};

Worker_ComponentVtable UserObjectVtable(std::uint32_t id) {
  Worker_ComponentVtable v{};
  v.component_id = id;
  v.component_data_deserialize = [](std::uint32_t, void*, Schema_ComponentData*, void** out) {
    ++live_objects;
    *out = new int(1);
    return std::uint8_t{1};
  };
  v.component_data_free = [](std::uint32_t, void*, void* handle) {
    --live_objects;
    delete static_cast<int*>(handle);
  };
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InternalMetrics metrics;
  NullNetwork network;
  GlobalData state;
  state.RegisterComponentVtable(UserObjectVtable(54));
  state.RegisterComponentVtable(Worker_ComponentVtable{});  // default: schema objects only
  Logger api_logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{}), 64);
  auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
  CommandHandler commands(api_logger, logger, metrics, network, state, 5000);
  PipelineParameters parameters;
  parameters.enable_dynamic_components = size > 0 && (data[0] & 1) != 0;
  {
    MessagePipeline pipeline(api_logger, logger, network, metrics, state, commands, parameters);
    for (int type = 0; type <= 4; ++type) {
      commands.AddOutgoingRequest(type, MakeRequestData(0, 1000000000, RequestType(type), 1));
    }
    ReceivedMessage message =
        ParseReceivedMessage(qsl::vector<std::uint8_t>(data, data + size));
    const auto& envelope = message.parsed->envelope;
    if (!envelope->GetError()) pipeline.ProcessMessage(*envelope);
    worker::c::Worker_OpList_Destroy(
        MakeWorkerOpList(pipeline.GetAndResetOpList(), state.TakeLoopbackOps()));
  }
  if (live_objects != 0) std::abort();
  return 0;
}
