// Typed adds and reads of the thirteen scalar types and of bytes.
//
// A field is never declared: the reader picks the type and each read
// interprets whatever records the field holds (single values, caller arrays,
// length-delimited bytes read as a packed run). The seven varint types
// (Bool, Int32, Int64, Uint32, Uint64, Sint32, Sint64) share one element
// count per field, as do the fixed 32-bit types (Float, Fixed32, Sfixed32)
// and the fixed 64-bit ones (Double, Fixed64, Sfixed64). A varint read
// returns what the field would give after a write and a parse, whatever
// record holds it (a sint list read as int32 gives the zigzag values).
//
// For each type T with C value type V:
//   Pbio_AddT(object, id, V)                  one value
//   Pbio_AddTList(object, id, const V*, n)    the caller's array, referenced
//                                             (it must outlive the object)
//   Pbio_GetTCount(object, id)                number of values
//   Pbio_GetT(object, id)                     the last value, 0 when none
//   Pbio_IndexT(object, id, i)                value i, 0 when i >= count
//   Pbio_GetTList(object, id, V*)             all values; the array must hold
//                                             the count (not checked)
// Adds of a field id above 2^29 - 1 are refused (root error text set).
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_TYPED_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_TYPED_H_

#include <cstdint>

#include "schema_object/pbio_types.h"

#define PBIO_DECLARE_SCALAR_FAMILY(T, V)                                                        \
  void Pbio_Add##T(Pbio_Object* object, std::uint32_t field_id, V value);                       \
  void Pbio_Add##T##List(Pbio_Object* object, std::uint32_t field_id, const V* values,          \
                         std::uint32_t count);                                                  \
  std::uint32_t Pbio_Get##T##Count(const Pbio_Object* object, std::uint32_t field_id);          \
  V Pbio_Get##T(const Pbio_Object* object, std::uint32_t field_id);                             \
  V Pbio_Index##T(const Pbio_Object* object, std::uint32_t field_id, std::uint32_t index);      \
  void Pbio_Get##T##List(const Pbio_Object* object, std::uint32_t field_id, V* values);

PBIO_DECLARE_SCALAR_FAMILY(Float, float)
PBIO_DECLARE_SCALAR_FAMILY(Double, double)
PBIO_DECLARE_SCALAR_FAMILY(Bool, std::uint8_t)
PBIO_DECLARE_SCALAR_FAMILY(Int32, std::int32_t)
PBIO_DECLARE_SCALAR_FAMILY(Int64, std::int64_t)
PBIO_DECLARE_SCALAR_FAMILY(Uint32, std::uint32_t)
PBIO_DECLARE_SCALAR_FAMILY(Uint64, std::uint64_t)
PBIO_DECLARE_SCALAR_FAMILY(Sint32, std::int32_t)
PBIO_DECLARE_SCALAR_FAMILY(Sint64, std::int64_t)
PBIO_DECLARE_SCALAR_FAMILY(Fixed32, std::uint32_t)
PBIO_DECLARE_SCALAR_FAMILY(Fixed64, std::uint64_t)
PBIO_DECLARE_SCALAR_FAMILY(Sfixed32, std::int32_t)
PBIO_DECLARE_SCALAR_FAMILY(Sfixed64, std::int64_t)

#undef PBIO_DECLARE_SCALAR_FAMILY

// Bytes (and strings, without terminator): referenced, not copied.
void Pbio_AddBytes(Pbio_Object* object, std::uint32_t field_id, const std::uint8_t* buffer,
                   std::uint32_t length);
// Length-delimited records not yet read as objects.
std::uint32_t Pbio_GetBytesCount(const Pbio_Object* object, std::uint32_t field_id);
// The last value: its length (0 when none) and its first byte (null when
// none); not zero-terminated.
std::uint32_t Pbio_GetBytesLength(const Pbio_Object* object, std::uint32_t field_id);
const std::uint8_t* Pbio_GetBytes(const Pbio_Object* object, std::uint32_t field_id);
// Value i: 0 / null when i >= count.
std::uint32_t Pbio_IndexBytesLength(const Pbio_Object* object, std::uint32_t field_id,
                                    std::uint32_t index);
const std::uint8_t* Pbio_IndexBytes(const Pbio_Object* object, std::uint32_t field_id,
                                    std::uint32_t index);

namespace pbio {

// The 64-bit varint value of a record's element at the cursor's position,
// as it would be written to the wire.
std::uint64_t ReadVarintEncodedField(const Field& record, std::uint32_t element_offset,
                                     std::uint32_t byte_offset);

}  // namespace pbio

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_TYPED_H_
