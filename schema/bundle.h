// quendalith::schema::Bundle: the checked schema model of one loaded
// bundle, indexed by component id and by qualified name.
//
// The bundle owns every definition; pointers and references it hands out
// stay valid for its lifetime (definitions live in deques, which never move
// their elements on growth). Read-only once built, so any number of threads
// may look things up at the same time.
#ifndef QUENDALITH_SCHEMA_BUNDLE_H_
#define QUENDALITH_SCHEMA_BUNDLE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "schema/schema_model.h"

namespace quendalith::schema {

class Bundle {
 public:
  Bundle() = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  Bundle(Bundle&&) = default;
  Bundle& operator=(Bundle&&) = default;

  // Adding definitions (the loader, and tests). A type or enum is added
  // before the fields that refer to it, so the returned pointer can be
  // placed in their type references. Names and component ids must be new.
  [[nodiscard]] Result<const EnumDefinition*> AddEnum(EnumDefinition definition);
  [[nodiscard]] Result<const TypeDefinition*> AddType(TypeDefinition definition);
  [[nodiscard]] Result<const ComponentDefinition*> AddComponent(ComponentDefinition definition);

  std::optional<std::reference_wrapper<const ComponentDefinition>> FindComponentById(
      std::uint32_t component_id) const;
  const TypeDefinition* FindTypeByName(std::string_view qualified_name) const;
  const EnumDefinition* FindEnumByName(std::string_view qualified_name) const;

  std::size_t component_count() const { return components_.size(); }

 private:
  qsl::deque<EnumDefinition> enums_;
  qsl::deque<TypeDefinition> types_;
  qsl::deque<ComponentDefinition> components_;
  qsl::unordered_map<std::uint32_t, const ComponentDefinition*> components_by_id_;
  qsl::map<qsl::string, const TypeDefinition*, std::less<>> types_by_name_;
  qsl::map<qsl::string, const EnumDefinition*, std::less<>> enums_by_name_;
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_BUNDLE_H_
