// OpList: a list of ops that owns everything its ops point to.
//
// The list lives in its own arena: one 384-byte block holds the block
// header, the arena, the list record and room for one vtable copy; texts
// and small arrays of ops
// (flag names, messages, query results, metrics) are carved from the same
// arena. The ops themselves and the handles that own component data,
// updates and command payloads sit in growable arrays on the library
// allocator. Each vtable a handle uses is copied once into the arena, so
// the list never points into the connection that made it.
//
// Appending may throw std::bad_alloc; the list then stays destroyable and
// owns whatever was appended (an op is appended only once everything it
// points to is owned by the list).
//
// Destroy order: the user objects and schema objects of command responses,
// command requests, updates and data (each front to back), the op array,
// then the arenas of lists spliced in, then every arena block of its own.
//
// Threads: none; one thread at a time per list.
#ifndef QUENDALITH_PIPELINE_OP_LIST_H_
#define QUENDALITH_PIPELINE_OP_LIST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "foundations/memory_arena.h"
#include "foundations/qsl_containers.h"
#include "pipeline/managed_client_handle.h"
#include "quendalith/c_worker.h"

namespace quendalith::message_pipeline {

class OpList;

struct OpListDeleter {
  void operator()(OpList* list) const;
};
using OpListPtr = std::unique_ptr<OpList, OpListDeleter>;

class OpList {
 public:
  // An empty list; throws std::bad_alloc when no block can be had.
  static OpListPtr Create();

  OpList(const OpList&) = delete;
  OpList& operator=(const OpList&) = delete;

  std::span<const worker::c::Worker_Op> ops() const { return ops_; }
  std::size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  // No op, handle, vtable copy or arena text: the list can be reused as
  // it is instead of being handed over.
  bool holds_nothing() const;
  qsl::memory_arena& arena() const { return *arena_; }

  // A zero-filled op of the kind, to be filled by the caller. The reference
  // is valid until the next append.
  worker::c::Worker_Op& AppendOp(std::uint8_t op_type);

  // Arena copies; throw std::bad_alloc.
  const char* CopyText(std::string_view text);
  void* AllocateArray(std::size_t bytes, std::size_t alignment);

  // Takes over a handle (moved from only once nothing can fail); returns
  // its public record as the list shows it. The op-adding calls below take
  // their handles the same way.
  worker::c::Worker_ComponentData Adopt(ComponentDataHandle&& handle);
  worker::c::Worker_ComponentUpdate Adopt(ComponentUpdateHandle&& handle);
  worker::c::Worker_CommandRequest Adopt(CommandRequestHandle&& handle);
  worker::c::Worker_CommandResponse Adopt(CommandResponseHandle&& handle);

  // Ops of every kind.
  void AddDisconnect(std::uint8_t status_code, std::string_view reason);
  // A null value (nullopt) says the flag was removed.
  void AddFlagUpdate(std::string_view name, std::optional<std::string_view> value);
  void AddLogMessage(std::uint8_t level, std::string_view message);
  // Copies the keys and arrays into the list: the caller's record may go.
  void AddMetrics(const worker::c::Worker_Metrics& metrics);
  void AddCriticalSection(bool in_critical_section);
  void AddEntity(std::int64_t entity_id);
  void RemoveEntity(std::int64_t entity_id);
  void AddComponent(std::int64_t entity_id, ComponentDataHandle&& data);
  void RemoveComponent(std::int64_t entity_id, std::uint32_t component_id);
  void AuthorityChange(std::int64_t entity_id, std::uint32_t component_id,
                       worker::c::Worker_Authority authority);
  void ComponentUpdate(std::int64_t entity_id, ComponentUpdateHandle&& update);
  void CommandRequest(std::int64_t request_id, std::int64_t entity_id,
                      std::uint32_t timeout_millis, std::string_view caller_worker_id,
                      std::span<const std::string_view> caller_attributes,
                      CommandRequestHandle&& request);
  // A response handle without vtable and schema object (a failure) shows
  // only its component id and command index.
  void CommandResponse(std::int64_t request_id, std::int64_t entity_id, std::uint8_t status_code,
                       std::string_view message, CommandResponseHandle&& response);
  void ReserveEntityIdsResponse(std::int64_t request_id, std::uint8_t status_code,
                                std::string_view message, std::int64_t first_entity_id,
                                std::uint32_t number_of_entity_ids);
  void CreateEntityResponse(std::int64_t request_id, std::uint8_t status_code,
                            std::string_view message, std::int64_t entity_id);
  void DeleteEntityResponse(std::int64_t request_id, std::int64_t entity_id,
                            std::uint8_t status_code, std::string_view message);

  // One entity of a query result: its components as handles.
  struct QueryEntity {
    std::int64_t entity_id = 0;
    qsl::vector<ComponentDataHandle> components;
  };
  // `entities` null: a count-only result (`result_count` is the count).
  void EntityQueryResponse(std::int64_t request_id, std::uint8_t status_code,
                           std::string_view message, std::uint32_t result_count,
                           qsl::vector<QueryEntity>* entities);

  // Room for one more op of the handle's kind, its handle and its vtable
  // copy: the matching add below then cannot fail. Throws std::bad_alloc.
  void ReserveOne(const ComponentDataHandle& handle);
  void ReserveOne(const ComponentUpdateHandle& handle);

  // Room for `count` more component update ops without growing the arrays
  // (a run of received updates); throws std::bad_alloc.
  void ReserveUpdates(std::size_t count);

  // Inserts copies of op records at `position` (at most size()). What they
  // point to stays owned by the list they came from, which must live as
  // long as this one shows them (the user's record owns both).
  void InsertCopies(std::size_t position, std::span<const worker::c::Worker_Op> ops);

  // Takes back the ops from `position` on (those of a message refused after
  // they were made); what they pointed to stays owned by the list until it
  // is destroyed. Never throws.
  void DropOpsFrom(std::size_t position);

  // Appends `other`'s ops behind this list's, in their order; its handles
  // join this list's (destroyed in the same order as if they had been
  // appended here). When none of its ops points into its arena (updates,
  // component data, authority and entity ops), the handles are rebound to
  // this list's vtable copies and `other` comes back empty, to be reused;
  // else this list keeps it (for its arena) and `other` comes back null.
  // Throws std::bad_alloc before changing either list.
  void Splice(OpListPtr& other);

  // Gives back the room the arrays grew into and did not use, where it is
  // more than a quarter of what they hold and some KiB: a list handed to
  // the user is not appended to again, and may be held for long. Never
  // throws (an array that cannot be copied stays as it is).
  void ReleaseSpareCapacity();

 private:
  friend struct OpListDeleter;
  explicit OpList(qsl::self_hosted_ptr arena);
  ~OpList();

  const worker::c::Worker_ComponentVtable* InternVtable(
      const worker::c::Worker_ComponentVtable* vtable);
  template <typename Handle>
  typename Handle::PublicRecord AdoptInto(qsl::vector<Handle>& handles, Handle&& handle);
  const char* CopyOptionalText(const char* text);

  // Member order is destruction order reversed: the arena goes last.
  qsl::self_hosted_ptr arena_;
  // Lists spliced in, emptied of ops and handles: they keep the arena
  // blocks and vtable copies those point into.
  qsl::vector<OpListPtr> spliced_;
  qsl::vector<worker::c::Worker_Op> ops_;
  qsl::vector<ComponentDataHandle> component_data_handles_;
  qsl::vector<ComponentUpdateHandle> component_update_handles_;
  qsl::vector<CommandRequestHandle> command_request_handles_;
  qsl::vector<CommandResponseHandle> command_response_handles_;
  // Source vtable address -> the arena copy handed to this list's handles.
  struct InternedVtable {
    const worker::c::Worker_ComponentVtable* source;
    const worker::c::Worker_ComponentVtable* copy;
  };
  qsl::vector<InternedVtable> vtables_;
  // Something other than a vtable copy was carved from the arena.
  bool arena_used_ = false;
};

// The user's record around a list and a loopback list (either may be null),
// the list's spare room given back first; throws std::bad_alloc (the lists
// are then freed).
worker::c::Worker_OpList* MakeWorkerOpList(OpListPtr list, OpListPtr loopback);

// An empty op list shared by every thread, for a poll that could not make
// one (memory ran out); Worker_OpList_Destroy leaves it alone.
worker::c::Worker_OpList* FailureOpList();

// Frees the user's record and its lists; ignores null and FailureOpList().
void DestroyWorkerOpList(worker::c::Worker_OpList* op_list);

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_OP_LIST_H_
