/*
 * Builds lists of worker ops for a user to read, and keeps alive what those ops point to. Each add
 * call first copies its texts into the list's arena or adopts its handle, and appends the op
 * record last, so a failed allocation leaves no half-built op behind. Adopted handles are rebound
 * to vtable copies that the list keeps in its arena. Splice joins two lists, and arena_used_
 * decides whether the emptied source must be kept for its memory. At the end MakeWorkerOpList
 * wraps a list and a loopback list in the user's record, and DestroyWorkerOpList frees all three.
 */
#include "pipeline/op_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "foundations/allocator.h"
#include "foundations/prefetch.h"
#include "foundations/qsl_memory.h"
#include "schema_object/value_types.h"

namespace quendalith::message_pipeline {
namespace {

// Room for one more element, growing by doubling (reserve(size + 1) would
// copy the whole array on every append).
template <typename T>
void ReserveOneMore(qsl::vector<T>& v) {
  // An empty array gets here only with capacity 0, where doubling would give no room, hence the 1.
  // Capacities then run 1, 2, 4, 8. Calling this twice without an append in between still leaves
  // room for at least one element, not for two.
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 1 : 2 * v.capacity());
}

// Room for `more` elements; growing at least doubles, so that repeated
// calls stay linear.
template <typename T>
void ReserveFor(qsl::vector<T>& to, std::size_t more) {
  // With 5 elements in a capacity of 8, a call for 2 returns here, since 3 are free. A call for 10
  // reserves max(15, 16) = 16, and a call for 20 reserves max(25, 16) = 25.
  if (to.capacity() - to.size() >= more) return;
  to.reserve(std::max(to.size() + more, 2 * to.capacity()));
}

// How many handles ahead the destroying thread asks for a schema object's
// lines, and for its root's (read from the object once it has arrived).
constexpr std::size_t kObjectAhead = 8;
// Less than kObjectAhead, because the root's address must be read from the object itself. Object
// 12 is asked for at i = 4, its root at i = 8, and handle 12 is reset at i = 12, so each request
// has four releases in which to finish.
constexpr std::size_t kRootAhead = 4;

// Destroys the handles front to back, as the array would. The objects
// were made on other threads and their lines are cold here: each handle's
// schema object, and then the root and slab header it points to, are asked
// for some handles ahead, so that the chain of misses of one handle
// overlaps the frees of the handles before it.
template <typename Handle>
void ReleaseHandles(qsl::vector<Handle>& handles) {
  // Fixed for the whole loop: Reset empties a handle in place and the array keeps its size until
  // the clear at the end.
  const std::size_t count = handles.size();
  const auto owned = [&](std::size_t i) {
    // Null past the end of the array, so the last iterations ask for nothing, and null for a
    // handle that does not own its schema object, since releasing it will not free that object.
    return i < count && handles[i].owns_schema() ? handles[i].schema() : nullptr;
  };
  for (std::size_t i = 0; i < count; ++i) {
    // Freeing a block writes its link word and reads the size word in
    // front of it; a root's arena record lies in its first 64 bytes, behind
    // the slab header.
    if (const auto* schema = owned(i + kObjectAhead)) {
      PrefetchLines(schema, 16, static_cast<std::ptrdiff_t>(sizeof(*schema)), true);
    }
    // Reading schema->root is the access that would stall if the object's lines had not been
    // requested four iterations earlier. The first four handles get no request of either kind.
    if (const auto* schema = owned(i + kRootAhead); schema != nullptr && schema->root) {
      PrefetchLines(schema->root.get(), 32, 64, true);
    }
    handles[i].Reset();
  }
  // Only emptied handles are left: their destructors free nothing.
  handles.clear();
}

}  // namespace

using worker::c::Worker_ComponentVtable;
using worker::c::Worker_Op;

// The list is placed in the memory of the arena it is about to own. Until the constructor takes
// the arena over, the local pointer holds it, so both throws free the block. An OpList must
// therefore be destroyed through OpListDeleter, never with a plain delete.
OpListPtr OpList::Create() {
  // Room for the record and one vtable copy: a list of received components
  // or updates of one vtable then takes no second block (a 592-byte one).
  qsl::self_hosted_ptr arena =
      qsl::memory_arena::make_self_hosted(sizeof(OpList) + sizeof(Worker_ComponentVtable));
  if (!arena) throw std::bad_alloc();
  void* place = arena->allocate(sizeof(OpList), alignof(OpList));
  if (place == nullptr) throw std::bad_alloc();
  return OpListPtr(::new (place) OpList(std::move(arena)));
}

OpList::OpList(qsl::self_hosted_ptr arena) : arena_(std::move(arena)) {}

// Runs with arena_ already moved out by OpListDeleter, while the blocks themselves still exist.
// The handles are bound to vtable copies in this arena or in that of a list in spliced_, so they
// are released here, before the members and then the blocks go.
OpList::~OpList() {
  // The order of the members' own destruction.
  ReleaseHandles(command_response_handles_);
  // After each call the array is empty but still has its storage, which the member's own
  // destructor returns later.
  ReleaseHandles(command_request_handles_);
  ReleaseHandles(component_update_handles_);
  ReleaseHandles(component_data_handles_);
}

void OpListDeleter::operator()(OpList* list) const {
  if (list == nullptr) return;
  // The list lives in its arena's first block: take the arena out before
  // the record is destroyed, free the blocks after.
  qsl::self_hosted_ptr arena = std::move(list->arena_);
  // The local arena is destroyed on return, after this call. Were it still a member, ~OpList would
  // free the very block that holds the members it is destroying.
  list->~OpList();
}

// Grows ops_ when it is full, and so may throw and may move the records added earlier. Callers
// that must not fail at this point reserve the room beforehand.
Worker_Op& OpList::AppendOp(std::uint8_t op_type) {
  Worker_Op& op = ops_.emplace_back();
  // Clears the whole record, including the union members that this kind of op does not use, so a
  // field the caller leaves unset reads as null or 0.
  std::memset(&op, 0, sizeof op);
  op.op_type = op_type;
  return op;
}

// Never returns null: an empty text still gets a copy of its own, which callers rely on to tell an
// empty text from an absent one.
const char* OpList::CopyText(std::string_view text) {
  // Set before the allocation, so even a failed copy marks the arena as used. That errs on the
  // side of Splice keeping the list.
  arena_used_ = true;
  const char* copy = arena_->allocate_cstr(text);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

const char* OpList::CopyOptionalText(const char* text) {
  // Null is passed on as null because building a string_view from a null pointer is undefined.
  return text == nullptr ? nullptr : CopyText(text);
}

void* OpList::AllocateArray(std::size_t bytes, std::size_t alignment) {
  // An empty array is shown as null and does not mark the arena as used. The callers' fill loops
  // run zero times in that case, so the null is not dereferenced.
  if (bytes == 0) return nullptr;
  arena_used_ = true;
  void* out = arena_->allocate(bytes, alignment);
  if (out == nullptr) throw std::bad_alloc();
  // Count and pointer fields that a caller skips, such as the buckets of a histogram without any,
  // rely on this fill to read as 0 and null.
  std::memset(out, 0, bytes);
  return out;
}

// Returns this list's copy of a vtable, making it on first use. The search is linear over the
// distinct vtables seen so far. The copy sits in the arena, not in vtables_, so the pointer stays
// valid when that array grows.
const Worker_ComponentVtable* OpList::InternVtable(const Worker_ComponentVtable* vtable) {
  if (vtable == nullptr) return nullptr;
  for (const InternedVtable& entry : vtables_) {
    // Matching the copy as well lets a handle already bound to this list pass through again
    // without a copy being made of the copy.
    if (entry.source == vtable || entry.copy == vtable) return entry.copy;
  }
  // Room before the arena copy, so the push_back below cannot throw and leave a copy that no entry
  // records.
  ReserveOneMore(vtables_);
  // Not through AllocateArray: vtable copies alone leave a list splicable
  // without keeping its arena.
  auto* copy = static_cast<Worker_ComponentVtable*>(
      arena_->allocate(sizeof(Worker_ComponentVtable), alignof(Worker_ComponentVtable)));
  if (copy == nullptr) throw std::bad_alloc();
  *copy = *vtable;
  vtables_.push_back({vtable, copy});
  return copy;
}

// Shared body of the Adopt overloads. Both steps that can throw, the array's growth and the vtable
// copy, come before the handle is touched, so on failure the caller still holds it unchanged. The
// public record is taken after the rebinding and therefore shows the list's vtable copy, not the
// source.
template <typename Handle>
typename Handle::PublicRecord OpList::AdoptInto(qsl::vector<Handle>& handles, Handle&& handle) {
  // Room first: once the handle is in the array nothing below can throw.
  ReserveOneMore(handles);
  const Worker_ComponentVtable* copy = InternVtable(handle.vtable());
  handle.RebindVtable(copy);
  handles.push_back(std::move(handle));
  return handles.back().ToPublic();
}

worker::c::Worker_ComponentData OpList::Adopt(ComponentDataHandle&& handle) {
  return AdoptInto(component_data_handles_, std::move(handle));
}
worker::c::Worker_ComponentUpdate OpList::Adopt(ComponentUpdateHandle&& handle) {
  return AdoptInto(component_update_handles_, std::move(handle));
}
worker::c::Worker_CommandRequest OpList::Adopt(CommandRequestHandle&& handle) {
  return AdoptInto(command_request_handles_, std::move(handle));
}
worker::c::Worker_CommandResponse OpList::Adopt(CommandResponseHandle&& handle) {
  return AdoptInto(command_response_handles_, std::move(handle));
}

void OpList::AddDisconnect(std::uint8_t status_code, std::string_view reason) {
  // The text is copied before the op is appended: if the copy throws, ops_ has not grown. The
  // other calls that carry a message keep the same order.
  const char* text = CopyText(reason);
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_DISCONNECT).op.disconnect;
  op.connection_status_code = status_code;
  op.reason = text;
}

void OpList::AddFlagUpdate(std::string_view name, std::optional<std::string_view> value) {
  const char* name_copy = CopyText(name);
  // A flag set to an empty text gets a non-null pointer here, so only nullopt shows as a removed
  // flag.
  const char* value_copy = value ? CopyText(*value) : nullptr;
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_FLAG_UPDATE).op.flag_update;
  op.name = name_copy;
  op.value = value_copy;
}

void OpList::AddLogMessage(std::uint8_t level, std::string_view message) {
  const char* text = CopyText(message);
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_LOG_MESSAGE).op.log_message;
  op.level = level;
  op.message = text;
}

// Deep-copies the metrics into a local record and appends the op once all of it is in the arena. A
// failure half way leaves some unused arena memory but no op.
void OpList::AddMetrics(const worker::c::Worker_Metrics& metrics) {
  using worker::c::Worker_GaugeMetric;
  using worker::c::Worker_HistogramMetric;
  using worker::c::Worker_HistogramMetricBucket;
  // A count is set only together with its array. A source with gauge_metric_count 3 and a null
  // gauge_metrics therefore ends up with count 0 and null.
  worker::c::Worker_Metrics copy{};
  if (metrics.load != nullptr) {
    auto* load = static_cast<double*>(AllocateArray(sizeof(double), alignof(double)));
    *load = *metrics.load;
    copy.load = load;
  }
  if (metrics.gauge_metric_count > 0 && metrics.gauge_metrics != nullptr) {
    auto* gauges = static_cast<Worker_GaugeMetric*>(AllocateArray(
        sizeof(Worker_GaugeMetric) * metrics.gauge_metric_count, alignof(Worker_GaugeMetric)));
    for (std::uint32_t i = 0; i < metrics.gauge_metric_count; ++i) {
      // Each key is a separate text in the caller's memory and needs its own copy. Buckets are
      // copied as one block of bytes further down.
      gauges[i].key = CopyOptionalText(metrics.gauge_metrics[i].key);
      gauges[i].value = metrics.gauge_metrics[i].value;
    }
    copy.gauge_metric_count = metrics.gauge_metric_count;
    copy.gauge_metrics = gauges;
  }
  if (metrics.histogram_metric_count > 0 && metrics.histogram_metrics != nullptr) {
    auto* histograms = static_cast<Worker_HistogramMetric*>(
        AllocateArray(sizeof(Worker_HistogramMetric) * metrics.histogram_metric_count,
                      alignof(Worker_HistogramMetric)));
    for (std::uint32_t i = 0; i < metrics.histogram_metric_count; ++i) {
      const Worker_HistogramMetric& source = metrics.histogram_metrics[i];
      histograms[i].key = CopyOptionalText(source.key);
      histograms[i].sum = source.sum;
      // When this is false, bucket_count and buckets keep the 0 and null from AllocateArray, even
      // if the source had a count without an array.
      if (source.bucket_count > 0 && source.buckets != nullptr) {
        auto* buckets = static_cast<Worker_HistogramMetricBucket*>(
            AllocateArray(sizeof(Worker_HistogramMetricBucket) * source.bucket_count,
                          alignof(Worker_HistogramMetricBucket)));
        std::memcpy(buckets, source.buckets,
                    sizeof(Worker_HistogramMetricBucket) * source.bucket_count);
        histograms[i].bucket_count = source.bucket_count;
        histograms[i].buckets = buckets;
      }
    }
    copy.histogram_metric_count = metrics.histogram_metric_count;
    copy.histogram_metrics = histograms;
  }
  AppendOp(worker::c::WORKER_OP_TYPE_METRICS).op.metrics.metrics = copy;
}

void OpList::AddCriticalSection(bool in_critical_section) {
  AppendOp(worker::c::WORKER_OP_TYPE_CRITICAL_SECTION).op.critical_section.in_critical_section =
      in_critical_section ? 1 : 0;
}

void OpList::AddEntity(std::int64_t entity_id) {
  AppendOp(worker::c::WORKER_OP_TYPE_ADD_ENTITY).op.add_entity.entity_id = entity_id;
}

void OpList::RemoveEntity(std::int64_t entity_id) {
  AppendOp(worker::c::WORKER_OP_TYPE_REMOVE_ENTITY).op.remove_entity.entity_id = entity_id;
}

void OpList::AddComponent(std::int64_t entity_id, ComponentDataHandle&& data) {
  // Room for the op comes before the adoption. If ops_ had to grow afterwards and failed, the list
  // would own the handle without an op that shows it. With the room there, AppendOp cannot throw.
  ReserveOneMore(ops_);
  const auto record = Adopt(std::move(data));
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_ADD_COMPONENT).op.add_component;
  op.entity_id = entity_id;
  op.data = record;
}

void OpList::RemoveComponent(std::int64_t entity_id, std::uint32_t component_id) {
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_REMOVE_COMPONENT).op.remove_component;
  op.entity_id = entity_id;
  op.component_id = component_id;
}

void OpList::AuthorityChange(std::int64_t entity_id, std::uint32_t component_id,
                             worker::c::Worker_Authority authority) {
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_AUTHORITY_CHANGE).op.authority_change;
  op.entity_id = entity_id;
  op.component_id = component_id;
  op.authority = static_cast<std::uint8_t>(authority);
}

void OpList::ComponentUpdate(std::int64_t entity_id, ComponentUpdateHandle&& update) {
  // Same order as in AddComponent, for the same reason: once the handle is adopted, nothing that
  // follows can fail.
  ReserveOneMore(ops_);
  const auto record = Adopt(std::move(update));
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_COMPONENT_UPDATE).op.component_update;
  op.entity_id = entity_id;
  op.update = record;
}

// The texts come first, then the room for the op, then the handle, so a throw at any step leaves
// the request with the caller. The copied worker id marks the arena as used, so Splice will keep a
// list that holds such an op.
void OpList::CommandRequest(std::int64_t request_id, std::int64_t entity_id,
                            std::uint32_t timeout_millis, std::string_view caller_worker_id,
                            std::span<const std::string_view> caller_attributes,
                            CommandRequestHandle&& request) {
  const char* worker_id = CopyText(caller_worker_id);
  // Null when there are no attributes, with an attribute_count of 0 beside it.
  const char** attributes = static_cast<const char**>(
      AllocateArray(sizeof(const char*) * caller_attributes.size(), alignof(const char*)));
  for (std::size_t i = 0; i < caller_attributes.size(); ++i) {
    attributes[i] = CopyText(caller_attributes[i]);
  }
  ReserveOneMore(ops_);
  const auto record = Adopt(std::move(request));
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_COMMAND_REQUEST).op.command_request;
  op.request_id = request_id;
  op.entity_id = entity_id;
  op.timeout_millis = timeout_millis;
  op.caller_worker_id = worker_id;
  op.caller_attribute_set.attribute_count = static_cast<std::uint32_t>(caller_attributes.size());
  op.caller_attribute_set.attributes = attributes;
  op.request = record;
}

void OpList::CommandResponse(std::int64_t request_id, std::int64_t entity_id,
                             std::uint8_t status_code, std::string_view message,
                             CommandResponseHandle&& response) {
  const char* text = CopyText(message);
  ReserveOneMore(ops_);
  // Starts zeroed, so in the branch without data the fields other than the two ids stay null or 0.
  // The handle is not adopted there and remains with the caller.
  worker::c::Worker_CommandResponse record{};
  if (response.vtable() != nullptr || response.schema() != nullptr) {
    record = Adopt(std::move(response));
  } else {
    // No data (a failure or a time-out): the record still names the command.
    record.component_id = response.metadata().component_id;
    record.command_index = response.metadata().command_index;
  }
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_COMMAND_RESPONSE).op.command_response;
  op.request_id = request_id;
  op.entity_id = entity_id;
  op.status_code = status_code;
  op.message = text;
  op.response = record;
}

void OpList::ReserveEntityIdsResponse(std::int64_t request_id, std::uint8_t status_code,
                                      std::string_view message, std::int64_t first_entity_id,
                                      std::uint32_t number_of_entity_ids) {
  const char* text = CopyText(message);
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE)
                 .op.reserve_entity_ids_response;
  op.request_id = request_id;
  op.status_code = status_code;
  op.message = text;
  op.first_entity_id = first_entity_id;
  op.number_of_entity_ids = number_of_entity_ids;
}

void OpList::CreateEntityResponse(std::int64_t request_id, std::uint8_t status_code,
                                  std::string_view message, std::int64_t entity_id) {
  const char* text = CopyText(message);
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE).op.create_entity_response;
  op.request_id = request_id;
  op.status_code = status_code;
  op.message = text;
  op.entity_id = entity_id;
}

void OpList::DeleteEntityResponse(std::int64_t request_id, std::int64_t entity_id,
                                  std::uint8_t status_code, std::string_view message) {
  const char* text = CopyText(message);
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE).op.delete_entity_response;
  op.request_id = request_id;
  op.entity_id = entity_id;
  op.status_code = status_code;
  op.message = text;
}

// Handles two kinds of result. With `entities`, the count is taken from the vector and the
// argument is ignored: two entities give result_count 2 and two results, an empty vector gives 0
// and null. Without it, results stays null and the given count is passed on. The op is appended
// after all components are adopted, so a failure on the way shows no partial result; components
// already adopted stay owned by the list.
void OpList::EntityQueryResponse(std::int64_t request_id, std::uint8_t status_code,
                                 std::string_view message, std::uint32_t result_count,
                                 qsl::vector<QueryEntity>* entities) {
  using worker::c::Worker_ComponentData;
  using worker::c::Worker_Entity;
  const char* text = CopyText(message);
  Worker_Entity* results = nullptr;
  if (entities != nullptr) {
    result_count = static_cast<std::uint32_t>(entities->size());
    results = static_cast<Worker_Entity*>(
        AllocateArray(sizeof(Worker_Entity) * entities->size(), alignof(Worker_Entity)));
    for (std::size_t i = 0; i < entities->size(); ++i) {
      QueryEntity& entity = (*entities)[i];
      auto* components = static_cast<Worker_ComponentData*>(
          AllocateArray(sizeof(Worker_ComponentData) * entity.components.size(),
                        alignof(Worker_ComponentData)));
      for (std::size_t j = 0; j < entity.components.size(); ++j) {
        // Each public record is written to the arena while its handle joins
        // component_data_handles_. Growth of that array moves handles, but not the records stored
        // here.
        components[j] = Adopt(std::move(entity.components[j]));
      }
      results[i].entity_id = entity.entity_id;
      results[i].component_count = static_cast<std::uint32_t>(entity.components.size());
      results[i].components = components;
    }
  }
  auto& op = AppendOp(worker::c::WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE).op.entity_query_response;
  op.request_id = request_id;
  op.status_code = status_code;
  op.message = text;
  op.result_count = result_count;
  op.results = results;
}

// Does ahead of time the allocations AddComponent would make: the op, the handle slot and the
// vtable copy. The later add finds room and an interned vtable. It covers one add; a second call
// before that add reserves nothing more.
void OpList::ReserveOne(const ComponentDataHandle& handle) {
  ReserveOneMore(ops_);
  ReserveOneMore(component_data_handles_);
  (void)InternVtable(handle.vtable());
}

void OpList::ReserveOne(const ComponentUpdateHandle& handle) {
  ReserveOneMore(ops_);
  ReserveOneMore(component_update_handles_);
  (void)InternVtable(handle.vtable());
}

// Covers the two arrays but not vtable copies: the first update with a vtable new to this list
// still allocates in InternVtable.
void OpList::ReserveUpdates(std::size_t count) {
  ReserveFor(ops_, count);
  ReserveFor(component_update_handles_, count);
  // The arrays' room is memory the user's thread freed last: all its lines
  // are asked for at once, so that their transfers overlap, instead of one
  // op's lines stalling each append in turn.
  PrefetchLines(ops_.data() + ops_.size(), 0,
                static_cast<std::ptrdiff_t>(count * sizeof(Worker_Op)), true);
  PrefetchLines(component_update_handles_.data() + component_update_handles_.size(), 0,
                static_cast<std::ptrdiff_t>(count * sizeof(ComponentUpdateHandle)), true);
}

void OpList::InsertCopies(std::size_t position, std::span<const Worker_Op> ops) {
  // A position past the end means append.
  if (position > ops_.size()) position = ops_.size();
  // Shifts the later ops and may move the whole array, so references from AppendOp end here. For
  // that reason `ops` must not be a view of this list's own array.
  ops_.insert(ops_.begin() + static_cast<std::ptrdiff_t>(position), ops.begin(), ops.end());
}

void OpList::Splice(OpListPtr& other) {
  // A null list has nothing to add, and splicing a list into itself would append to the array
  // being read.
  if (!other || other.get() == this) return;
  OpList& from = *other;
  // Decides between the two outcomes. True when `from` carved texts or arrays from its arena, or
  // already keeps other lists whose memory its ops may use. Vtable copies alone do not count,
  // since they can be replaced by copies in this list.
  const bool keep = from.arena_used_ || !from.spliced_.empty();
  // Every allocation first: after them nothing can throw, so a failure
  // leaves both lists as they were (but for vtable copies made here).
  ReserveFor(ops_, from.ops_.size());
  ReserveFor(component_data_handles_, from.component_data_handles_.size());
  ReserveFor(component_update_handles_, from.component_update_handles_.size());
  ReserveFor(command_request_handles_, from.command_request_handles_.size());
  ReserveFor(command_response_handles_, from.command_response_handles_.size());
  if (keep) {
    // Room for `from` itself and for the lists it kept.
    ReserveFor(spliced_, 1 + from.spliced_.size());
  } else {
    // Interned now so that the lookups in `rebound` further down find their entry and need no
    // memory.
    for (const InternedVtable& entry : from.vtables_) (void)InternVtable(entry.source);
  }
  // The vtable copy of this list that stands for one of `from`'s.
  const auto rebound = [&](const void* copy) -> const Worker_ComponentVtable* {
    const auto* vtable = static_cast<const Worker_ComponentVtable*>(copy);
    if (keep || vtable == nullptr) return vtable;
    for (const InternedVtable& entry : from.vtables_) {
      if (entry.copy == vtable) return InternVtable(entry.source);  // found: no allocation
    }
    // A pointer that is not one of `from`'s copies, as in a record put there by InsertCopies, is
    // left as it is.
    return vtable;
  };
  // The records point at the handles' objects, not into the arrays: they
  // stay valid as the handles move.
  for (const Worker_Op& source : from.ops_) {
    Worker_Op& op = ops_.emplace_back(source);
    // These four kinds carry a vtable pointer in the `reserved` field of their record. It must be
    // switched along with the handle's, or the op would still point into `from`'s arena after that
    // list is reused or freed.
    switch (op.op_type) {
      case worker::c::WORKER_OP_TYPE_ADD_COMPONENT:
        op.op.add_component.data.reserved = rebound(op.op.add_component.data.reserved);
        break;
      case worker::c::WORKER_OP_TYPE_COMPONENT_UPDATE:
        op.op.component_update.update.reserved = rebound(op.op.component_update.update.reserved);
        break;
      case worker::c::WORKER_OP_TYPE_COMMAND_REQUEST:
        op.op.command_request.request.reserved = rebound(op.op.command_request.request.reserved);
        break;
      case worker::c::WORKER_OP_TYPE_COMMAND_RESPONSE:
        op.op.command_response.response.reserved =
            rebound(op.op.command_response.response.reserved);
        break;
      default:
        break;
    }
  }
  from.ops_.clear();
  // Moves handles to the back of this list's array, which keeps the front-to-back release order.
  // The clear then drops only moved-from handles and leaves `from` its capacity for reuse.
  const auto move_handles = [&](auto& to, auto& handles) {
    for (auto& handle : handles) {
      handle.RebindVtable(rebound(handle.vtable()));
      to.push_back(std::move(handle));
    }
    handles.clear();
  };
  move_handles(component_data_handles_, from.component_data_handles_);
  move_handles(component_update_handles_, from.component_update_handles_);
  move_handles(command_request_handles_, from.command_request_handles_);
  move_handles(command_response_handles_, from.command_response_handles_);
  if (keep) {
    // The kept lists are taken over directly, not left nested. If B already keeps C, splicing B
    // here adds C and then B to spliced_, and B's own array ends up empty.
    for (OpListPtr& list : from.spliced_) spliced_.push_back(std::move(list));
    from.spliced_.clear();
    // Leaves the caller's `other` null. Without keep it still holds the emptied list, along with
    // its vtable copies, ready to be filled again.
    spliced_.push_back(std::move(other));
  }
}

// Needs no allocation, so it works when memory has run out. DestroyWorkerOpList recognises it by
// its address.
worker::c::Worker_OpList* FailureOpList() {
  // Never written: its fields stay null and 0.
  static worker::c::Worker_OpList empty{nullptr, 0, nullptr, nullptr};
  return &empty;
}

namespace {

// Bytes of spare room an array keeps without a copy.
constexpr std::size_t kSpareBytesKept = 4096;

template <typename T>
void ShrinkIfSpare(qsl::vector<T>& array) {
  const std::size_t spare = array.capacity() - array.size();
  // Both limits must be passed before a copy is worth making. With 1000 elements of 32 bytes, a
  // capacity of 1250 stays, since 250 * 4 is not above 1000; at 1251 the spare is 8032 bytes and
  // 1004 exceeds 1000, so the array shrinks.
  if (spare * sizeof(T) <= kSpareBytesKept || spare * 4 <= array.size()) return;
  array.shrink_to_fit();  // a copy that fails leaves the array as it was
}

}  // namespace

void OpList::DropOpsFrom(std::size_t position) {
  // The check matters because resize with a larger position would add blank ops instead of
  // dropping any.
  if (position < ops_.size()) ops_.resize(position);
}

bool OpList::holds_nothing() const {
  // ops_ alone does not settle it: after DropOpsFrom a list can have no ops and still own the
  // handles and texts of the dropped ones.
  return ops_.empty() && component_data_handles_.empty() && component_update_handles_.empty() &&
         command_request_handles_.empty() && command_response_handles_.empty() &&
         spliced_.empty() && vtables_.empty() && !arena_used_;
}

// May move the op array, so pointers taken from ops() before this call are no longer valid.
// spliced_ and vtables_ are left alone.
void OpList::ReleaseSpareCapacity() {
  ShrinkIfSpare(ops_);
  ShrinkIfSpare(component_data_handles_);
  ShrinkIfSpare(component_update_handles_);
  ShrinkIfSpare(command_request_handles_);
  ShrinkIfSpare(command_response_handles_);
}

worker::c::Worker_OpList* MakeWorkerOpList(OpListPtr list, OpListPtr loopback) {
  // Must come before ops().data() is read below, because shrinking can move the array the record
  // will point to.
  if (list) list->ReleaseSpareCapacity();
  void* place = Allocator::Allocate(sizeof(worker::c::Worker_OpList));
  // Both lists are still held by their unique_ptrs here, so the throw frees them.
  if (place == nullptr) throw std::bad_alloc();
  auto* record = ::new (place) worker::c::Worker_OpList{};
  // With a null list the record keeps the null ops and 0 count it was created with. The loopback
  // list's ops are not shown through the record; it is only carried along to be freed with it.
  if (list) {
    record->ops = list->ops().data();
    record->op_count = static_cast<std::uint32_t>(list->size());
  }
  // Ownership passes to the record only now, when nothing further can throw. DestroyWorkerOpList
  // takes it back through these two fields.
  record->internal_ops = list.release();
  record->internal_loopback_ops = loopback.release();
  return record;
}

void DestroyWorkerOpList(worker::c::Worker_OpList* op_list) {
  if (op_list == nullptr || op_list == FailureOpList()) return;
  // The fields hold untyped pointers, so the deleter is called by hand. It accepts null, which is
  // what a missing list left here.
  OpListDeleter{}(static_cast<OpList*>(op_list->internal_ops));
  OpListDeleter{}(static_cast<OpList*>(op_list->internal_loopback_ops));
  op_list->~Worker_OpList();
  Allocator::Deallocate(op_list, sizeof(worker::c::Worker_OpList));
}

}  // namespace quendalith::message_pipeline
