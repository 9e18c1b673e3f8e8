// One receptionist login (connect, Login call, settings check) against the
// grpcio stub, beside the bare gRPC exchange it is made of: connect and one
// unary call of the very same request bytes through the library's client,
// answered with the very same reply. The ratio shows what the login adds
// beyond its call (messages, capabilities, settings parsing, logging).
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "login/testing/login.h"
#include "login/protocol_capabilities.h"
#include "login/receptionist_communicator.h"
#include "ngrpc/protocol_channel.h"
#include "ngrpc/tcp.h"

namespace {

using namespace quendalith;  // NOLINT: benchmark program
namespace runtime = pbio_temporary::quendalith::platform::runtime;

constexpr const char* kPath = "/quendalith.platform.runtime.ReceptionistService/Login";

testing::StubServices& Stub() {
  static testing::StubServices stub([] {
    nlohmann::json script;
    script[kPath] = {
        {{"settings",
          {{"protocol_settings_v2",
            {{"bridge_details", {{"external_host", "127.0.0.1"}, {"internal_host", "127.0.0.1"},
                                 {"internal_port", 4000}, {"session", {{"token", "dG9r"}}}}}}}}}}};
    return script;
  }());
  return stub;
}

const auto kParameters = testing::LoginParameters();

void BM_ReceptionistLogin(benchmark::State& state) {
  const std::uint16_t port = Stub().port();
  for (auto _ : state) {
    const Timeout deadline(10000);
    auto communicator =
        ReceptionistCommunicator::Create(qsl::string("127.0.0.1"), port, deadline, nullptr);
    if (!communicator.ok()) {
      state.SkipWithError(communicator.message().c_str());
      break;
    }
    quendalith::pbio::lib::PbioRoot<runtime::BridgeConnectionDetails> details;
    auto login = communicator->Login(qsl::string("bench-worker"), kParameters, deadline, *details);
    if (!login.ok()) {
      state.SkipWithError(login.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(details->internal_port());
  }
}
BENCHMARK(BM_ReceptionistLogin)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareUnaryCall(benchmark::State& state) {
  const std::uint16_t port = Stub().port();
  // The request bytes the login sends.
  quendalith::pbio::lib::PbioRoot<runtime::LoginRequest> request;
  auto capabilities = SerializeProtocolCapabilities(kParameters);
  request->set_worker_type(kParameters.worker_type);
  request->set_worker_id("bench-worker");
  request->set_protocol_capabilities(quendalith::pbio::lib::ByteSpan(*capabilities));
  auto bytes = request->Serialize();
  for (auto _ : state) {
    auto channel = ngrpc::ProtocolChannel::Create(qsl::string("127.0.0.1"), port,
                                                  ngrpc::CreateTcpTransport(10000));
    if (!channel.ok()) {
      state.SkipWithError(channel.message().c_str());
      break;
    }
    ngrpc::ClientContext context;
    context.timeout = 10000;
    auto call = channel.value()->MakeCall(qsl::string(kPath), context);
    qsl::vector<std::uint8_t> reply;
    if (!call.Send(bytes->data(), static_cast<std::uint32_t>(bytes->size())) ||
        !call.Receive(reply) || !call.Finish().ok()) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(reply.size());
  }
}
BENCHMARK(BM_BareUnaryCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_ReceptionistLogin/real_time", "BM_BareUnaryCall/real_time",
        "receptionist login / bare unary call (time per round trip)"}},
      3);
}
