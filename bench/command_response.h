// What the test runtime of the worker benchmarks answers to a command
// request: a success response at once, its payload an empty marker field of
// the component.
#ifndef QUENDALITH_BENCH_COMMAND_RESPONSE_H_
#define QUENDALITH_BENCH_COMMAND_RESPONSE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "tests/runtime/wire_message.h"

namespace quendalith::bench {

// The reply (message 15) to `request`, the body of a worker's command
// request (field 9): its id, the payload, status 1.
inline std::vector<std::uint8_t> CommandResponseTo(std::string_view request,
                                                   std::uint32_t component) {
  using testing::WireMessage;
  const auto id = testing::FindField(request, 1);
  const WireMessage payload = WireMessage().Message(component, WireMessage().Marker(2));
  return WireMessage()
      .Message(15, WireMessage()
                       .Varint(1, id ? id->varint : 0)
                       .Message(2, WireMessage().Message(1, WireMessage().Bytes(1, payload.view())))
                       .Message(3, WireMessage().Varint(1, 1)))
      .bytes();
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_COMMAND_RESPONSE_H_
