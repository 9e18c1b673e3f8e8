// What every conversion between schema values and JSON shares: the JSON
// value type, the message lists, and the two conversion contexts.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_CONTEXT_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_CONTEXT_H_

#include <cstdint>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "quendalith/c_schema.h"
#include "schema/bundle.h"
#include "schema/schema_path.h"
#include "schema_object/pbio_json.h"

namespace quendalith::schema {

// Objects are maps ordered by member name: members come out in ascending
// byte order whatever order they were inserted in.
using Json = pbio::lib::Json;

// The messages of one conversion, in the order added.
struct ErrorList {
  // Prefixed with "While processing <path>: " unless the path is the root.
  void Add(const SchemaPathNode& path, std::string_view message);
  // The messages joined by newlines, no newline after the last.
  qsl::string Str() const;
  bool Empty() const { return messages.empty(); }

  qsl::vector<qsl::string> messages;
};

// Nested objects and entities deeper than this are refused rather than
// followed, so hostile input cannot exhaust the stack. It is the object
// model's own nesting limit plus the entity and the root object around it:
// whatever the library can build and store converts to JSON and back. A
// load stops earlier still, where an object would lie deeper than the
// object model writes (kTooDeepToStoreMessage).
inline constexpr std::uint32_t kMaxJsonNesting = 258;

// An absent singular field of a user type is written in the type's full
// default form. Types chained by several such fields each make that form
// exponential in the chain's length (2^40 objects for 40 types of two
// fields), so the values written for absent objects are capped per
// conversion.
inline constexpr std::uint64_t kMaxAbsentFieldValues = 250000;

struct JsonWriteContext {
  JsonWriteContext(const Bundle* bundle_in, ErrorList* warnings_in, ErrorList* errors_in)
      : bundle(bundle_in), warnings(warnings_in), errors(errors_in) {}
  ~JsonWriteContext();
  JsonWriteContext(const JsonWriteContext&) = delete;
  JsonWriteContext& operator=(const JsonWriteContext&) = delete;

  const Bundle* bundle = nullptr;
  ErrorList* warnings = nullptr;
  ErrorList* errors = nullptr;
  std::uint32_t depth = 0;  // nesting of the value being written
  // Writing below an absent object: its fields are read from `empty`, one
  // object without fields shared by every absent value of the conversion,
  // so defaults allocate nothing in the caller's object.
  std::uint32_t absent_depth = 0;
  std::uint64_t absent_values = 0;  // values written below absent objects
  bool absent_limit_reported = false;
  // A malformed record was reported (once per conversion).
  bool malformed_reported = false;
  worker::c::Schema_GenericData* empty = nullptr;  // made on first use
};

struct JsonReadContext {
  const Bundle* bundle = nullptr;
  ErrorList* errors = nullptr;
  std::uint32_t depth = 0;  // nesting of the value being read
};

// The word by which messages name a JSON value's kind ("object", "number" ...).
std::string_view JsonKindName(const Json& value);

// Enters one nesting level for the life of the guard; ok() is false when the
// limit is passed (the caller records its error and stops descending).
template <typename Context>
class NestingGuard {
 public:
  explicit NestingGuard(Context& context) : context_(context) { ++context_.depth; }
  ~NestingGuard() { --context_.depth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const { return context_.depth <= kMaxJsonNesting; }

 private:
  Context& context_;
};

inline constexpr std::string_view kTooDeepMessage =
    "Value is nested more than 258 levels deep.";
// A value that would become an object nested deeper than the object model
// writes (256 levels below the value's root).
inline constexpr std::string_view kTooDeepToStoreMessage =
    "Value is nested more than 256 levels deep.";
inline constexpr std::string_view kAbsentTooLargeMessage =
    "Default value of an absent field is too large to write: more than 250000 values.";

// The single fields a declared field stands for: itself, or for a field
// array each element under its own name (name_i) and id (field_id + i).
// Calls `visit` with each; plain fields are not copied.
template <typename Visit>
void ForEachSingleField(const FieldDefinition& field, Visit&& visit);

}  // namespace quendalith::schema

#include "json_snapshot/json_context_inl.h"

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_CONTEXT_H_
