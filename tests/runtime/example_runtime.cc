// The runtime `make example` runs the example worker against over
// "ModularTcp" and "ModularKcp". It listens on 127.0.0.1 (TCP, and UDP
// sessions for "ModularKcp"), prints "port <n>" and "udp_port <n>" on its
// first lines, accepts one worker with the session token "example-token",
// plays a short script and answers what the worker sends, then shuts the
// connection down with a text. With --certificate and --key (PEM) it speaks
// TLS on TCP and DTLS on UDP, and still accepts plain TCP and insecure
// sessions beside them; only those without them.
//
// Script: in one critical section an entity 100 with component 1000
// (field 1: a name); then authority over it, an update of the component,
// a command request to the worker, and a ping. It answers the worker's
// command requests and ends once it has seen the worker's update, its
// command response and the pong, or after 30 seconds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"

namespace {

using quendalith::testing::FindField;
using quendalith::testing::TestRuntime;
using quendalith::testing::WireMessage;

constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;

// ToWorker field numbers.
enum ToWorkerField : std::uint32_t {
  kPing = 1,
  kAddEntity = 2,
  kAddComponent = 4,
  kDelegateComponent = 6,
  kComponentUpdate = 8,
  kBeginCommand = 14,
  kEndCommand = 15,
  kCriticalSection = 17,
};

// FromWorker field numbers, with names for the log.
const char* FromWorkerName(std::uint32_t field) {
  switch (field) {
    case 1: return "pong";
    case 3: return "component interest";
    case 4: return "component update";
    case 5: return "metrics";
    case 6: return "log message";
    case 9: return "command request";
    case 10: return "command response";
    case 13: return "add component";
    case 14: return "remove component";
    default: return "other message";
  }
}

void Send(TestRuntime::Worker& worker, std::uint32_t field, const WireMessage& body) {
  WireMessage envelope;
  envelope.Message(field, body);
  worker.Send(envelope.bytes());
}

WireMessage ComponentObject(const WireMessage& fields) {
  return WireMessage().Message(kComponent, fields);
}

void PlayScript(TestRuntime::Worker& worker) {
  Send(worker, kCriticalSection, WireMessage().Varint(1, 1));
  Send(worker, kAddEntity, WireMessage().Varint(1, kEntity));
  const WireMessage data = ComponentObject(WireMessage().Bytes(1, "lantern"));
  Send(worker, kAddComponent,
       WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()));
  Send(worker, kCriticalSection, WireMessage().Varint(1, 0));
  // Authority arrives with the component's current state as an update.
  const WireMessage state = WireMessage().Message(2, data);
  Send(worker, kDelegateComponent,
       WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, state.view()));

  const WireMessage update =
      WireMessage().Message(2, ComponentObject(WireMessage().Double(2, 21.5)));
  Send(worker, kComponentUpdate,
       WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, update.view()));

  // Command index 1: the request object goes in field 1 of the component's object.
  const WireMessage payload = ComponentObject(WireMessage().Message(1, WireMessage().Varint(1, 7)));
  const WireMessage request = WireMessage().Message(
      1, WireMessage()
             .Message(1, WireMessage().Varint(1, kEntity).Varint(2, kComponent))
             .Bytes(2, payload.view()));
  Send(worker, kBeginCommand,
       WireMessage()
           .Varint(1, 1)
           .Message(2, request)
           .Message(3, WireMessage().Varint(1, 5000))
           .Message(4, WireMessage().Bytes(1, "example-runtime")));
  Send(worker, kPing, WireMessage().Varint(1, 12345));
}

// Answers a command request of the worker with an empty response object.
void Answer(TestRuntime::Worker& worker, std::string_view begin_command) {
  const auto request_id = FindField(begin_command, 1);
  const auto request = FindField(begin_command, 2);
  if (!request_id || !request) return;
  const auto entity_request = FindField(request->bytes, 1);
  if (!entity_request) return;
  // Command index 1: the response object goes in field 2.
  const WireMessage payload = ComponentObject(WireMessage().Marker(2));
  const WireMessage response = WireMessage().Message(1, WireMessage().Bytes(1, payload.view()));
  Send(worker, kEndCommand,
       WireMessage()
           .Varint(1, request_id->varint)
           .Message(2, response)
           .Message(3, WireMessage().Varint(1, 1)));
}

constexpr char kUsage[] =
    "usage: %s [--certificate CERT.pem --key KEY.pem]\n"
    "\n"
    "A runtime for one example worker, on 127.0.0.1. Prints \"port <n>\" (TCP, for\n"
    "\"ModularTcp\") and \"udp_port <n>\" (UDP, for \"ModularKcp\") first, accepts one\n"
    "worker with the session token \"example-token\", plays a short script and ends\n"
    "(exit status 0 once the worker sent an update, a command response and a pong;\n"
    "1 if none connected within 60 s or the script was not done within 30 s).\n"
    "\n"
    "--certificate, --key  PEM files: TLS on TCP and DTLS on UDP (workers pass the\n"
    "                      certificate as the deployment certificate), and plain\n"
    "                      TCP and insecure UDP sessions still accepted beside\n"
    "                      them; without them, only plain TCP and insecure UDP\n"
    "                      sessions\n";

bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  *out = text.str();
  return in.good() && !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  TestRuntime::Options options;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(kUsage, argv[0]);
      return 0;
    } else if (std::strcmp(argv[i], "--certificate") == 0 && has_value) {
      if (!ReadFile(argv[++i], &options.certificate)) {
        std::fprintf(stderr, "runtime: cannot read %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--key") == 0 && has_value) {
      if (!ReadFile(argv[++i], &options.private_key)) {
        std::fprintf(stderr, "runtime: cannot read %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  if (options.certificate.empty() != options.private_key.empty()) {
    std::fprintf(stderr, "runtime: --certificate and --key go together\n");
    return 2;
  }
  std::string error;
  auto runtime = TestRuntime::Start(options, &error);
  if (runtime == nullptr) {
    std::fprintf(stderr, "runtime: cannot listen: %s\n", error.c_str());
    return 1;
  }
  quendalith::shunt::WorkerConfiguration configuration;
  configuration.worker_entity_id = 1;
  configuration.worker_id = "example-worker-1";
  configuration.worker_layers.push_back("example");
  configuration.worker_flags.emplace("greeting", "hello");
  auto& worker = runtime->AddWorker("example-token", configuration, std::chrono::seconds(60));
  std::printf("port %u\n", static_cast<unsigned>(runtime->port()));
  std::printf("udp_port %u\n", static_cast<unsigned>(runtime->udp_port()));
  std::fflush(stdout);

  if (!worker.WaitConnected(std::chrono::seconds(60))) {
    std::fprintf(stderr, "runtime: no worker connected\n");
    return 1;
  }
  std::printf("runtime: worker connected\n");
  PlayScript(worker);

  bool update = false, response = false, pong = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(update && response && pong) && std::chrono::steady_clock::now() < deadline) {
    const auto message = worker.WaitForMessage(std::chrono::milliseconds(200));
    if (!message) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(message->data()), message->size());
    const auto fields = quendalith::testing::SplitFields(bytes);
    if (!fields || fields->empty()) {
      std::printf("runtime: received %zu bytes it cannot read\n", message->size());
      continue;
    }
    const auto& field = fields->front();
    std::printf("runtime: received %s\n", FromWorkerName(field.number));
    if (field.number == 4) update = true;
    if (field.number == 10) response = true;
    if (field.number == 1) pong = true;
    if (field.number == 9) Answer(worker, field.bytes);
  }
  std::fflush(stdout);
  worker.Shutdown("example finished");
  const auto end = worker.WaitForEnd(std::chrono::seconds(10));
  std::printf("runtime: connection ended%s\n", end ? "" : " (no acknowledgement)");
  return update && response && pong ? 0 : 1;
}
