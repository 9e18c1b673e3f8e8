/*
 * Lets a C program drive a C++ TestBridge as the server side of a RakNet worker test. One bridge
 * lives in the static behind Bridge(): raknet_bridge_start fills it, the calls that use it report
 * 0 while it is empty, and raknet_bridge_stop clears it. Outgoing messages are nested WireMessage
 * objects that pass through Send, while incoming ones are reduced to their top-level field number.
 * The caller starts the bridge, waits for the worker, and only then plays the script and reads
 * messages one at a time.
 */
#include "raknet_c_bridge.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "tests/runtime/test_bridge.h"
#include "tests/runtime/wire_message.h"

namespace {

using quendalith::testing::TestBridge;
using quendalith::testing::WireMessage;

// Component and entity ids must equal COMPONENT and ENTITY in raknet_c_test.c, which checks the
// resulting ops against them.
constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
constexpr std::uint8_t kRakNetTransport = 1;
constexpr std::chrono::milliseconds kWait(10000);

// Holds null before a start, after a failed start and after a stop, so callers test it before use.
std::unique_ptr<TestBridge>& Bridge() {
  static std::unique_ptr<TestBridge> bridge;
  return bridge;
}

// Wraps the body in one outer field whose number tells the message kind. Without a bridge it
// returns false instead of sending.
bool Send(std::uint32_t field, const WireMessage& body, std::uint64_t stream = 0) {
  return Bridge() != nullptr && Bridge()->Send(WireMessage().Message(field, body).bytes(), stream);
}

WireMessage ComponentObject(const WireMessage& fields) {
  return WireMessage().Message(kComponent, fields);
}

// Cuts the text to fit and always terminates it: "c-token" with size 5 becomes "c-to". The early
// return also keeps size - 1 from wrapping around at size 0.
void CopyOut(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" uint16_t raknet_bridge_start(void) {
  TestBridge::Options options;
  options.transport_type = kRakNetTransport;
  options.flags = {{"greeting", "hello"}};
  Bridge() = TestBridge::Start(options);
  return Bridge() == nullptr ? 0 : Bridge()->port();
}

extern "C" int raknet_bridge_wait_ready(char* token, size_t size) {
  std::string seen;
  if (Bridge() == nullptr || !Bridge()->WaitReady(kWait, &seen)) return 0;
  CopyOut(seen, token, size);
  return 1;
}

// The sends are chained with &&, so the first failure skips the rest and the result is 0. The
// command request goes last, which lets the worker's test wait for it as the end of the script.
extern "C" int raknet_bridge_play_script(void) {
  const WireMessage data = ComponentObject(WireMessage().Bytes(1, "lantern"));
  const WireMessage update =
      WireMessage().Message(2, ComponentObject(WireMessage().Double(2, 21.5)));
  const WireMessage payload =
      ComponentObject(WireMessage().Message(1, WireMessage().Varint(1, 7)));
  // Field 1 of the inner message names the target (entity 100, component 1000) and field 2 carries
  // the payload as bytes.
  const WireMessage request = WireMessage().Message(
      1, WireMessage()
             .Message(1, WireMessage().Varint(1, kEntity).Varint(2, kComponent))
             .Bytes(2, payload.view()));
  // Entity messages on the entity's stream, as a bridge sends them.
  const bool ok =
      Send(2, WireMessage().Varint(1, kEntity), kEntity) &&
      Send(4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()),
           kEntity) &&
      Send(6, WireMessage().Varint(1, kEntity).Varint(2, kComponent)
                  .Bytes(3, WireMessage().Message(2, data).view()), kEntity) &&
      Send(8, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, update.view()),
           kEntity) &&
      Send(14, WireMessage().Varint(1, 41).Message(2, request)
                   .Message(3, WireMessage().Varint(1, 5000))
                   .Message(4, WireMessage().Bytes(1, "c-bridge")));
  return ok ? 1 : 0;
}

extern "C" uint32_t raknet_bridge_next_message(uint64_t* request_id) {
  if (Bridge() == nullptr) return 0;
  const auto message = Bridge()->WaitForMessage(kWait);
  if (!message) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(message->data()), message->size());
  const auto fields = quendalith::testing::SplitFields(bytes);
  // A worker message must hold exactly one top-level field; anything else reports 0, the same
  // result as a timeout.
  if (!fields || fields->size() != 1) return 0;
  const auto& field = fields->front();
  // For other message kinds *request_id keeps its old value; a field 9 message without an id sets
  // it to 0.
  if (request_id != nullptr && field.number == 9) {
    const auto id = quendalith::testing::FindField(field.bytes, 1);
    *request_id = id ? id->varint : 0;
  }
  return field.number;
}

extern "C" int raknet_bridge_has_message(void) {
  return Bridge() != nullptr && Bridge()->WaitForMessage(std::chrono::milliseconds(0)) ? 1 : 0;
}

// The id must be the one raknet_bridge_next_message read from the wire. The 1 in field 3 is the
// status the worker's test expects to find in its response op.
extern "C" int raknet_bridge_answer_command(uint64_t request_id) {
  const WireMessage payload = ComponentObject(WireMessage().Marker(2));
  const WireMessage response = WireMessage().Message(1, WireMessage().Bytes(1, payload.view()));
  return Send(15, WireMessage().Varint(1, request_id).Message(2, response)
                      .Message(3, WireMessage().Varint(1, 1)))
             ? 1
             : 0;
}

extern "C" int raknet_bridge_wait_end(char* reason, size_t size) {
  if (Bridge() == nullptr) return 0;
  const auto end = Bridge()->WaitForEnd(kWait);
  if (!end) return 0;
  CopyOut(*end, reason, size);
  return 1;
}

extern "C" void raknet_bridge_stop(void) { Bridge().reset(); }
