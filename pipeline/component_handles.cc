// The exported acquire and release functions of handle records. An acquired
// record is allocated together with a copy of its vtable, so that it stays
// usable after the op list and the connection it came from are gone.
#include <cstring>
#include <new>

#include "foundations/allocator.h"
#include "foundations/c_export_guard.h"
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
    acquired->record.schema_type = KindOps<Traits>::Copy(source->schema_type);
    if (acquired->record.schema_type == nullptr) {
      Allocator::Deallocate(acquired, sizeof(AcquiredRecord<Traits>));
      return nullptr;
    }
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

namespace worker::c {

using namespace quendalith::detail;
using quendalith::GuardExport;
using quendalith::Returns;
using quendalith::ReturnsNothing;

QUENDALITH_API Worker_ComponentData* Worker_AcquireComponentData(const Worker_ComponentData* data) {
  return GuardExport(Returns<Worker_ComponentData*>{nullptr}, [&] { return Acquire<ComponentDataTraits>(data); });
}
QUENDALITH_API Worker_ComponentUpdate* Worker_AcquireComponentUpdate(
    const Worker_ComponentUpdate* update) {
  return GuardExport(Returns<Worker_ComponentUpdate*>{nullptr}, [&] { return Acquire<ComponentUpdateTraits>(update); });
}
QUENDALITH_API Worker_CommandRequest* Worker_AcquireCommandRequest(
    const Worker_CommandRequest* request) {
  return GuardExport(Returns<Worker_CommandRequest*>{nullptr}, [&] { return Acquire<CommandRequestTraits>(request); });
}
QUENDALITH_API Worker_CommandResponse* Worker_AcquireCommandResponse(
    const Worker_CommandResponse* response) {
  return GuardExport(Returns<Worker_CommandResponse*>{nullptr}, [&] { return Acquire<CommandResponseTraits>(response); });
}

QUENDALITH_API void Worker_ReleaseComponentData(Worker_ComponentData* data) {
  GuardExport(ReturnsNothing{}, [&] { Release<ComponentDataTraits>(data); });
}
QUENDALITH_API void Worker_ReleaseComponentUpdate(Worker_ComponentUpdate* update) {
  GuardExport(ReturnsNothing{}, [&] { Release<ComponentUpdateTraits>(update); });
}
QUENDALITH_API void Worker_ReleaseCommandRequest(Worker_CommandRequest* request) {
  GuardExport(ReturnsNothing{}, [&] { Release<CommandRequestTraits>(request); });
}
QUENDALITH_API void Worker_ReleaseCommandResponse(Worker_CommandResponse* response) {
  GuardExport(ReturnsNothing{}, [&] { Release<CommandResponseTraits>(response); });
}

}  // namespace worker::c
