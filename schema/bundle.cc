#include "schema/bundle.h"

#include <utility>

#include "foundations/isprintf.h"

namespace quendalith::schema {

Result<const EnumDefinition*> Bundle::AddEnum(EnumDefinition definition) {
  if (enums_by_name_.contains(definition.qualified_name)) {
    return MakeError(qsl::isprintf("enum %s is defined twice", definition.qualified_name.c_str()));
  }
  const EnumDefinition* added = &enums_.emplace_back(std::move(definition));
  enums_by_name_.emplace(added->qualified_name, added);
  return added;
}

Result<const TypeDefinition*> Bundle::AddType(TypeDefinition definition) {
  if (types_by_name_.contains(definition.qualified_name)) {
    return MakeError(qsl::isprintf("type %s is defined twice", definition.qualified_name.c_str()));
  }
  const TypeDefinition* added = &types_.emplace_back(std::move(definition));
  types_by_name_.emplace(added->qualified_name, added);
  return added;
}

Result<const ComponentDefinition*> Bundle::AddComponent(ComponentDefinition definition) {
  if (components_by_id_.contains(definition.component_id)) {
    return MakeError(qsl::isprintf("component ID %u is used by more than one component",
                                   definition.component_id));
  }
  const ComponentDefinition* added = &components_.emplace_back(std::move(definition));
  components_by_id_.emplace(added->component_id, added);
  return added;
}

std::optional<std::reference_wrapper<const ComponentDefinition>> Bundle::FindComponentById(
    std::uint32_t component_id) const {
  auto it = components_by_id_.find(component_id);
  if (it == components_by_id_.end()) return std::nullopt;
  return std::cref(*it->second);
}

const TypeDefinition* Bundle::FindTypeByName(std::string_view qualified_name) const {
  auto it = types_by_name_.find(qualified_name);
  return it == types_by_name_.end() ? nullptr : it->second;
}

const EnumDefinition* Bundle::FindEnumByName(std::string_view qualified_name) const {
  auto it = enums_by_name_.find(qualified_name);
  return it == enums_by_name_.end() ? nullptr : it->second;
}

}  // namespace quendalith::schema
