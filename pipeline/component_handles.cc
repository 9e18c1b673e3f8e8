// Acquire and release of handle records. An acquired record is allocated
// together with a copy of its vtable, so that it stays usable after the op
// list and the connection it came from are gone.
#include "pipeline/component_handles.h"

#include <cstring>
#include <new>

#include "foundations/allocator.h"
#include "pipeline/handle_kind_ops.h"

namespace quendalith::detail {
namespace {

using worker::c::Worker_ComponentVtable;

template <typename Traits>
struct AcquiredRecord {
  typename Traits::PublicRecord record;  // first: the user's pointer is its address
  Worker_ComponentVtable vtable;
};

template <typename Traits>
HandleMetadata MetadataOf(const typename Traits::PublicRecord& record) {
  HandleMetadata metadata{record.component_id, 0};
  if constexpr (Traits::kIsCommand) metadata.command_index = record.command_index;
  return metadata;
}

template <typename Traits>
typename Traits::PublicRecord* Acquire(const typename Traits::PublicRecord* source) {
  if (source == nullptr || source->reserved == nullptr) return nullptr;
  const auto& vtable = *static_cast<const Worker_ComponentVtable*>(source->reserved);
  // A user object that cannot be copied cannot be handed out twice.
  if (source->user_handle != nullptr && !KindOps<Traits>::CanCopy(vtable)) return nullptr;

  void* place = Allocator::Allocate(sizeof(AcquiredRecord<Traits>));
  if (place == nullptr) return nullptr;
  auto* acquired = ::new (place) AcquiredRecord<Traits>{};
  acquired->vtable = vtable;
  acquired->record.reserved = &acquired->vtable;
  acquired->record.component_id = source->component_id;
  if constexpr (Traits::kIsCommand) acquired->record.command_index = source->command_index;
  if (source->schema_type != nullptr) {
    auto* copy = KindOps<Traits>::Copy(source->schema_type);
    // A copy that failed comes back empty with its error: handing it out
    // would pass an empty object for the source's.
    if (copy != nullptr && KindOps<Traits>::GetError(copy) != nullptr) {
      KindOps<Traits>::Destroy(copy);
      copy = nullptr;
    }
    if (copy == nullptr) {
      Allocator::Deallocate(acquired, sizeof(AcquiredRecord<Traits>));
      return nullptr;
    }
    acquired->record.schema_type = copy;
  }
  if (source->user_handle != nullptr) {
    acquired->record.user_handle =
        CopyUserHandle<Traits>(acquired->vtable, MetadataOf<Traits>(*source),
                               source->user_handle);
  }
  return &acquired->record;
}

template <typename Traits>
void Release(typename Traits::PublicRecord* record) {
  if (record == nullptr || record->reserved == nullptr) return;
  auto* acquired = reinterpret_cast<AcquiredRecord<Traits>*>(record);
  if (record->schema_type != nullptr) KindOps<Traits>::Destroy(record->schema_type);
  if (record->user_handle != nullptr) {
    UserHandleTypeDeleter<Traits>{&acquired->vtable, MetadataOf<Traits>(*record)}(
        record->user_handle);
  }
  acquired->~AcquiredRecord<Traits>();
  Allocator::Deallocate(acquired, sizeof(AcquiredRecord<Traits>));
}

}  // namespace
}  // namespace quendalith::detail

namespace quendalith {

using namespace detail;

worker::c::Worker_ComponentData* AcquireHandle(const worker::c::Worker_ComponentData* data) {
  return Acquire<ComponentDataTraits>(data);
}
worker::c::Worker_ComponentUpdate* AcquireHandle(const worker::c::Worker_ComponentUpdate* update) {
  return Acquire<ComponentUpdateTraits>(update);
}
worker::c::Worker_CommandRequest* AcquireHandle(const worker::c::Worker_CommandRequest* request) {
  return Acquire<CommandRequestTraits>(request);
}
worker::c::Worker_CommandResponse* AcquireHandle(const worker::c::Worker_CommandResponse* response) {
  return Acquire<CommandResponseTraits>(response);
}

void ReleaseHandle(worker::c::Worker_ComponentData* data) {
  Release<ComponentDataTraits>(data);
}
void ReleaseHandle(worker::c::Worker_ComponentUpdate* update) {
  Release<ComponentUpdateTraits>(update);
}
void ReleaseHandle(worker::c::Worker_CommandRequest* request) {
  Release<CommandRequestTraits>(request);
}
void ReleaseHandle(worker::c::Worker_CommandResponse* response) {
  Release<CommandResponseTraits>(response);
}

}  // namespace quendalith
