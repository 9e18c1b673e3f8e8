// The bridge `make example` runs the example worker against over the
// legacy connection types "Tcp", "Kcp" and "RakNet". It listens on
// 127.0.0.1 (TCP for "Tcp", UDP for the other two), prints "port <n>" on its
// first line, accepts one worker with the session token "example-token",
// plays the same short script as the example runtime, answers the worker's
// command requests, and closes the connection once it has seen the worker's
// update, command response and pong, or after 30 seconds. The independent
// Python bridge (legacy_bridge.py) plays the same part over "Tcp".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/runtime/test_bridge.h"
#include "tests/runtime/wire_message.h"

namespace {

using quendalith::testing::FindField;
using quendalith::testing::TestBridge;
using quendalith::testing::WireMessage;

// The script is built around this one entity and component; the component id also serves as a
// field number in ComponentObject.
constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;

// Serves the progress output only; the loop in main decides by the raw numbers, so a new kind
// needs handling there as well.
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

// Sends the body as a single top-level field of the given number. The result is not inspected: a
// message that never arrives shows up as a missing reply when main reaches its deadline.
void Send(TestBridge& bridge, std::uint32_t field, const WireMessage& body) {
  bridge.Send(WireMessage().Message(field, body).bytes());
}

// Encodes a component as a message whose one field is numbered by the component id, here 1000, and
// holds the component's own fields.
WireMessage ComponentObject(const WireMessage& fields) { return WireMessage().Message(kComponent, fields); }

// Sends the whole script without waiting for replies. The entity goes before its component, and
// the component before the authority, update and command that refer to it.
void PlayScript(TestBridge& bridge) {
  // Field 17 goes out with 1 before the entity and its component and with 0 after them; the two
  // sends belong together.
  Send(bridge, 17, WireMessage().Varint(1, 1));
  Send(bridge, 2, WireMessage().Varint(1, kEntity));
  const WireMessage data = ComponentObject(WireMessage().Bytes(1, "lantern"));
  Send(bridge, 4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()));
  Send(bridge, 17, WireMessage().Varint(1, 0));
  Send(bridge, 6, WireMessage().Varint(1, kEntity).Varint(2, kComponent)
                      .Bytes(3, WireMessage().Message(2, data).view()));
  // Changes only field 2, to 21.5; the "lantern" text sent in field 1 is not part of the update.
  const WireMessage update = WireMessage().Message(2, ComponentObject(WireMessage().Double(2, 21.5)));
  Send(bridge, 8, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, update.view()));
  // Nested as component 1000, then field 1, then field 1 with the value 7; the request below
  // carries it as bytes next to its target entity and component.
  const WireMessage payload = ComponentObject(WireMessage().Message(1, WireMessage().Varint(1, 7)));
  const WireMessage request = WireMessage().Message(
      1, WireMessage().Message(1, WireMessage().Varint(1, kEntity).Varint(2, kComponent))
             .Bytes(2, payload.view()));
  Send(bridge, 14, WireMessage().Varint(1, 1).Message(2, request)
                       .Message(3, WireMessage().Varint(1, 5000))
                       .Message(4, WireMessage().Bytes(1, "example-bridge")));
  // The worker's pong, field 1 in the other direction, is one of the three replies main waits for.
  Send(bridge, 1, WireMessage().Varint(1, 12345));
}

// Takes the body of a field 9 message and echoes the id from its field 1, which lets the worker
// match the response to its request. Without an id there is nothing to answer, so nothing is sent.
void Answer(TestBridge& bridge, std::string_view begin_command) {
  const auto request_id = FindField(begin_command, 1);
  if (!request_id) return;
  const WireMessage payload = ComponentObject(WireMessage().Marker(2));
  const WireMessage response = WireMessage().Message(1, WireMessage().Bytes(1, payload.view()));
  Send(bridge, 15, WireMessage().Varint(1, request_id->varint).Message(2, response)
                       .Message(3, WireMessage().Varint(1, 1)));
}

// Passed to printf as the format, with %s standing for the program name; a literal percent sign
// added here must be doubled.
constexpr char kUsage[] =
    "usage: %s [--transport Tcp|Kcp|RakNet] [--multiplex N]\n"
    "          [--certificate CERT.pem --key KEY.pem]\n"
    "\n"
    "A bridge for one example worker, on 127.0.0.1. Prints \"port <n>\" first (TCP\n"
    "for \"Tcp\", the default; UDP for \"Kcp\" and \"RakNet\"), accepts one worker\n"
    "with the session token \"example-token\", plays a short script and ends (exit\n"
    "status 0 once the worker sent an update, a command response and a pong).\n"
    "\n"
    "--multiplex N         TCP sockets (\"Tcp\") or KCP streams (\"Kcp\") per worker,\n"
    "                      1 by default; the worker must use the same level\n"
    "--certificate, --key  PEM files: DTLS for \"Kcp\" (workers pass the certificate\n"
    "                      as the deployment certificate); insecure without them\n";

// Returns false for a file that cannot be opened and also for an empty one, so callers never go on
// with empty PEM text.
bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // Reading through the stream buffer leaves the state flags of `in` alone, so good() below still
  // tells whether the open succeeded instead of reporting end of file.
  text << in.rdbuf();
  *out = text.str();
  return in.good() && !out->empty();
}

}  // namespace

// Exit status 2 means bad arguments; 1 means the bridge could not listen, no worker came, the
// token was wrong or a reply was missing.
int main(int argc, char** argv) {
  TestBridge::Options options;
  std::string transport = "Tcp";
  long multiplex = 1;
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value matches none of the value branches and ends in the
    // usage text.
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(kUsage, argv[0]);
      return 0;
    } else if (std::strcmp(argv[i], "--transport") == 0 && has_value) {
      transport = argv[++i];
    } else if (std::strcmp(argv[i], "--multiplex") == 0 && has_value) {
      // Text without a leading number yields 0, which the range check after the loop rejects.
      multiplex = std::strtol(argv[++i], nullptr, 10);
    } else if ((std::strcmp(argv[i], "--certificate") == 0 || std::strcmp(argv[i], "--key") == 0) &&
               has_value) {
      // The third character tells the options apart: 'c' in "--certificate", 'k' in "--key". It
      // must be read before ++i moves on to the path, which is also why the error message prints
      // argv[i].
      std::string& out =
          argv[i][2] == 'c' ? options.certificate : options.private_key;
      if (!ReadFile(argv[++i], &out)) {
        std::fprintf(stderr, "bridge: cannot read %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  // Must come before the cast to uint8_t for "Tcp", where 256 would turn into 0.
  if (multiplex < 1 || multiplex > 255) {
    std::fprintf(stderr, "bridge: bad multiplex level %ld\n", multiplex);
    return 2;
  }
  // The first comparison is true when just one of the two files was given. Checking after the loop
  // makes the order of the options irrelevant.
  if (options.certificate.empty() != options.private_key.empty() ||
      (!options.certificate.empty() && transport != "Kcp")) {
    std::fprintf(stderr, "bridge: --certificate and --key go together, with --transport Kcp\n");
    return 2;
  }
  if (transport == "Tcp") {
    options.multiplex_level = static_cast<std::uint8_t>(multiplex);
  } else if (transport == "Kcp") {
    quendalith::shunt::LegacyKcpSettings kcp;
    kcp.multiplex_level = static_cast<std::uint32_t>(multiplex);
    // A certificate switches the security type from 0 to 1; the check above has made sure that a
    // key came with it.
    kcp.security_type = options.certificate.empty() ? 0 : 1;
    options.kcp = kcp;
  } else if (transport == "RakNet") {
    options.transport_type = 1;
  } else {
    std::fprintf(stderr, "bridge: unknown transport %s\n", transport.c_str());
    return 2;
  }
  options.worker_id = "example-worker-1";
  options.attributes = {"example"};
  options.flags = {{"greeting", "hello"}};
  std::string error;
  auto bridge = TestBridge::Start(options, &error);
  if (bridge == nullptr) {
    std::fprintf(stderr, "bridge: cannot listen: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(bridge->port()));
  // Output to a pipe is buffered, so without the flush a launcher waiting for the port would see
  // nothing while the bridge waits for its worker.
  std::fflush(stdout);
  std::string token;
  // This 60 s wait is separate from the 30 s deadline, which starts only after the script has been
  // sent.
  if (!bridge->WaitReady(std::chrono::seconds(60), &token)) {
    std::fprintf(stderr, "bridge: no worker connected\n");
    return 1;
  }
  std::printf("bridge: worker ready, token %s\n", token.c_str());
  if (token != "example-token") return 1;
  PlayScript(*bridge);
  bool update = false, response = false, pong = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The replies may come in any order. Waiting 200 ms at a time brings the loop back to its
  // deadline check even when the worker is silent; steady_clock keeps changes to the system time
  // out of it.
  while (!(update && response && pong) && std::chrono::steady_clock::now() < deadline) {
    const auto message = bridge->WaitForMessage(std::chrono::milliseconds(200));
    if (!message) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(message->data()), message->size());
    const auto fields = quendalith::testing::SplitFields(bytes);
    // Messages that do not split into fields, or are empty, are skipped; otherwise the first field
    // decides the kind.
    if (!fields || fields->empty()) continue;
    const auto& field = fields->front();
    std::printf("bridge: received %s\n", FromWorkerName(field.number));
    if (field.number == 4) update = true;
    if (field.number == 10) response = true;
    if (field.number == 1) pong = true;
    // Commands are answered as they come but do not count towards the exit status. Once the three
    // awaited replies are in, the loop ends and no further command is answered.
    if (field.number == 9) Answer(*bridge, field.bytes);
  }
  bridge->CloseGracefully();
  std::printf("bridge: connection closed\n");
  std::fflush(stdout);
  // Evaluated after the close, so a run that hit the deadline still ends the session properly and
  // then reports 1.
  return update && response && pong ? 0 : 1;
}
