// Component payloads: how component data, updates and command payloads are
// nested under the component id c and the command index i (from 1) inside
// the byte payloads of worker-protocol messages. Field numbers below are
// protocol-buffers field numbers; "object" is an embedded message.
//
//   component data     field c = object with the data's fields
//   component update   EntityComponentUpdate: 1 fields_to_clear (repeated
//                      uint32), 2 entity_state {field c = values},
//                      3 entity_event {field c = events}
//   command request    field c = object {field 2i-1 = the request's fields}
//   command response   field c = object {field 2i   = the response's fields}
//
// Worked example: a command request of component 1000, index 2, whose
// object holds int32 field 1 = 5, is
//   c2 3e 04 | 1a 02 | 08 05
// (field 1000 length 4 | field 3 length 2 | field 1 varint 5).
//
// Encoders wrap the user's object by reference in a scratch root of their
// own (the user's root is left as it was) and serialise once. Decoders
// parse into a scratch root and copy only the nested object they return
// into a fresh root; component data given as its own fields, and updates
// of the shape above without cleared ids, are parsed straight into a fresh
// root sized to them, which keeps a copy of the values its records refer
// to (strings, bytes, nested objects and packed runs; not the whole
// payload). A decoder refuses data that would be silently wrong:
// an update whose values or events name another component, a request
// payload whose command field is even, a response payload whose field is
// odd.
#ifndef QUENDALITH_PIPELINE_PAYLOAD_CODECS_H_
#define QUENDALITH_PIPELINE_PAYLOAD_CODECS_H_

#include <cstdint>
#include <memory>
#include <span>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "quendalith/c_schema.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith {

using PayloadBytes = qsl::vector<std::uint8_t>;
using PayloadSpan = std::span<const std::uint8_t>;

namespace detail {
template <typename S, void (*Destroy)(S*)>
struct SchemaDeleter {
  void operator()(S* value) const { Destroy(value); }
};
}  // namespace detail

using OwnedComponentData =
    std::unique_ptr<worker::c::Schema_ComponentData,
                    detail::SchemaDeleter<worker::c::Schema_ComponentData,
                                          &worker::c::Schema_DestroyComponentData>>;
using OwnedComponentUpdate =
    std::unique_ptr<worker::c::Schema_ComponentUpdate,
                    detail::SchemaDeleter<worker::c::Schema_ComponentUpdate,
                                          &worker::c::Schema_DestroyComponentUpdate>>;
using OwnedCommandRequest =
    std::unique_ptr<worker::c::Schema_CommandRequest,
                    detail::SchemaDeleter<worker::c::Schema_CommandRequest,
                                          &worker::c::Schema_DestroyCommandRequest>>;
using OwnedCommandResponse =
    std::unique_ptr<worker::c::Schema_CommandResponse,
                    detail::SchemaDeleter<worker::c::Schema_CommandResponse,
                                          &worker::c::Schema_DestroyCommandResponse>>;

// Encoders. They fail only for ids that cannot be field numbers (0, or
// beyond the wire format's range) and for payloads of 2 GiB or more;
// memory running out throws std::bad_alloc.
[[nodiscard]] Result<PayloadBytes> ComponentDataToShunt(std::uint32_t component_id,
                                                        worker::c::Schema_ComponentData& data);
// Empty when the update clears nothing and has no values and no events.
[[nodiscard]] Result<PayloadBytes> ComponentUpdateToShunt(
    std::uint32_t component_id, worker::c::Schema_ComponentUpdate& update);
[[nodiscard]] Result<PayloadBytes> CommandRequestToShunt(
    std::uint32_t component_id, std::uint32_t command_index,
    worker::c::Schema_CommandRequest& request);
[[nodiscard]] Result<PayloadBytes> CommandResponseToShunt(
    std::uint32_t component_id, std::uint32_t command_index,
    worker::c::Schema_CommandResponse& response);

// Decoders; the bytes need not outlive the call. `wrapped`: the payload is
// the component's own field encoding (an entity state's per-component
// bytes) rather than a message holding field c.
[[nodiscard]] Result<OwnedComponentData> ComponentDataFromShunt(std::uint32_t component_id,
                                                                PayloadSpan payload,
                                                                bool wrapped);
[[nodiscard]] Result<OwnedComponentUpdate> ComponentUpdateFromShunt(std::uint32_t component_id,
                                                                    PayloadSpan payload);
// The same without the shortcut for the commonest shape (values and events
// of the one component, no cleared ids), which parses each part straight
// into a root sized to it; the results are the same (tests compare them).
[[nodiscard]] Result<OwnedComponentUpdate> ComponentUpdateFromShuntInFull(
    std::uint32_t component_id, PayloadSpan payload);

template <typename Owned>
struct DecodedCommand {
  Owned payload;
  std::uint32_t command_index = 0;
};
[[nodiscard]] Result<DecodedCommand<OwnedCommandRequest>> CommandRequestFromShunt(
    std::uint32_t component_id, PayloadSpan payload);
[[nodiscard]] Result<DecodedCommand<OwnedCommandResponse>> CommandResponseFromShunt(
    std::uint32_t component_id, PayloadSpan payload);

}  // namespace quendalith

namespace quendalith::shunt {

// Ids below this are the runtime's own, not user components.
inline constexpr std::uint32_t kFirstUserComponentId = 50;

// Component ids of an entity state (its distinct field numbers, ascending),
// without the ids below kFirstUserComponentId.
qsl::vector<std::uint32_t> GetComponentIds(const pbio::lib::PbioProtoBase& entity_state);

}  // namespace quendalith::shunt

#endif  // QUENDALITH_PIPELINE_PAYLOAD_CODECS_H_
