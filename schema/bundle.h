// quendalith::schema::Bundle: a loaded, checked schema bundle.
//
// LoadFromBuffer parses the bundle message, loads and checks every schema
// file in it through one file set (which loads imports too), and indexes
// the checked model:
//   - components by id and by qualified name ("pkg.Name");
//   - types by qualified name, nested types included ("pkg.Outer.Inner").
// Enums are reached through the fields and types that use them.
//
// Look-ups are one hash look-up each; what they return lives as long as the
// bundle (the file set's cache never relocates an entry, also when the
// bundle moves). A bundle is never changed after loading, so any number of
// threads may look things up at once.
#ifndef QUENDALITH_SCHEMA_BUNDLE_H_
#define QUENDALITH_SCHEMA_BUNDLE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "schema/fileset.h"
#include "schema/schema_model.h"
#include "schema/symbol_table.h"

namespace quendalith::schema {

class Bundle {
 public:
  template <typename T>
  using Found = std::optional<std::reference_wrapper<const T>>;

  Bundle() = default;
  Bundle(Bundle&&) = default;
  Bundle& operator=(Bundle&&) = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // The bytes are read during the call only. Errors: "could not load schema
  // bundle as the byte buffer provided was empty", the parser's text, or
  // the diagnostics of every file that failed, one per line.
  [[nodiscard]] static Result<Bundle> LoadFromBuffer(std::span<const std::uint8_t> bytes);

  Found<ComponentDefinition> FindComponentById(std::uint32_t component_id) const;
  // Exact, case-sensitive.
  Found<ComponentDefinition> FindComponentByQualifiedName(std::string_view qualified_name) const;
  Found<TypeDefinition> FindTypeByQualifiedName(std::string_view qualified_name) const;

  // Every checked file, by canonical path (ascending).
  const Fileset::CacheMap& Files() const { return fileset_.Cache(); }
  std::size_t component_count() const { return components_by_id_.size(); }

 private:
  template <typename T>
  using ByName = TextMap<const T*>;

  void Index();
  void IndexTypes(const qsl::vector<TypeDefinition>& types);

  Fileset fileset_;
  ByName<TypeDefinition> types_;
  qsl::unordered_map<std::uint32_t, const ComponentDefinition*> components_by_id_;
  ByName<ComponentDefinition> components_by_name_;
  // Bundles carry no layers; kept for files that would.
  qsl::unordered_map<std::uint32_t, const LayerDefinition*> layers_by_id_;
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_BUNDLE_H_
