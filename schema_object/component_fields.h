// Splitting component data and updates into one wire-format run per field
// id, and joining such runs back into an update. The op pipeline sends
// fields this way; conversion, apply and merge work on these lists too.
//
// A field's data holds the protocol-buffers wire bytes (tags included) of
// every value of its id, as the object model writes them: e.g. an int32 7 in
// field 1 is the run 08 07, a list {1, 2} in field 2 is 12 02 01 02. A field
// whose data has no segment at all stands for a cleared field.
#ifndef QUENDALITH_SCHEMA_OBJECT_COMPONENT_FIELDS_H_
#define QUENDALITH_SCHEMA_OBJECT_COMPONENT_FIELDS_H_

#include <cstdint>

#include "foundations/flexible_sequence.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "schema_object/pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "schema_object/value_types.h"

namespace quendalith::shunt {

struct Field {
  std::uint32_t field_id = 0;
  FlexibleSequence<std::uint8_t> data;

  bool is_cleared() const { return !data.has_segments(); }
};

// Empties `fields`, then appends one field per distinct field id of the
// object, ascending, each with one owned segment of serialised bytes. Stops
// with an error at the first field of 2 GiB or more; `fields` then holds the
// fields before it. The object keeps its fields; a scratch object is left in
// its arena. When the vector or a segment cannot grow, std::bad_alloc
// propagates.
[[nodiscard]] Result<> ComponentDataToFields(Pbio_Object* object, qsl::vector<Field>& fields);
// The same for a message view; an empty default message has no fields.
[[nodiscard]] Result<> ComponentDataToFields(pbio::lib::PbioProtoBase object,
                                             qsl::vector<Field>& fields);

}  // namespace quendalith::shunt

namespace quendalith {

// Splits an update: `fields` as ComponentDataToFields of its fields object,
// followed by one segment-less field per cleared id (in the set's order)
// that the fields object does not set; `events` from its events object.
// Fails like ComponentDataToFields (a field of 2 GiB or more), with both
// lists holding what was split before the fault: a caller that sends or
// applies the lists must stop there, or the fields after the fault would be
// lost without a word. The update keeps its values; scratch objects are left
// in its arena. std::bad_alloc propagates as from ComponentDataToFields.
[[nodiscard]] Result<> ComponentUpdateToShunt(const worker::c::Schema_ComponentUpdate& update,
                                              qsl::vector<shunt::Field>& fields,
                                              qsl::vector<shunt::Field>& events);

// Builds a new update: segment-less entries of `fields` become cleared ids
// (in order), the runs of the others are copied into the new root and parsed
// into its fields object, and the runs of `events` into its events object.
// A run that does not parse is not reported: the values before the fault
// stay and the new root keeps the error text. The entries' segments may be
// moved out. The result is not valid() when its root could not be created.
// When `complete` is given it is set to whether every run merged and every
// cleared id was recorded (false after a parse failure or when the arena ran
// out of memory); callers that must not hand on a partial update pass it.
// Does not throw.
worker::c::Schema_ComponentUpdate ComponentUpdateFromShunt(qsl::vector<shunt::Field>& fields,
                                                           qsl::vector<shunt::Field>& events,
                                                           bool* complete = nullptr);

// Copies the field's run into the object's arena and parses it into the
// object. False when the arena is exhausted or the run does not parse (the
// root's error text then names the fault).
[[nodiscard]] bool MergeFieldInto(const shunt::Field& field, Pbio_Object* object);

}  // namespace quendalith

#endif  // QUENDALITH_SCHEMA_OBJECT_COMPONENT_FIELDS_H_
