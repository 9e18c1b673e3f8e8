#include "schema_object/value_types.h"

#include <new>
#include <utility>

#include "foundations/allocator.h"
#include "foundations/hot_path.h"

namespace quendalith {
namespace {

using worker::c::Schema_ComponentUpdate;

// 2^31: objects of this serialised length or more cannot be written.
constexpr std::uint32_t kTwoGiB = 0x80000000u;

template <typename T, typename... Args>
T* NewHandle(Args&&... args) {
  void* block = Allocator::Allocate(sizeof(T));
  if (block == nullptr) return nullptr;
  try {
    return ::new (block) T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    Allocator::Deallocate(block, sizeof(T));
    return nullptr;
  }
}

template <typename T>
void DeleteHandle(T* handle) {
  if (handle == nullptr) return;
  handle->~T();
  Allocator::Deallocate(handle, sizeof(T));
}

}  // namespace

void RootDeleter::operator()(Pbio_Root* root) const { Pbio_Destroy(root); }

RootOwner MakeRootOwner() {
  return RootOwner(
      Pbio_Create2(&Allocator::AllocateStateful, &Allocator::DeallocateStateful, nullptr));
}

namespace {

// The deep copy; null on success, else the object model's constant text of
// what failed (so that a copy handle can keep it as its root's error).
const char* CopyObject(Pbio_Object* source, Pbio_Object* destination) {
  const std::uint32_t length = Pbio_GetWriteBufferLength(source);
  if (length >= kTwoGiB) {
    std::uint64_t measured = 0;
    const bool too_deep =
        pbio::LastMeasuredLength(source, &measured) && measured == pbio::kDepthExceeded;
    return too_deep ? pbio::kErrorTooDeep : pbio::kErrorTooLarge;
  }
  std::uint8_t* buffer = Pbio_AllocateBuffer(destination, length);
  if (buffer == nullptr && length > 0) return pbio::kErrorOutOfMemory;
  if (!Pbio_WriteToBuffer(source, buffer, length)) {
    const char* error = Pbio_GetError(source);
    return error != nullptr ? error : pbio::kErrorLengthMismatch;
  }
  Pbio_Clear(destination);
  if (!Pbio_MergeFromBuffer(destination, buffer, length)) {
    const char* error = Pbio_GetError(destination);
    return error != nullptr ? error : pbio::kErrorCorruptedData;
  }
  return nullptr;
}

// A copy that failed is handed out empty, with the cause as its error text.
void MarkFailedCopy(Pbio_Object* copy, const char* error) {
  Pbio_Clear(copy);
  pbio::SetError(copy->root, error);
}

}  // namespace

Result<> DeepCopy(Pbio_Object* source, Pbio_Object* destination) {
  const char* error = CopyObject(source, destination);
  if (error == nullptr) return {};
  if (error == pbio::kErrorTooLarge) {
    return MakeError(
        "Pbio object copy failed: serialized length of the source object exceeds the 2GiB "
        "maximum");
  }
  if (error == pbio::kErrorOutOfMemory) {
    return MakeError("Pbio object copy failed: out of memory for the serialized copy");
  }
  return MakeError(qsl::string("Pbio object copy failed: ") + error);
}

template <typename T>
T* CreateRootValue() {
  T* value = NewHandle<T>();
  if (value != nullptr && value->root == nullptr) {
    DeleteHandle(value);
    return nullptr;
  }
  return value;
}

template <typename T>
T* CreateSizedRootValue(std::uint64_t data_bytes) {
  constexpr std::uint64_t kHandleBytes = (sizeof(T) + 7) & ~std::uint64_t{7};
  static_assert(alignof(T) <= 8);
  if (data_bytes > UINT64_MAX / 2) return nullptr;
  Pbio_Root* root = Pbio_CreateSized(Pbio_FirstSlabBytes(kHandleBytes + data_bytes),
                                     &Allocator::AllocateStateful, &Allocator::DeallocateStateful,
                                     nullptr);
  if (root == nullptr) return nullptr;
  // Carved from the first slab, which was sized for it.
  void* place = root->arena.AllocateBytes(sizeof(T), alignof(T));
  if (place == nullptr) {
    Pbio_Destroy(root);
    return nullptr;
  }
  return ::new (place) T{RootOwner(root)};
}

template <typename T>
void DestroyRootValue(T* value) {
  if (value == nullptr) return;
  if (value->root != nullptr && value->root->arena.Owns(value)) {
    // The handle lies in a slab of its root: it is destroyed before the
    // slab goes, which the root's owner takes along.
    RootOwner root = std::move(value->root);
    value->~T();
    return;
  }
  DeleteHandle(value);
}

template <typename T>
T* CopyRootValue(const T* source) {
  T* copy = CreateRootValue<T>();
  if (copy == nullptr) return nullptr;
  if (const char* error = CopyObject(RootValueObject(source), RootValueObject(copy))) {
    MarkFailedCopy(RootValueObject(copy), error);
  }
  return copy;
}

#define QUENDALITH_INSTANTIATE_ROOT_VALUE(T)        \
  template T* CreateRootValue<T>();                  \
  template T* CreateSizedRootValue<T>(std::uint64_t); \
  template void DestroyRootValue<T>(T*);             \
  template T* CopyRootValue<T>(const T*);
QUENDALITH_INSTANTIATE_ROOT_VALUE(worker::c::Schema_GenericData)
QUENDALITH_INSTANTIATE_ROOT_VALUE(worker::c::Schema_ComponentData)
QUENDALITH_INSTANTIATE_ROOT_VALUE(worker::c::Schema_CommandRequest)
QUENDALITH_INSTANTIATE_ROOT_VALUE(worker::c::Schema_CommandResponse)
#undef QUENDALITH_INSTANTIATE_ROOT_VALUE

QW_HOT_PATH Schema_ComponentUpdate* CreateComponentUpdate() {
  Schema_ComponentUpdate* update = NewHandle<Schema_ComponentUpdate>();
  if (update != nullptr && !update->valid()) {
    DeleteHandle(update);
    return nullptr;
  }
  return update;
}

Schema_ComponentUpdate* CreateSizedComponentUpdate(std::uint64_t data_bytes) {
  constexpr std::uint64_t kObjectBytes = (sizeof(Pbio_Object) + 7) & ~std::uint64_t{7};
  constexpr std::uint64_t kHandleBytes = (sizeof(Schema_ComponentUpdate) + 7) & ~std::uint64_t{7};
  static_assert(alignof(Schema_ComponentUpdate) <= 8);
  if (data_bytes > UINT64_MAX / 2) return nullptr;
  Pbio_Root* root =
      Pbio_CreateSized(Pbio_FirstSlabBytes(kHandleBytes + data_bytes + 2 * kObjectBytes),
                       &Allocator::AllocateStateful, &Allocator::DeallocateStateful, nullptr);
  if (root == nullptr) return nullptr;
  // The handle is carved from the first slab, which was sized for it: one
  // block for the whole update, made and freed together.
  void* place = root->arena.AllocateBytes(sizeof(Schema_ComponentUpdate),
                                          alignof(Schema_ComponentUpdate));
  if (place == nullptr) {
    Pbio_Destroy(root);
    return nullptr;
  }
  Schema_ComponentUpdate* update;
  try {
    update = ::new (place) Schema_ComponentUpdate(RootOwner(root));
  } catch (const std::bad_alloc&) {
    return nullptr;  // the root went with the failed construction's owner
  }
  if (!update->valid()) {
    DestroyComponentUpdate(update);
    return nullptr;
  }
  return update;
}

QW_HOT_PATH void DestroyComponentUpdate(Schema_ComponentUpdate* update) {
  if (update == nullptr) return;
  if (update->root != nullptr && update->root->arena.Owns(update)) {
    // The handle lies in a slab of its root: it is destroyed before the
    // slab goes, which the root's owner takes along.
    RootOwner root = std::move(update->root);
    update->~Schema_ComponentUpdate();
    return;
  }
  DeleteHandle(update);
}

Schema_ComponentUpdate* NewComponentUpdateHandle(Schema_ComponentUpdate&& value) {
  return NewHandle<Schema_ComponentUpdate>(std::move(value));
}

Schema_ComponentUpdate* CopyComponentUpdate(const Schema_ComponentUpdate* source) {
  Schema_ComponentUpdate* copy = CreateComponentUpdate();
  if (copy == nullptr) return nullptr;
  // Whatever fails leaves the whole copy empty (no fields, events or
  // cleared ids) with the cause as its error text: a partial copy would
  // pass for the source's.
  const char* error = CopyObject(source->fields, copy->fields);
  if (error == nullptr) error = CopyObject(source->events, copy->events);
  if (error == nullptr) {
    const std::uint32_t count = ClearedFieldCount(source);
    Pbio_Object* list = Pbio_GetRootObject(copy->root.get());
    for (std::uint32_t i = 0; i < count; ++i) {
      Pbio_AddUint32(list, kClearedFieldListId, IndexClearedField(source, i));
    }
    if (ClearedFieldCount(copy) != count) error = pbio::kErrorOutOfMemory;
  }
  if (error == nullptr) {
    try {
      copy->cleared = source->cleared;
    } catch (const std::bad_alloc&) {
      error = pbio::kErrorOutOfMemory;
    }
  }
  if (error != nullptr) {
    ClearClearedFields(copy);
    Pbio_Clear(copy->fields);
    Pbio_Clear(copy->events);
    // The copy's own root: its objects may be the shared empty object.
    pbio::SetError(copy->root.get(), error);
  }
  return copy;
}

void AddClearedField(Schema_ComponentUpdate* update, std::uint32_t field_id) {
  // Out of memory in either the set or the list records the id in neither
  // (the root's error text says why), so the two never disagree and no
  // exception reaches the C caller.
  bool inserted = false;
  try {
    inserted = update->cleared.insert(field_id).second;
  } catch (const std::bad_alloc&) {
    pbio::SetError(update->root.get(), pbio::kErrorOutOfMemory);
    return;
  }
  Pbio_Object* list = Pbio_GetRootObject(update->root.get());
  const std::uint64_t records = list->count;  // the root object holds only the list
  Pbio_AddUint32(list, kClearedFieldListId, field_id);
  if (list->count == records && inserted) update->cleared.erase(field_id);
}

void ClearClearedFields(Schema_ComponentUpdate* update) {
  Pbio_ClearField(Pbio_GetRootObject(update->root.get()), kClearedFieldListId);
  update->cleared.clear();
}

bool IsFieldCleared(const Schema_ComponentUpdate* update, std::uint32_t field_id) {
  return update->cleared.contains(field_id);
}

QW_HOT_PATH std::uint32_t ClearedFieldCount(const Schema_ComponentUpdate* update) {
  return Pbio_GetUint32Count(Pbio_GetRootObject(update->root.get()), kClearedFieldListId);
}

std::uint32_t IndexClearedField(const Schema_ComponentUpdate* update, std::uint32_t index) {
  return Pbio_IndexUint32(Pbio_GetRootObject(update->root.get()), kClearedFieldListId, index);
}

void GetClearedFieldList(const Schema_ComponentUpdate* update, std::uint32_t* out) {
  Pbio_GetUint32List(Pbio_GetRootObject(update->root.get()), kClearedFieldListId, out);
}

}  // namespace quendalith

namespace worker::c {

Schema_ComponentUpdate::Schema_ComponentUpdate()
    : Schema_ComponentUpdate(quendalith::MakeRootOwner()) {}

Schema_ComponentUpdate::Schema_ComponentUpdate(quendalith::RootOwner owned_root)
    : root(std::move(owned_root)) {
  if (root == nullptr) return;
  Pbio_Object* root_object = Pbio_GetRootObject(root.get());
  fields = Pbio_AllocateObject(root_object);
  events = Pbio_AllocateObject(root_object);
}

Schema_ComponentUpdate::Schema_ComponentUpdate(Schema_ComponentUpdate&& other) noexcept
    : root(std::move(other.root)),
      fields(std::exchange(other.fields, nullptr)),
      events(std::exchange(other.events, nullptr)),
      cleared(std::move(other.cleared)) {
  other.cleared.clear();
}

Schema_ComponentUpdate& Schema_ComponentUpdate::operator=(Schema_ComponentUpdate&& other) noexcept {
  if (this == &other) return *this;
  // The set goes before the root, as in destruction.
  cleared = std::move(other.cleared);
  other.cleared.clear();
  if (root != nullptr && other.root != nullptr) {
    // A handle that lies in a slab of its old root (a received update) would
    // go with that root: the new root takes that slab along.
    (void)other.root->arena.AdoptSlabHolding(root->arena, this);
  }
  root = std::move(other.root);
  fields = std::exchange(other.fields, nullptr);
  events = std::exchange(other.events, nullptr);
  return *this;
}

QW_HOT_PATH const char* Schema_ComponentUpdateGetError(const Schema_ComponentUpdate* update) {
  return Pbio_GetError(Pbio_GetRootObject(update->root.get()));
}
const char* Schema_ComponentDataGetError(const Schema_ComponentData* data) {
  return Pbio_GetError(Pbio_GetRootObject(data->root.get()));
}
const char* Schema_CommandRequestGetError(const Schema_CommandRequest* request) {
  return Pbio_GetError(Pbio_GetRootObject(request->root.get()));
}
const char* Schema_CommandResponseGetError(const Schema_CommandResponse* response) {
  return Pbio_GetError(Pbio_GetRootObject(response->root.get()));
}

}  // namespace worker::c
