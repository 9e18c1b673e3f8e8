// RawSend: one worker-protocol message handed to a connection in a batch,
// as a view of bytes its sender keeps alive until the batch call returns,
// with the message's stream id (the entity id for worker messages).
#ifndef QUENDALITH_SHUNT_RUNTIME_RAW_SEND_H_
#define QUENDALITH_SHUNT_RUNTIME_RAW_SEND_H_

#include <cstdint>
#include <span>

namespace quendalith::shunt {

struct RawSend {
  std::span<const std::uint8_t> bytes;
  std::uint64_t stream = 0;
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_RUNTIME_RAW_SEND_H_
