#include "pipeline/global_data.h"

#include <algorithm>

#include "foundations/isprintf.h"

namespace quendalith::message_pipeline {

using worker::c::Worker_Authority;

GlobalData::GlobalData() : loopback_ops_(OpList::Create()) {}

void GlobalData::RegisterComponentVtable(const worker::c::Worker_ComponentVtable& vtable) {
  vtables_[vtable.component_id] = vtable;
}

const worker::c::Worker_ComponentVtable* GlobalData::LookupComponentVtable(
    std::uint32_t component_id, Logger& api_logger) {
  if (auto it = vtables_.find(component_id); it != vtables_.end()) return &it->second;
  if (auto it = vtables_.find(0); it != vtables_.end()) return &it->second;
  {
    std::lock_guard lock(unknown_ids_mutex_);
    if (!unknown_ids_.insert(component_id).second) return nullptr;
  }
  // Logged outside the mutex: the logger may call user sinks.
  api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR,
                 qsl::isprintf("Encountered unknown component ID %u. This will be reported once "
                               "only for each component ID.",
                               component_id));
  return nullptr;
}

Worker_Authority GlobalData::GetAuthority(std::int64_t entity_id,
                                          std::uint32_t component_id) const {
  std::lock_guard lock(authority_mutex_);
  auto entity = authority_.find(entity_id);
  if (entity == authority_.end()) return worker::c::WORKER_AUTHORITY_NOT_AUTHORITATIVE;
  auto component = entity->second.find(component_id);
  if (component == entity->second.end()) return worker::c::WORKER_AUTHORITY_NOT_AUTHORITATIVE;
  return component->second;
}

void GlobalData::SetAuthority(std::int64_t entity_id, std::uint32_t component_id,
                              Worker_Authority authority) {
  std::lock_guard lock(authority_mutex_);
  authority_[entity_id][component_id] = authority;
}

Worker_Authority GlobalData::ReadAuthority(std::int64_t entity_id, std::uint32_t component_id) {
  std::lock_guard lock(authority_mutex_);
  auto [it, inserted] = authority_[entity_id].try_emplace(
      component_id, worker::c::WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  return it->second;
}

void GlobalData::RemoveComponentAuthority(std::int64_t entity_id, std::uint32_t component_id) {
  std::lock_guard lock(authority_mutex_);
  if (auto entity = authority_.find(entity_id); entity != authority_.end()) {
    entity->second.erase(component_id);
  }
}

qsl::vector<std::pair<std::uint32_t, Worker_Authority>> GlobalData::RemoveEntityAuthority(
    std::int64_t entity_id) {
  qsl::vector<std::pair<std::uint32_t, Worker_Authority>> components;
  std::lock_guard lock(authority_mutex_);
  auto entity = authority_.find(entity_id);
  if (entity == authority_.end()) return components;
  components.assign(entity->second.begin(), entity->second.end());
  std::sort(components.begin(), components.end());
  authority_.erase(entity);
  return components;
}

bool GlobalData::HasEntity(std::int64_t entity_id) const {
  std::lock_guard lock(authority_mutex_);
  return authority_.contains(entity_id);
}

void GlobalData::SetWorkerIdentity(std::string_view worker_id,
                                   std::span<const std::string_view> attributes) {
  worker_id_.assign(worker_id);
  attributes_.assign(attributes.begin(), attributes.end());
  attribute_texts_.clear();
  for (const qsl::string& attribute : attributes_) attribute_texts_.push_back(attribute.c_str());
  attribute_record_.attribute_count = static_cast<std::uint32_t>(attribute_texts_.size());
  attribute_record_.attributes = attribute_texts_.empty() ? nullptr : attribute_texts_.data();
}

std::optional<qsl::string> GlobalData::GetWorkerFlag(std::string_view name) const {
  std::lock_guard lock(flags_mutex_);
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::nullopt;
  return it->second;
}

OpListPtr GlobalData::TakeLoopbackOps() {
  OpListPtr fresh = OpList::Create();
  std::swap(fresh, loopback_ops_);
  return fresh;
}

}  // namespace quendalith::message_pipeline
