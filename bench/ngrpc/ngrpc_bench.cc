// Sequential unary calls of 100-byte messages on one channel: the library's
// client and grpc++'s generic stub, side by side against the same grpc++
// async generic server (in a child process, so the CPU time measured here
// is the client's alone). The rows run three times each in random order;
// p50/p99 latency and client CPU time per call are counters, and the ratios
// of their medians (also of the CPU per call while the server holds each
// call for 50 ms) are printed at the end.
#include <benchmark/benchmark.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "ngrpc/protocol_channel.h"
#include "ngrpc/tcp.h"

namespace {

// Forks a server process, learns its port through a pipe and then times two clients against it.
// The child stays in RunServer, where one thread drives each ServerCall through its steps by
// completion queue events. The parent stores the port in g_port, which must happen before a
// benchmark runs, since both clients connect to it. Each client passes a single-call lambda to
// Measure, which does the timing and sets the counters that main compares. At the end main stops
// the child and reaps it.
constexpr std::size_t kMessageBytes = 100;
// The 40 iterations of a slow row therefore take at least 40 x 50 ms = 2 s.
constexpr int kSlowMs = 50;

// ---- the server (child process) ----

struct ServerCall {
  grpc::GenericServerContext context;
  // Holds the address of context, which is declared first so that it is constructed before the
  // stream and destroyed after it.
  grpc::GenericServerAsyncReaderWriter stream{&context};
  // Filled by the read and sent back unchanged as the response.
  grpc::ByteBuffer request;
  grpc::Alarm alarm;
  // Names the event awaited next: 0 a new call, 1 the read, 2 the alarm, 3 the final write.
  int step = 0;
};

// Serves until the process is killed or the queue ends. It leaves through _exit, so the child
// neither runs exit handlers nor flushes stdio buffers inherited from the parent.
[[noreturn]] void RunServer(int port_pipe) {
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port, which BuildAndStart stores in port. The port can be
  // sent to the parent only after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(&service);
  auto cq = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  (void)!write(port_pipe, &port, sizeof port);
  close(port_pipe);
  // Each pending accept has its own ServerCall, whose address is also its tag, so an event leads
  // straight back to its call.
  auto start = [&] {
    auto* call = new ServerCall;
    service.RequestCall(&call->context, &call->stream, cq.get(), cq.get(), call);
  };
  start();
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) {
    auto* call = static_cast<ServerCall*>(tag);
    // A failed accept means that the server is shutting down. A failure at a later step ends only
    // that call, and since a call has at most one operation pending, no later event can carry the
    // freed pointer.
    if (!ok) {
      if (call->step == 0) _exit(0);
      delete call;
      continue;
    }
    // The switch sees the step that just completed, while the stored value already names the next
    // one.
    switch (call->step++) {
      case 0:
        // Posts the next accept before serving this call, so a new call can arrive while this one
        // is held.
        start();
        call->stream.Read(&call->request, call);
        break;
      case 1:
        if (call->context.method() == "/bench.Bench/Slow") {
          call->alarm.Set(cq.get(),
                          std::chrono::system_clock::now() + std::chrono::milliseconds(kSlowMs),
                          call);
          break;
        }
        // Without the alarm its step is skipped: step goes from 2 to 3, so the write's completion
        // reaches the default case and frees the call, as on the slow path.
        ++call->step;
        [[fallthrough]];
      case 2:
        call->stream.WriteAndFinish(call->request, grpc::WriteOptions(), grpc::Status::OK, call);
        break;
      default:
        delete call;
    }
  }
  _exit(0);
}

int g_port = 0;

// ---- measurement ----

std::map<std::string, std::vector<double>> g_latency_us;

// This clock sums the CPU time of all threads in the process, so a client's background threads
// count, but the server's process does not.
double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Takes a copy, so sorting leaves the caller's order alone. With 40 samples, p = 0.99 gives index
// 39, the largest; the cap keeps p = 1 from reading index 40.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Runs `one_call` per iteration, recording latency and client CPU time.
template <typename F>
void Measure(benchmark::State& state, const std::string& name, F&& one_call) {
  auto& latencies = g_latency_us[name];
  // Rows repeat under the same name, so old samples must go or the runs would mix.
  latencies.clear();
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!one_call()) {
      state.SkipWithError("call failed");
      break;
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Read before the percentiles are computed, which keeps their sorting out of the CPU figure.
  const double cpu = ProcessCpuSeconds() - cpu_start;
  state.counters["p50_us"] = Percentile(latencies, 0.5);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  // CPU seconds become microseconds per successful call: 0.5 s over 5000 calls gives 100.
  state.counters["client_cpu_us_per_call"] =
      latencies.empty() ? 0 : cpu * 1e6 / static_cast<double>(latencies.size());
}

const std::string& Payload() {
  static const std::string payload(kMessageBytes, 'q');
  return payload;
}

void BM_Ngrpc(benchmark::State& state, const char* method, const char* name) {
  using namespace quendalith::ngrpc;
  auto channel = ProtocolChannel::Create("127.0.0.1", static_cast<std::uint16_t>(g_port),
                                         CreateTcpTransport(5000));
  if (!channel) {
    state.SkipWithError(channel.message().c_str());
    return;
  }
  quendalith::qsl::vector<std::uint8_t> response;
  Measure(state, name, [&] {
    auto call = (*channel)->MakeCall(method, ClientContext{10000, {}});
    const auto& p = Payload();
    bool ok = call.Send(reinterpret_cast<const std::uint8_t*>(p.data()),
                        static_cast<std::uint32_t>(p.size())) &&
              call.Receive(response);
    // A call counts only if it ends with an OK status and returns 100 bytes; the contents are not
    // compared.
    return ok && call.Finish().ok() && response.size() == kMessageBytes;
  });
}

void BM_GrpcPP(benchmark::State& state, const char* method, const char* name) {
  // A grpc++ channel connects lazily, so the first measured call also bears the connection setup.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(g_port),
                                     grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  const grpc::Slice slice(Payload());
  const grpc::ByteBuffer request(&slice, 1);
  Measure(state, name, [&] {
    // A ClientContext serves one call only, so it is made anew each time, inside the measured
    // part.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::ByteBuffer response;
    grpc::Status status;
    auto rpc = stub.PrepareUnaryCall(&context, method, request, &cq);
    rpc->StartCall();
    // Finish writes to response and status later, so both must live until Next returns the event.
    rpc->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag;
    bool ok = false;
    // Only one operation is ever in flight on this queue, so the event must belong to this call
    // and the tag needs no check.
    if (!cq.Next(&tag, &ok)) return false;
    return ok && status.ok() && response.Length() == kMessageBytes;
  });
}

// A fixed count adds "/iterations:5000" to the row name, and main looks the rows up by that full
// name.
BENCHMARK_CAPTURE(BM_Ngrpc, unary_100B, "/bench.Bench/Echo", "ngrpc")->Iterations(5000);
BENCHMARK_CAPTURE(BM_GrpcPP, unary_100B, "/bench.Bench/Echo", "grpc++")->Iterations(5000);
BENCHMARK_CAPTURE(BM_Ngrpc, server_waits_50ms, "/bench.Bench/Slow", "ngrpc_slow")
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GrpcPP, server_waits_50ms, "/bench.Bench/Slow", "grpc++_slow")
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  // The fork comes before this process uses gRPC, so the child inherits no gRPC threads or locks.
  const pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    RunServer(fds[1]);
  }
  // With the parent's write end closed, a child that dies before sending its port makes the read
  // return 0 instead of blocking forever.
  close(fds[1]);
  if (read(fds[0], &g_port, sizeof g_port) != sizeof g_port || g_port == 0) return 1;
  close(fds[0]);

  const int rc = quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_Ngrpc/unary_100B/iterations:5000@p50_us", "BM_GrpcPP/unary_100B/iterations:5000@p50_us",
        "unary 100 B p50, ngrpc / grpc++"},
       {"BM_Ngrpc/unary_100B/iterations:5000@p99_us", "BM_GrpcPP/unary_100B/iterations:5000@p99_us",
        "unary 100 B p99, ngrpc / grpc++"},
       {"BM_Ngrpc/unary_100B/iterations:5000@client_cpu_us_per_call",
        "BM_GrpcPP/unary_100B/iterations:5000@client_cpu_us_per_call",
        "unary 100 B client CPU per call, ngrpc / grpc++"},
       {"BM_Ngrpc/server_waits_50ms/iterations:40@client_cpu_us_per_call",
        "BM_GrpcPP/server_waits_50ms/iterations:40@client_cpu_us_per_call",
        "server holding each call 50 ms, client CPU per call, ngrpc / grpc++"}},
      3);
  // The child's loop does not end by itself; the signal stops it, and waitpid then reaps it.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return rc;
}
