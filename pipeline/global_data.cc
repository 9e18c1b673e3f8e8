/*
 * Authority is kept as one vector per entity, sorted by component id, and every lookup in it goes
 * through LowerBound; new pairs are made in EntryFor alone, on behalf of SetAuthority and
 * ReadAuthority. The worker's identity is copied in, then a C record of raw pointers is built over
 * the copies, so the two must be set together. Looped-back ops leave by swapping the whole list
 * for a fresh one. A request that could not be sent is not answered here: it is marked and made
 * due at once for the clean-up thread.
 */
#include "pipeline/global_data.h"

#include <algorithm>
#include <limits>

#include "foundations/hot_path.h"
#include "foundations/isprintf.h"

namespace quendalith::message_pipeline {

using worker::c::Worker_Authority;

// The list exists from the start and TakeLoopbackOps never leaves null behind, so loopback_ops()
// can dereference the pointer unchecked.
GlobalData::GlobalData() : loopback_ops_(OpList::Create()) {}

void GlobalData::RegisterComponentVtable(const worker::c::Worker_ComponentVtable& vtable) {
  vtables_[vtable.component_id] = vtable;
}

QW_HOT_PATH const worker::c::Worker_ComponentVtable* GlobalData::LookupComponentVtable(
    std::uint32_t component_id, Logger& api_logger) {
  // find, not operator[]: a lookup must add nothing to a table that is read without a lock.
  if (auto it = vtables_.find(component_id); it != vtables_.end()) return &it->second;
  if (auto it = vtables_.find(0); it != vtables_.end()) return &it->second;
  {
    std::lock_guard lock(unknown_ids_mutex_);
    // insert reports false for an id already in the set, so when several threads miss on the same
    // id, one of them goes on to log.
    if (!unknown_ids_.insert(component_id).second) return nullptr;
  }
  // Logged outside the mutex: the logger may call user sinks.
  api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR,
                 qsl::isprintf("Encountered unknown component ID %u. This will be reported once "
                               "only for each component ID.",
                               component_id));
  return nullptr;
}

namespace {

// First entry whose id is not below the one asked for, which may be a larger id or the end, so
// callers test both before using it. With ids 3, 54 and 70, asking for 55 gives the entry of 70
// and asking for 71 gives the end. Entries is deduced so that const and mutable vectors share this
// code.
template <typename Entries>
auto LowerBound(Entries& entries, std::uint32_t component_id) {
  return std::lower_bound(entries.begin(), entries.end(), component_id,
                          [](const auto& entry, std::uint32_t id) { return entry.component_id < id; });
}

}  // namespace

Worker_Authority GlobalData::GetAuthority(std::int64_t entity_id,
                                          std::uint32_t component_id) const {
  std::lock_guard lock(authority_mutex_);
  auto entity = authority_.find(entity_id);
  if (entity == authority_.end()) return worker::c::WORKER_AUTHORITY_NOT_AUTHORITATIVE;
  const ComponentAuthorities& entries = entity->second;
  auto it = LowerBound(entries, component_id);
  if (it == entries.end() || it->component_id != component_id) {
    return worker::c::WORKER_AUTHORITY_NOT_AUTHORITATIVE;
  }
  return static_cast<Worker_Authority>(it->authority);
}

// The caller holds authority_mutex_ and uses the reference before letting go of it: a later
// insertion or removal in the same vector may move the entry.
GlobalData::ComponentAuthority& GlobalData::EntryFor(std::int64_t entity_id,
                                                    std::uint32_t component_id) {
  ComponentAuthorities& entries = authority_[entity_id];
  auto it = LowerBound(entries, component_id);
  if (it != entries.end() && it->component_id == component_id) return *it;
  if (entries.size() == entries.capacity()) {
    // Grows by half: an entity's components mostly arrive one by one, and
    // doubling would leave a quarter of the room unused on average.
    const std::size_t position = static_cast<std::size_t>(it - entries.begin());
    // The room asked for runs 1, 2, 4, 7, 11; without the + 1, sizes 0 and 1 would not grow at
    // all. Reserving invalidates the iterator, hence the index saved before and turned back into
    // an iterator after.
    entries.reserve(entries.size() + entries.size() / 2 + 1);
    it = entries.begin() + static_cast<std::ptrdiff_t>(position);
  }
  // Inserting at the lower bound keeps the vector sorted, which the binary search depends on.
  return *entries.insert(
      it, ComponentAuthority{component_id, worker::c::WORKER_AUTHORITY_NOT_AUTHORITATIVE});
}

void GlobalData::SetAuthority(std::int64_t entity_id, std::uint32_t component_id,
                              Worker_Authority authority) {
  std::lock_guard lock(authority_mutex_);
  EntryFor(entity_id, component_id).authority = static_cast<std::uint8_t>(authority);
}

Worker_Authority GlobalData::ReadAuthority(std::int64_t entity_id, std::uint32_t component_id) {
  std::lock_guard lock(authority_mutex_);
  return static_cast<Worker_Authority>(EntryFor(entity_id, component_id).authority);
}

void GlobalData::RemoveComponentAuthority(std::int64_t entity_id, std::uint32_t component_id) {
  std::lock_guard lock(authority_mutex_);
  if (auto entity = authority_.find(entity_id); entity != authority_.end()) {
    ComponentAuthorities& entries = entity->second;
    auto it = LowerBound(entries, component_id);
    // Taking out the last component leaves an empty vector under the entity, so HasEntity still
    // says true; the entity goes only through RemoveEntityAuthority.
    if (it != entries.end() && it->component_id == component_id) entries.erase(it);
  }
}

qsl::vector<std::pair<std::uint32_t, Worker_Authority>> GlobalData::RemoveEntityAuthority(
    std::int64_t entity_id) {
  qsl::vector<std::pair<std::uint32_t, Worker_Authority>> components;
  std::lock_guard lock(authority_mutex_);
  auto entity = authority_.find(entity_id);
  if (entity == authority_.end()) return components;
  // The copy is finished before the entity is erased, so running out of memory here leaves the map
  // as it was.
  components.reserve(entity->second.size());
  for (const ComponentAuthority& entry : entity->second) {
    components.emplace_back(entry.component_id, static_cast<Worker_Authority>(entry.authority));
  }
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
  // The pointers are collected once attributes_ is complete: growing that vector could move its
  // strings and leave earlier pointers dangling.
  for (const qsl::string& attribute : attributes_) attribute_texts_.push_back(attribute.c_str());
  attribute_record_.attribute_count = static_cast<std::uint32_t>(attribute_texts_.size());
  attribute_record_.attributes = attribute_texts_.empty() ? nullptr : attribute_texts_.data();
}

std::optional<qsl::string> GlobalData::GetWorkerFlag(std::string_view name) const {
  std::lock_guard lock(flags_mutex_);
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::nullopt;
  // Returns a copy, as UpdateFlags may change or drop the stored value as soon as the mutex is
  // released.
  return it->second;
}

OpListPtr GlobalData::TakeLoopbackOps() {
  // Most polls find nothing looped back: the list stays for the next one.
  if (loopback_ops_->holds_nothing()) return nullptr;
  // Made before the swap: if this throws, the looped-back ops are still in their place.
  OpListPtr fresh = OpList::Create();
  std::swap(fresh, loopback_ops_);
  return fresh;
}

void GlobalData::FailUnsentRequest(std::int64_t id) {
  {
    std::lock_guard lock(outgoing_requests_.mutex);
    const auto found = outgoing_requests_.records.find(id);
    // A record already timed out is left alone, so that one request is not failed twice.
    if (found == outgoing_requests_.records.end() || found->second.timed_out) return;
    found->second.not_sent = true;
    // The lowest value of the type is not later than any clock reading, so the record counts as
    // overdue whatever the time is.
    found->second.deadline_ms = std::numeric_limits<std::int64_t>::min();
  }
  // Scheduled after the record is marked and its mutex released, so a thread woken by this finds
  // the mark in place and the mutex free of this caller.
  request_expiry_.Schedule(std::numeric_limits<std::int64_t>::min());
}

}  // namespace quendalith::message_pipeline
