// A test runtime in a child process, so that what the benchmark reads of
// its own process (threads in /proc/self/task, heap) is the worker's alone.
// The parent talks to the child over two pipes, one byte per request:
//   'E' -> the runtime sends kEntities entities with kComponentsPerEntity
//          components each, then answers 'D';
//   'Q' -> the child ends.
// Fork before the parent starts any thread of its own.
#ifndef QUENDALITH_BENCH_E2E_FORKED_RUNTIME_H_
#define QUENDALITH_BENCH_E2E_FORKED_RUNTIME_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bench/worker_connect.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/pipe_io.h"

namespace quendalith::bench {

inline constexpr int kEntities = 1000;
inline constexpr int kComponentsPerEntity = 10;
inline constexpr std::uint32_t kFirstComponent = 2000;

// The component data every added component carries: a double, an integer
// and a 24-byte text, 44 bytes on the wire.
inline testing::WireMessage BenchComponentFields(int seed) {
  return testing::WireMessage()
      .Double(1, seed * 0.5)
      .Varint(2, static_cast<std::uint64_t>(seed) * 7)
      .Bytes(3, std::string(24, static_cast<char>('a' + seed % 26)));
}

class ForkedRuntime {
 public:
  ForkedRuntime() {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    child_ = ::fork();
    if (child_ < 0) return;
    if (child_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      ChildMain(down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    std::uint16_t ports[2] = {0, 0};
    if (testing::ReadAll(from_child_, ports, sizeof ports)) {
      port_ = ports[0];
      udp_port_ = ports[1];
    }
  }
  ~ForkedRuntime() {
    if (child_ <= 0) return;
    const char quit = 'Q';
    (void)!::write(to_child_, &quit, 1);
    ::close(to_child_);
    ::close(from_child_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  ForkedRuntime(const ForkedRuntime&) = delete;
  ForkedRuntime& operator=(const ForkedRuntime&) = delete;

  std::uint16_t port() const { return port_; }

  // Asks for the entities and waits until the runtime has sent them.
  bool SendEntities() {
    const char request = 'E';
    if (::write(to_child_, &request, 1) != 1) return false;
    char answer = 0;
    return testing::ReadAll(from_child_, &answer, 1) && answer == 'D';
  }

  // A worker connected with default parameters, insecure, over
  // "ModularTcp" (or "ModularKcp" with `kcp`); null when it could not
  // connect.
  worker::c::Worker_Connection* Connect(bool kcp = false) const {
    using namespace worker::c;  // NOLINT: the C API, as a worker calls it
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = kcp ? WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP
                                             : WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    static Worker_ComponentVtable vtable{};
    parameters.default_component_vtable = &vtable;
    return ConnectDirect(kcp ? udp_port_ : port_, parameters);
  }

 private:
  static void ChildMain(int requests, int answers) {
    using testing::WireMessage;
    auto runtime = testing::TestRuntime::Start(testing::TestRuntime::Options{});
    const std::uint16_t ports[2] = {runtime ? runtime->port() : std::uint16_t{0},
                                    runtime ? runtime->udp_port() : std::uint16_t{0}};
    if (::write(answers, ports, sizeof ports) != sizeof ports || !runtime) return;
    shunt::WorkerConfiguration configuration;
    configuration.worker_id = "bench";
    testing::TestRuntime::Worker& worker = runtime->AddWorker("bench", configuration);
    worker.SetResponder([](std::span<const std::uint8_t>, std::vector<testing::Bytes>&) { return true; });
    const auto send = [&worker](std::uint32_t field, const WireMessage& body, bool flush) {
      worker.Send(WireMessage().Message(field, body).bytes(), flush);
    };
    char request = 0;
    while (testing::ReadAll(requests, &request, 1) && request == 'E') {
      for (int e = 0; e < kEntities; ++e) {
        const std::int64_t entity = 1000 + e;
        send(2, WireMessage().Varint(1, static_cast<std::uint64_t>(entity)), false);
        for (int c = 0; c < kComponentsPerEntity; ++c) {
          const std::uint32_t component = kFirstComponent + static_cast<std::uint32_t>(c);
          const WireMessage data = WireMessage().Message(component, BenchComponentFields(e + c));
          send(4,
               WireMessage()
                   .Varint(1, static_cast<std::uint64_t>(entity))
                   .Varint(2, component)
                   .Bytes(3, data.view()),
               c + 1 == kComponentsPerEntity);
        }
      }
      const char done = 'D';
      if (::write(answers, &done, 1) != 1) return;
    }
  }

  pid_t child_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t udp_port_ = 0;
};

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_E2E_FORKED_RUNTIME_H_
