// Nested objects: added by pointer (shared, not copied) or read from the
// wire, where they stay unparsed bytes until first read as objects. Several
// occurrences of one field read as a singular object are merged into one,
// as protocol buffers prescribe for a message field that repeats.
//
// Objects must form trees: adding an object into itself or into one of its
// own nested objects is refused (root error text set, nothing added), as is
// nesting deeper than 256 levels. Reads of absent objects return new empty
// objects attached to nothing; these calls never return null.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_NESTED_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_NESTED_H_

#include <cstdint>

#include "schema_object/pbio_types.h"

// Adds `child` as a value of the field; the child is shared and may belong to
// another root, which must then outlive every use of the parent.
void Pbio_AddObject(Pbio_Object* object, std::uint32_t field_id, Pbio_Object* child);
// Allocates an empty object in the parent's root and adds it.
Pbio_Object* Pbio_AddNewObject(Pbio_Object* object, std::uint32_t field_id);
std::uint32_t Pbio_GetObjectCount(const Pbio_Object* object, std::uint32_t field_id);
// Object i of the field (parsed now if it is still bytes), or a new empty
// object attached to nothing when i >= count.
Pbio_Object* Pbio_IndexObject(Pbio_Object* object, std::uint32_t field_id, std::uint32_t index);
// The field's single object; several occurrences are merged into one new
// object that replaces them in the parent.
Pbio_Object* Pbio_GetObject(Pbio_Object* object, std::uint32_t field_id);

namespace pbio {

enum class Reach { kAbsent, kFound, kTooDeep };
// Whether `needle` is `haystack` or nested in it (added objects only: parsed
// bytes cannot hold a pointer). kTooDeep past `depth_left` levels.
Reach FindNested(const Pbio_Object* haystack, const Pbio_Object* needle, int depth_left);

// Adds `value`, of another root, as a value of the field of `wrapper`, an
// envelope object in a root of its own, without Pbio_AddObject's checks: the
// envelope cannot be reached from the value, and the value's depth is
// checked when the envelope is written (WrappedObjectLength). Out of memory
// sets the error text and adds nothing.
void WrapObject(Pbio_Object* wrapper, std::uint32_t field_id, Pbio_Object* value);

}  // namespace pbio

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_NESTED_H_
