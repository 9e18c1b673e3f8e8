// Shallow copies and arena allocations.
//
// Copies append records. Within one root, scalars are copied and caller
// arrays, bytes and nested objects are shared with the source. Into another
// root, what lives in the source root's memory (arrays and bytes in its
// arena, such as values read from the wire or buffers from
// Pbio_AllocateBuffer, and nested objects of other roots) is copied into the
// destination's root, each nested object once, so the copy outlives the
// source's root; caller arrays and buffers outside any arena stay referenced
// and must outlive the destination's use. Copying an object into itself, or
// into an object nested in it (which would make the object contain itself),
// is refused with the destination root's error text set and nothing copied;
// so is a copy of objects nested deeper than 256 levels, and one whose check
// cannot get memory. Memory running out during a copy into another root
// sets the out-of-memory text and keeps the records copied before. The
// check walks only the copied records' nested objects (each once), so copies
// of scalars, arrays and bytes cost no more than the records.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_COPY_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_COPY_H_

#include <cstdint>

#include "schema_object/pbio_types.h"

void Pbio_ShallowCopy(const Pbio_Object* source, Pbio_Object* destination);
void Pbio_ShallowCopyField(const Pbio_Object* source, Pbio_Object* destination,
                           std::uint32_t field_id);
// A new empty object in the object's root, attached to nothing. Never null.
Pbio_Object* Pbio_AllocateObject(const Pbio_Object* object);
// `length` bytes of the root's arena, 16-byte aligned, not cleared, alive
// until the root is destroyed. Null (root error text set) when the allocator
// fails: callers that cannot rule that out check.
std::uint8_t* Pbio_AllocateBuffer(const Pbio_Object* object, std::uint32_t length);

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_COPY_H_
