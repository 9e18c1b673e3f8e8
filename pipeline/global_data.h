// GlobalData: the state one connection's threads share: the registered
// component vtables, the worker's identity and flags, the authority the
// worker holds per entity and component, and the loopback op list.
//
// Locks and threads:
//  - the vtable table and the identity are written during start-up, before
//    any thread of the connection runs, and only read afterwards (no lock);
//  - unknown ids, flags and the authority map each have a mutex of their
//    own; none is held while user code runs or another of them is taken
//    (where they stand against the pipeline mutex: message_pipeline.h);
//  - the loopback op list is touched by the user's thread only.
#ifndef QUENDALITH_PIPELINE_GLOBAL_DATA_H_
#define QUENDALITH_PIPELINE_GLOBAL_DATA_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "foundations/api_logger.h"
#include "foundations/qsl_containers.h"
#include "pipeline/flag_map.h"
#include "pipeline/expiry_timer.h"
#include "pipeline/op_list.h"
#include "pipeline/request_data.h"
#include "quendalith/c_worker.h"

namespace quendalith::message_pipeline {

class GlobalData {
 public:
  // Throws std::bad_alloc when the loopback op list cannot be made.
  GlobalData();
  GlobalData(const GlobalData&) = delete;
  GlobalData& operator=(const GlobalData&) = delete;

  // Start-up only: a copy of the user's vtable (a later one for the same
  // id replaces it). Id 0 is the default vtable.
  void RegisterComponentVtable(const worker::c::Worker_ComponentVtable& vtable);

  // The component's vtable, else the default one, else null; the first miss
  // of each id logs an error through the API logger.
  const worker::c::Worker_ComponentVtable* LookupComponentVtable(std::uint32_t component_id,
                                                                 Logger& api_logger);

  // The user's query: 0 for pairs never seen; inserts nothing.
  worker::c::Worker_Authority GetAuthority(std::int64_t entity_id,
                                           std::uint32_t component_id) const;
  // The pipeline's operations, each under the authority mutex. Reading
  // creates missing entries with authority 0.
  void SetAuthority(std::int64_t entity_id, std::uint32_t component_id,
                    worker::c::Worker_Authority authority);
  worker::c::Worker_Authority ReadAuthority(std::int64_t entity_id, std::uint32_t component_id);
  void RemoveComponentAuthority(std::int64_t entity_id, std::uint32_t component_id);
  // Returns the components the entity had with their authority (ascending
  // by component id), then forgets the entity.
  qsl::vector<std::pair<std::uint32_t, worker::c::Worker_Authority>> RemoveEntityAuthority(
      std::int64_t entity_id);
  bool HasEntity(std::int64_t entity_id) const;

  // Identity: set before the pipeline threads start, read-only afterwards.
  void SetWorkerIdentity(std::string_view worker_id, std::span<const std::string_view> attributes);
  const qsl::string& worker_id() const { return worker_id_; }
  const worker::c::Worker_WorkerAttributes& worker_attributes() const { return attribute_record_; }

  // Flags, under the flags mutex.
  std::optional<qsl::string> GetWorkerFlag(std::string_view name) const;
  // Runs `change` on the flag map under the flags mutex.
  template <typename F>
  void UpdateFlags(F&& change) {
    std::lock_guard lock(flags_mutex_);
    change(flags_);
  }

  // Pending requests: those this worker sent, and those it received and
  // has not answered. Each map is used only under its own mutex, and no
  // code holds both.
  RequestMap& outgoing_requests() { return outgoing_requests_; }
  RequestMap& incoming_requests() { return incoming_requests_; }
  // When the clean-up thread next looks at the two maps; whoever adds a
  // record schedules its deadline here.
  ExpiryTimer& request_expiry() { return request_expiry_; }
  // Any thread: a request this worker sent whose payload could not go out
  // is answered by the clean-up thread with a failure op, as soon as it
  // looks; nothing when the record is gone or answered already.
  void FailUnsentRequest(std::int64_t id);

  // The user's thread's list of looped-back ops; Take hands it over and
  // starts a new one (throws std::bad_alloc), or returns null and keeps it
  // while it holds nothing.
  OpList& loopback_ops() { return *loopback_ops_; }
  OpListPtr TakeLoopbackOps();

 private:
  // One component of an entity and the authority over it (8 bytes).
  struct ComponentAuthority {
    std::uint32_t component_id;
    std::uint8_t authority;
  };
  // Per entity, its components sorted by id: a map of maps took about 35
  // bytes per component (nodes, buckets and their growth), this about 14.
  using ComponentAuthorities = qsl::vector<ComponentAuthority>;
  using AuthorityMap = qsl::unordered_map<std::int64_t, ComponentAuthorities>;

  // The pair's entry, made with authority 0 when missing; throws
  // std::bad_alloc (the map then stays as it was, but for an empty entity).
  ComponentAuthority& EntryFor(std::int64_t entity_id, std::uint32_t component_id);

  qsl::unordered_map<std::uint32_t, worker::c::Worker_ComponentVtable> vtables_;
  qsl::unordered_set<std::uint32_t> unknown_ids_;
  std::mutex unknown_ids_mutex_;
  RequestMap outgoing_requests_;
  RequestMap incoming_requests_;
  ExpiryTimer request_expiry_;
  mutable std::mutex authority_mutex_;
  AuthorityMap authority_;
  qsl::string worker_id_;
  qsl::vector<qsl::string> attributes_;
  qsl::vector<const char*> attribute_texts_;
  FlagMap flags_;
  worker::c::Worker_WorkerAttributes attribute_record_{};
  mutable std::mutex flags_mutex_;
  // Last, so freed first: its ops' free callbacks are the user's, and may
  // ask for the identity and flags above (the vtables go last of all).
  OpListPtr loopback_ops_;
};

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_GLOBAL_DATA_H_
