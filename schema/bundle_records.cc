/*
 * Opens the nested records of a bundle one by one and stops at the first malformed one with an
 * error that says where it lies. Constant tables list which fields of a message hold further
 * messages, and Walk follows them from the bundle down. Beside its stack of frames it keeps the
 * steps taken so far, which PathOf turns into text only when a record fails.
 */
#include "schema/bundle_records.h"

#include <cstdio>
#include <span>

#include "foundations/qsl_containers.h"
#include "schema_object/pbio.h"

namespace quendalith::schema {
namespace {

// The message-typed fields of each message of schema/proto/schema_bundle.proto
// (the random-damage test against libprotobuf finds a field left out here).
// `label` is a string field that names a record in a path (0 for none).
struct Layout;
// One edge of the layout graph: the number to open, the name shown in error paths, and the layout
// of the records found there. Singular and repeated fields look alike here, since Walk goes by
// their count.
struct NestedField {
  std::uint32_t id;
  const char* name;
  const Layout* layout;
};
struct Layout {
  std::uint32_t label;
  std::span<const NestedField> fields;
};

// Declared ahead because the tables form a cycle: a value leads to a type value, whose fields hold
// values again. The depth of a walk therefore comes from the data, not from the tables.
extern const Layout kValue;
extern const Layout kTypeValue;

// Ends the descent: such a record is still opened and checked, but no field below it is visited.
constexpr Layout kLeaf{0, {}};
// Has no nested records either, but its label puts a name into the path, which kLeaf would not.
constexpr Layout kFieldArray{1, {}};

constexpr NestedField kSourceOnly[] = {{1, "source_reference", &kLeaf}};

constexpr NestedField kFieldValueFields[] = {{1, "source_reference", &kLeaf},
                                             {3, "value", &kValue}};
constexpr Layout kFieldValue{2, kFieldValueFields};
constexpr NestedField kTypeValueFields[] = {{2, "fields", &kFieldValue}};
constexpr Layout kTypeValue{1, kTypeValueFields};
constexpr NestedField kValueOnly[] = {{1, "value", &kValue}};
constexpr Layout kOptionValue{0, kValueOnly};
constexpr NestedField kValuesOnly[] = {{1, "values", &kValue}};
constexpr Layout kListValue{0, kValuesOnly};
constexpr NestedField kKeyValueFields[] = {{1, "key", &kValue}, {2, "value", &kValue}};
constexpr Layout kKeyValuePair{0, kKeyValueFields};
constexpr NestedField kMapValueFields[] = {{1, "values", &kKeyValuePair}};
constexpr Layout kMapValue{0, kMapValueFields};
// Lists the message members together, not just the one ValueCase would pick, so a damaged
// list_value is found even when a map_value is present too.
constexpr NestedField kValueFields[] = {
    {1, "source_reference", &kLeaf}, {12, "enum_value", &kLeaf},
    {13, "type_value", &kTypeValue}, {14, "option_value", &kOptionValue},
    {15, "list_value", &kListValue}, {16, "map_value", &kMapValue}};
constexpr Layout kValue{0, kValueFields};

constexpr NestedField kAnnotationFields[] = {{1, "source_reference", &kLeaf},
                                             {2, "type_value", &kTypeValue}};
constexpr Layout kAnnotation{0, kAnnotationFields};
constexpr NestedField kAnnotatedFields[] = {{1, "source_reference", &kLeaf},
                                            {2, "annotations", &kAnnotation}};
// Shared by enum values, events and commands, so a message field added to one of them calls for a
// layout of its own.
constexpr Layout kAnnotatedNamed{3, kAnnotatedFields};

constexpr NestedField kTypeOnly[] = {{1, "type", &kLeaf}};
constexpr Layout kSingularType{0, kTypeOnly};
constexpr NestedField kInnerTypeOnly[] = {{1, "inner_type", &kLeaf}};
constexpr Layout kInnerType{0, kInnerTypeOnly};
constexpr NestedField kMapTypeFields[] = {{1, "key_type", &kLeaf}, {2, "value_type", &kLeaf}};
constexpr Layout kMapType{0, kMapTypeFields};
constexpr NestedField kFieldDefinitionFields[] = {
    {1, "source_reference", &kLeaf},   {2, "annotations", &kAnnotation},
    {6, "singular_type", &kSingularType}, {7, "option_type", &kInnerType},
    {8, "list_type", &kInnerType},      {9, "map_type", &kMapType},
    {10, "field_array", &kFieldArray}};
constexpr Layout kFieldDefinition{3, kFieldDefinitionFields};

constexpr NestedField kEnumFields[] = {{1, "source_reference", &kLeaf},
                                       {2, "annotations", &kAnnotation},
                                       {6, "values", &kAnnotatedNamed}};
constexpr Layout kEnumDefinition{3, kEnumFields};
constexpr NestedField kTypeFields[] = {{1, "source_reference", &kLeaf},
                                       {2, "annotations", &kAnnotation},
                                       {6, "fields", &kFieldDefinition}};
constexpr Layout kTypeDefinition{3, kTypeFields};
constexpr NestedField kComponentFields[] = {
    {1, "source_reference", &kLeaf}, {2, "annotations", &kAnnotation},
    {7, "fields", &kFieldDefinition}, {8, "events", &kAnnotatedNamed},
    {9, "commands", &kAnnotatedNamed}};
constexpr Layout kComponentDefinition{3, kComponentFields};

constexpr Layout kPackage{2, kSourceOnly};
constexpr Layout kImport{2, kSourceOnly};
constexpr NestedField kFileFields[] = {{2, "package", &kPackage},
                                       {3, "imports", &kImport},
                                       {4, "enums", &kEnumDefinition},
                                       {5, "types", &kTypeDefinition},
                                       {6, "components", &kComponentDefinition}};
constexpr Layout kSchemaFile{1, kFileFields};
constexpr NestedField kBundleFields[] = {{1, "schema_files", &kSchemaFile}};
constexpr Layout kSchemaBundle{0, kBundleFields};

// One opened record on the way down: `field` and `index` say how the parent reached it, while
// `object` and `layout` are those of the record itself.
struct Step {
  const NestedField* field;
  std::uint32_t index;
  Pbio_Object* object;
  const Layout* layout;
};

// A name from the bundle, cut short and with anything unprintable replaced:
// it goes into an error text.
void AppendLabel(qsl::string& out, Pbio_Object* object, std::uint32_t id) {
  constexpr std::uint32_t kMaxLabel = 64;
  const std::uint32_t length = Pbio_GetBytesLength(object, id);
  const std::uint8_t* bytes = Pbio_GetBytes(object, id);
  // Without a label the step still reads as name and index.
  if (bytes == nullptr || length == 0) return;
  out += " '";
  for (std::uint32_t i = 0; i < length && i < kMaxLabel; ++i) {
    // Works on bytes, not characters: a two-byte UTF-8 letter becomes two question marks.
    out += bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '?';
  }
  // A name of 70 bytes shows its first 64 and then the dots.
  if (length > kMaxLabel) out += "...";
  out += '\'';
}

// Gives text such as "schema_files[0] 'a.schema' > types[2] 'p.T'", outermost record first.
qsl::string PathOf(const qsl::vector<Step>& path) {
  qsl::string text;
  for (const Step& step : path) {
    if (!text.empty()) text += " > ";
    // Large enough for any 32-bit index: ten digits, two brackets and the ending NUL make 13.
    char index[16];
    std::snprintf(index, sizeof(index), "[%u]", step.index);
    text += step.field->name;
    text += index;
    if (step.layout->label != 0) AppendLabel(text, step.object, step.layout->label);
  }
  return text;
}

// Depth first with an explicit stack: value literals nest as deep as the
// object model reads (256 levels), and each level would be a frame.
Result<> Walk(Pbio_Object* top) {
  // `field` is a position in layout->fields, not a field number, and `index` is the next record of
  // that field to open.
  struct Frame {
    Pbio_Object* object;
    const Layout* layout;
    std::size_t field = 0;
    std::uint32_t index = 0;
  };
  qsl::vector<Frame> frames;
  qsl::vector<Step> path;  // path[i] leads to frames[i + 1]
  frames.push_back({top, &kSchemaBundle});
  while (!frames.empty()) {
    // Valid only until the push_back at the end of the loop, which may move the frames; each turn
    // takes a new reference.
    Frame& frame = frames.back();
    if (frame.field == frame.layout->fields.size()) {
      frames.pop_back();
      // The top frame has no step, so the path is already empty when that frame goes.
      if (!path.empty()) path.pop_back();
      continue;
    }
    const NestedField& field = frame.layout->fields[frame.field];
    // A field with no records is passed over at once; with two, 0 and 1 are opened and at 2 the
    // walk moves to the next field, counting from 0 again.
    if (frame.index == Pbio_GetObjectCount(frame.object, field.id)) {
      ++frame.field;
      frame.index = 0;
      continue;
    }
    // Advanced before anything else, so the frame resumes at the next record after its child is
    // done, and the depth check below can skip a record without meeting it again.
    const std::uint32_t index = frame.index++;
    // Deeper than the object model opens: the loader meets and reports it.
    if (frame.object->depth >= static_cast<std::uint32_t>(::pbio::kMaxDepth)) continue;
    Pbio_Object* parent = frame.object;
    Pbio_Object* child = Pbio_IndexObject(parent, field.id, index);
    // Pushed before the error check so that the malformed record itself is the last step of the
    // reported path.
    path.push_back({&field, index, child, field.layout});
    if (const char* error = Pbio_GetError(child); error != nullptr) {
      return MakeError("schema bundle holds a malformed record at " + PathOf(path) + ": " +
                       error);
    }
    frames.push_back({child, field.layout});
  }
  return {};
}

}  // namespace

// The object must be the bundle message itself, as the walk starts from its layout.
Result<> ReadBundleRecords(Pbio_Object* bundle) { return Walk(bundle); }

}  // namespace quendalith::schema
