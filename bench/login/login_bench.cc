// One receptionist login (connect, Login call, settings check) against the
// grpcio stub, beside the bare gRPC exchange it is made of: connect and one
// unary call of the very same request bytes through the library's client,
// answered with the very same reply. The ratio shows what the login adds
// beyond its call (messages, capabilities, settings parsing, logging).
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
//
// Also a locator's deployment list of 20,000 and of 160,000 ordinary
// entries through the exported list call on loopback (its time per entry
// against the smaller's), and the peak resident
// memory of a process that is sent a tokens reply of 8 M empty tags, which
// it refuses before parsing: the row fails when that peak reaches 200 MB
// (in a build without sanitizers).
//
// And the 160,000-entry list across a 50 ms round trip (a relay that holds
// each direction 25 ms), each iteration on a fresh connection as a login's
// first fetch is: the exported list call beside grpc++'s generic stub
// fetching the same reply through the same relay from the same stub.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef QW_BENCH_HAVE_GRPCPP
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/delaying_tcp_relay.h"
#include "bench/ratio_reporter.h"
#include "login/testing/login.h"
#include "login/testing/replies.h"
#include "login/protocol_capabilities.h"
#include "login/receptionist_communicator.h"
#include "ngrpc/protocol_channel.h"
#include "ngrpc/tcp.h"

namespace {

using namespace quendalith;  // NOLINT: benchmark program
using namespace ::worker::c;  // NOLINT: the exported calls timed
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

testing::StubServices& ListStub(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<testing::StubServices>> stubs;
  auto& stub = stubs[n];
  if (!stub) {
    nlohmann::json script;
    script["/quendalith.platform.locator.LocateService/ListDeploymentsForProject"] = {
        {{"raw_hex", testing::Hex(testing::DeploymentListReply(n))}}};
    stub = std::make_unique<testing::StubServices>(script);
  }
  return *stub;
}

void OnList(void* user_data, const Worker_DeploymentList* list) {
  *static_cast<std::uint32_t*>(user_data) = list->error_text == nullptr ? list->count : 0;
}

void BM_DeploymentList(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::uint16_t port = ListStub(n).port();
  Worker_LocatorParameters parameters{};
  parameters.project = "proj";
  parameters.credential_kind = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
  parameters.login_token_credentials.token = "token";
  parameters.insecure = 1;
  Worker_Locator* locator = Worker_Locator_Create("127.0.0.1", port, &parameters);
  for (auto _ : state) {
    Worker_DeploymentListFuture* future = Worker_Locator_GetDeploymentListAsync(locator);
    std::uint32_t count = 0;
    Worker_DeploymentListFuture_Get(future, nullptr, &count, &OnList);
    Worker_DeploymentListFuture_Destroy(future);
    if (count != n) {
      state.SkipWithError("the list did not come back whole");
      break;
    }
  }
  Worker_Locator_Destroy(locator);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DeploymentList)->Arg(20000)->Arg(160000)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t kRelayedListEntries = 160000;
constexpr auto kOneWayDelay = std::chrono::milliseconds(25);

bench::DelayingTcpRelay& ListRelay() {
  static bench::DelayingTcpRelay relay(ListStub(kRelayedListEntries).port(), kOneWayDelay);
  return relay;
}

void BM_DeploymentListRelayed50msRtt(benchmark::State& state) {
  const std::uint16_t port = ListRelay().port();
  Worker_LocatorParameters parameters{};
  parameters.project = "proj";
  parameters.credential_kind = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
  parameters.login_token_credentials.token = "token";
  parameters.insecure = 1;
  for (auto _ : state) {
    Worker_Locator* locator = Worker_Locator_Create("127.0.0.1", port, &parameters);
    Worker_DeploymentListFuture* future = Worker_Locator_GetDeploymentListAsync(locator);
    std::uint32_t count = 0;
    Worker_DeploymentListFuture_Get(future, nullptr, &count, &OnList);
    Worker_DeploymentListFuture_Destroy(future);
    Worker_Locator_Destroy(locator);
    if (count != kRelayedListEntries) {
      state.SkipWithError("the list did not come back whole");
      break;
    }
  }
}
BENCHMARK(BM_DeploymentListRelayed50msRtt)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef QW_BENCH_HAVE_GRPCPP
// grpc++ at its defaults, on a connection of its own each time (a channel
// with a subchannel pool of its own shares no connection with the last).
void BM_GrpcppDeploymentListRelayed50msRtt(benchmark::State& state) {
  const std::string target = "127.0.0.1:" + std::to_string(ListRelay().port());
  const std::string expected = testing::DeploymentListReply(kRelayedListEntries);
  for (auto _ : state) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetMaxReceiveMessageSize(-1);
    grpc::GenericStub stub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // One empty message (an empty buffer would be no message at all).
    const grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1), response;
    grpc::Status status;
    grpc::CompletionQueue cq;
    auto rpc = stub.PrepareUnaryCall(
        &context, "/quendalith.platform.locator.LocateService/ListDeploymentsForProject", request,
        &cq);
    rpc->StartCall();
    rpc->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok) || !ok || !status.ok() || response.Length() != expected.size()) {
      state.SkipWithError(status.ok() ? "the list did not come back whole"
                                      : status.error_message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_GrpcppDeploymentListRelayed50msRtt)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// A line of /proc/self/status in bytes: "VmHWM:" the peak resident set
// since `ResetPeak`, "VmRSS:" the current one.
std::int64_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Refusal {
  std::int64_t before = 0;  // resident when the call began (the fresh process's own)
  std::int64_t peak = 0;
  bool refused = false;
};

// The bound the refusal is held to. The sanitizers' shadow memory and
// quarantine would count too, so only an uninstrumented build checks it.
constexpr std::int64_t kPeakBoundBytes = 200'000'000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckPeakBound = false;
#else
constexpr bool kCheckPeakBound = true;
#endif

void OnTokens(void* user_data, const Worker_Alpha_LoginTokensResponse* response) {
  *static_cast<bool*>(user_data) =
      response->status != 1 && response->error != nullptr &&
      std::string(response->error).find("the reply is too large to read") != std::string::npos;
}

constexpr const char* kRefusalChildFlag = "--refused-empty-tags-child";

// The child's side: fetches the tokens from the stub at `port` and writes
// what it saw to `fd`.
int RunRefusalChild(int port, int fd) {
  ResetPeak();
  Refusal seen;
  seen.before = StatusBytes("VmRSS:");
  const Worker_Alpha_LoginTokensRequest request{"pit-1", "client", nullptr, 1};
  Worker_Alpha_LoginTokensResponseFuture* future = Worker_Alpha_CreateDevelopmentLoginTokensAsync(
      "127.0.0.1", static_cast<std::uint16_t>(port), &request);
  Worker_Alpha_LoginTokensResponseFuture_Get(future, nullptr, &seen.refused, &OnTokens);
  Worker_Alpha_LoginTokensResponseFuture_Destroy(future);
  seen.peak = StatusBytes("VmHWM:");
  return ::write(fd, &seen, sizeof seen) == sizeof seen ? 0 : 1;
}

// A child process started afresh fetches the tokens and reports its peak:
// the parent's own memory (the stubs, the lists above) stays out of the
// figure.
void BM_RefusedEmptyTagsPeakResident(benchmark::State& state) {
  static testing::StubServices stub([] {
    nlohmann::json script;
    script["/quendalith.platform.player_auth.DevelopmentLoginService/CreateLoginTokens"] = {
        {{"raw_hex", testing::Hex(testing::TokenOfEmptyTags(16u << 20))}}};
    return script;
  }());
  Refusal refusal;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      // A fresh image: the forked parent's pages (the rows that ran before
      // this one) would count in the child's resident set.
      ::close(pipe_fds[0]);
      const std::string port = std::to_string(stub.port());
      const std::string fd = std::to_string(pipe_fds[1]);
      ::execl("/proc/self/exe", "login_bench", kRefusalChildFlag, port.c_str(), fd.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (::read(pipe_fds[0], &refusal, sizeof refusal) != sizeof refusal) refusal = {};
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (!refusal.refused) {
      state.SkipWithError("the reply was not refused with its text");
      break;
    }
    if (kCheckPeakBound && (refusal.peak < 0 || refusal.peak >= kPeakBoundBytes)) {
      state.SkipWithError("the refusal's peak resident set reached 200 MB");
      break;
    }
  }
  state.counters["resident_before_MB"] = static_cast<double>(refusal.before) / 1e6;
  state.counters["peak_resident_MB"] = static_cast<double>(refusal.peak) / 1e6;
}
BENCHMARK(BM_RefusedEmptyTagsPeakResident)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kRefusalChildFlag) {
    return RunRefusalChild(std::stoi(argv[2]), std::stoi(argv[3]));
  }
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_ReceptionistLogin/real_time", "BM_BareUnaryCall/real_time",
        "receptionist login / bare unary call (time per round trip)"},
       {"BM_DeploymentList/160000/real_time", "BM_DeploymentList/20000/real_time",
        "deployment list, 160,000 / 20,000 entries (time per entry)", 8},
       {"BM_DeploymentListRelayed50msRtt/real_time",
        "BM_GrpcppDeploymentListRelayed50msRtt/real_time",
        "deployment list of 160,000 over a 50 ms round trip, library / grpc++ (time)"}},
      3);
}
