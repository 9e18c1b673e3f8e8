// The constant failure texts of the object model. A root's error text points
// to one of these; comparing pointers or texts both work.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_ERRORS_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_ERRORS_H_

#include <cstdint>

namespace pbio {

// Parsing.
inline constexpr const char kErrorInvalidFieldId[] =
    "encountered invalid field ID while reading object";
inline constexpr const char kErrorInvalidLength[] =
    "encountered invalid length while reading object";
inline constexpr const char kErrorInvalidWireType[] =
    "encountered invalid wire type while reading object";
inline constexpr const char kErrorCorruptedData[] =
    "encountered corrupted data while reading object";
// Length-delimited bytes read as a packed run of numbers that they are not.
inline constexpr const char kErrorMalformedPackedRun[] =
    "encountered malformed packed run while reading object";
// Writing.
inline constexpr const char kErrorTooLarge[] =
    "serialized length of object exceeds 2GB maximum; it cannot be serialized";
inline constexpr const char kErrorLengthMismatch[] =
    "buffer length differs from the measured length of object; it cannot be serialized";
inline constexpr const char kErrorTooDeep[] =
    "nesting of objects exceeds the maximum depth of 256; it cannot be serialized";
// Reading: a nested message below the deepest level that can be written is
// left unread (its bytes stay as they are), so that whatever was read can
// still be measured, written and copied.
inline constexpr const char kErrorReadTooDeep[] =
    "nesting of objects exceeds the maximum depth of 256; nested object not read";
// Building.
inline constexpr const char kErrorFieldIdTooLarge[] =
    "field ID above 536870911 cannot be encoded; field not added";
// Field number 0 is reserved on the wire: nothing would parse it back.
inline constexpr const char kErrorFieldIdZero[] =
    "field ID 0 cannot be encoded; field not added";
// An object may be added no deeper than the deepest level that is written.
inline constexpr const char kErrorAddTooDeep[] =
    "nesting of objects exceeds the maximum depth of 256; nested object not added";
inline constexpr const char kErrorCycle[] =
    "object would contain itself; nesting or copy refused";
inline constexpr const char kErrorOutOfMemory[] =
    "failed to allocate memory for object";

// Field ids must fit a 32-bit tag (id * 8 + wire type).
inline constexpr std::uint32_t kMaxFieldId = (1u << 29) - 1;
// Objects measuring this much or more cannot be written.
inline constexpr std::uint64_t kMaxObjectLength = 0x80000000u;
// Deepest nesting of objects that is measured and written.
inline constexpr int kMaxDepth = 256;

}  // namespace pbio

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_ERRORS_H_
