// A client bridge session fed arbitrary bridge messages over the in-process
// transport: the first input byte picks the delta format of the initial
// configuration, the rest is cut into messages (one length byte each).
// Receiving must end in a message or an error, never a crash, and a
// well-formed worker update must still be accepted or refused cleanly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shunt/legacy/in_process.h"
#include "shunt/legacy/legacy_client.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt;

logging::Logger& Quiet() {
  static logging::Logger* const logger = new logging::Logger(logging::LogsinkConfigs{});
  return *logger;
}

std::vector<std::uint8_t> Configuration(std::uint8_t format) {
  // ToWorker{configuration_update{component_diff_default = format}}
  return {0x6A, 0x02, 0x38, static_cast<std::uint8_t>(format % 6)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const netcore::Address port = netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, 7);
  transport::InProcess bridge(transport::InProcessParameters{1, 4096}, Quiet());
  if (!bridge.Listen(port).ok()) return 0;
  InternalMetrics metrics;
  LegacyCommonParameters parameters;
  parameters.transport_type = 0;
  parameters.in_process.queue_capacity = size + 1;  // every message fits: no sender waits
  auto client = CreateLegacyConnection(legacy::ConnectionType::kClient, parameters, Quiet(), metrics,
                                       BinaryLoggerParameters{}, false);
  if (!client.ok() || !client.value()->Connect(port, 0).ok() || !bridge.Accept(0).ok()) return 0;
  const auto first = Configuration(data[0]);
  (void)bridge.Send(first.data(), first.size(), 0);
  auto configured = client.value()->WaitForWorkerInitialConfiguration(nullptr, 0, 1000);
  if (!configured.ok()) return 0;
  std::size_t at = 1;
  std::size_t messages = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    (void)bridge.Send(data + at + 1, length, 0);
    at += 1 + length;
    ++messages;
  }
  bridge.Shutdown(transport::ShutdownType::kSend);
  for (std::size_t i = 0; i <= messages; ++i) {
    if (!client.value()->Recv().ok()) break;
  }
  return 0;
}
