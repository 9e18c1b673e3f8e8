#include "schema/bundle.h"

#include <new>
#include <utility>

#include "schema/ast_loader.h"
#include "schema/bundle_format.h"
#include "schema/bundle_records.h"
#include "schema/field_array_budget.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith::schema {

namespace bundle_format = pbio_temporary::quendalith::schema_bundle;

namespace {

Result<> Load(std::span<const std::uint8_t> bytes, Fileset& fileset) {
  std::unique_ptr<Pbio_Root, pbio::lib::detail::RootDeleter> root(
      pbio::lib::detail::TryCreateRoot());
  if (root == nullptr) throw std::bad_alloc();
  pbio::lib::PbioProtoBase base(Pbio_GetRootObject(root.get()));
  auto parsed = base.MergeFrom(bytes);
  if (!parsed.ok()) return parsed.forward_error();
  // Nested records are parsed when first read, and a malformed one would
  // read as whatever came before its fault: every one is opened here first.
  if (auto records = ReadBundleRecords(base.GetPbioObject()); !records.ok()) {
    return records.forward_error();
  }

  const bundle_format::SchemaBundle message(base.GetPbioObject());
  qsl::string error;
  qsl::vector<qsl::string> paths;
  for (const bundle_format::SchemaFile& file : message.schema_files()) {
    if (file.has_canonical_path()) {
      paths.emplace_back(file.canonical_path());
    } else {
      AppendLine(error, ":0:0: error: schema bundle contains a file with no canonical path.");
    }
  }
  const SchemaBundleAstLoader loader(message);
  for (const qsl::string& path : paths) {
    auto loaded = fileset.LoadInputFile(loader, path);
    if (!loaded.ok()) AppendLine(error, loaded.message());
  }
  if (!error.empty()) return MakeError(error);
  // Whatever the loader read must have read whole (memory, nesting depth).
  if (auto failure = base.GetError()) {
    return MakeError(qsl::string("schema bundle could not be read whole: ") +
                     qsl::string(*failure));
  }
  return {};
}

// Names in the text come from the bundle and may hold NUL bytes, which would
// cut the text short for C callers: each is written as a backslash and 0.
qsl::string WithoutNul(const qsl::string& text) {
  if (text.find('\0') == qsl::string::npos) return text;
  qsl::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<Bundle> Bundle::LoadFromBuffer(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return MakeError("could not load schema bundle as the byte buffer provided was empty");
  }
  try {
    FieldArrayBudgetScope budget;
    Bundle bundle;
    auto loaded = Load(bytes, bundle.fileset_);
    if (!loaded.ok()) return MakeError(WithoutNul(loaded.message()));
    bundle.Index();
    return bundle;
  } catch (const std::bad_alloc&) {
    return MakeError("could not load schema bundle: out of memory");
  }
}

void Bundle::Index() {
  for (const auto& [path, entry] : fileset_.Cache()) {
    const SchemaFile& file = entry.file;
    for (const ComponentDefinition& component : file.components) {
      components_by_id_[component.component_id] = &component;
      components_by_name_[component.qualified_name] = &component;
    }
    for (const LayerDefinition& layer : file.layers) layers_by_id_[layer.layer_id] = &layer;
    IndexTypes(file.types);
  }
}

// Depth first, each type before the types nested in it; nesting is bounded
// by the loader.
void Bundle::IndexTypes(const qsl::vector<TypeDefinition>& types) {
  for (const TypeDefinition& type : types) {
    types_[type.qualified_name] = &type;
    IndexTypes(type.types);
  }
}

Bundle::Found<ComponentDefinition> Bundle::FindComponentById(std::uint32_t component_id) const {
  auto it = components_by_id_.find(component_id);
  if (it == components_by_id_.end()) return std::nullopt;
  return std::cref(*it->second);
}

Bundle::Found<ComponentDefinition> Bundle::FindComponentByQualifiedName(
    std::string_view qualified_name) const {
  auto it = components_by_name_.find(qualified_name);
  if (it == components_by_name_.end()) return std::nullopt;
  return std::cref(*it->second);
}

Bundle::Found<TypeDefinition> Bundle::FindTypeByQualifiedName(
    std::string_view qualified_name) const {
  auto it = types_.find(qualified_name);
  if (it == types_.end()) return std::nullopt;
  return std::cref(*it->second);
}

}  // namespace quendalith::schema
