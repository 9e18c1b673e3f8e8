// Shallow copies and arena allocations.
//
// Copies append records: scalars are copied, caller arrays, bytes and nested
// objects are shared with the source; arrays held in the source root's own
// arena (unpacked repeated values read from the wire) are copied too when
// the destination belongs to another root, since they die with the source's. Source and destination may belong to
// different roots; the source's root and the memory it references must then
// outlive the destination's use. Copying an object into itself, or into an
// object nested in it (which would make the object contain itself), is
// refused with the destination root's error text set and nothing copied; so
// is a copy of objects nested deeper than 256 levels, and one whose check
// cannot get memory. The check walks only the copied records' nested objects
// (each once), so copies of scalars, arrays and bytes cost no more than the
// records.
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
