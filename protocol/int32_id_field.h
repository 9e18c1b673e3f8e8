// Unsigned 32-bit ids and counts that the wire format carries in int32 fields.
//
// Component ids are unsigned 32-bit everywhere in the protocol except in
// RemoveComponent, UndelegateComponentImminent and
// UndelegateComponentImminentAck, whose component_id is an int32; the count of
// a ReserveEntityIdRequest (num_ids_to_reserve) is an int32 as well. The
// generated accessors store whatever int32 they are given, so a value of 2^31
// or above passed through a cast keeps its bits on the wire but reads back,
// here and in every other protobuf reader, as a negative number
// (3000000000 becomes -1294967296). Senders therefore narrow with
// NarrowToInt32Field, which refuses such values instead of sending an id the
// runtime would take for a different one; readers widen with
// WidenInt32Field, which gives back the unsigned value bit for bit.
#ifndef QUENDALITH_PROTOCOL_INT32_ID_FIELD_H_
#define QUENDALITH_PROTOCOL_INT32_ID_FIELD_H_

#include <cstdint>
#include <string_view>

#include "foundations/result.h"

namespace quendalith::protocol {

// The value as an int32 field value, or an error naming what (for example
// "component id") when the value is 2^31 or above.
[[nodiscard]] Result<std::int32_t> NarrowToInt32Field(std::uint32_t value, std::string_view what);

// The unsigned value whose bits an int32 field holds.
constexpr std::uint32_t WidenInt32Field(std::int32_t value) {
  return static_cast<std::uint32_t>(value);
}

}  // namespace quendalith::protocol

#endif  // QUENDALITH_PROTOCOL_INT32_ID_FIELD_H_
