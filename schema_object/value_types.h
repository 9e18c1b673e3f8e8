// The schema value types: component data, component updates, command
// requests and responses, and generic data. Each owns one root of the
// object model; the value is that root's root object, except for an update,
// which keeps a fields object and an events object in its root, and its
// cleared field ids twice: as a list (uint32 values of field 1 of the root
// object, in the order added, repeats kept) and as a set (for constant-time
// "is it cleared?").
//
// Ownership: handles made by the Create*/Copy* functions live in the
// library allocator's heap, outside their arena (those of
// CreateSizedRootValue inside it), and are freed by the matching Destroy*
// (null allowed). Objects handed out by the getters belong
// to the handle's root and die with it. Values of these types also live by
// value inside the library; they move and cannot be copied.
//
// Threading: none; one thread at a time per handle, readers included.
#ifndef QUENDALITH_SCHEMA_OBJECT_VALUE_TYPES_H_
#define QUENDALITH_SCHEMA_OBJECT_VALUE_TYPES_H_

#include <cstdint>
#include <memory>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "quendalith/c_schema.h"
#include "schema_object/pbio.h"

namespace quendalith {

// Owns a root and destroys it with Pbio_Destroy. The deleter is a type, not
// a pointer: every value handle is one word.
struct RootDeleter {
  void operator()(Pbio_Root* root) const;
};
using RootOwner = std::unique_ptr<Pbio_Root, RootDeleter>;

// A new root on the library allocator; holds null when its first slab could
// not be allocated.
RootOwner MakeRootOwner();

}  // namespace quendalith

namespace worker::c {

struct Schema_GenericData {
  quendalith::RootOwner root = quendalith::MakeRootOwner();
};
struct Schema_ComponentData {
  quendalith::RootOwner root = quendalith::MakeRootOwner();
};
struct Schema_CommandRequest {
  quendalith::RootOwner root = quendalith::MakeRootOwner();
};
struct Schema_CommandResponse {
  quendalith::RootOwner root = quendalith::MakeRootOwner();
};

struct Schema_ComponentUpdate {
  // A new update: a new root with an empty fields and events object. When
  // the root cannot be created, `root` is null (and so are the objects).
  Schema_ComponentUpdate();
  // The same in a given root (null: not valid()).
  explicit Schema_ComponentUpdate(quendalith::RootOwner owned_root);
  // Moving takes the root with the objects in it: the moved-from value is
  // left with no root and null objects (not valid()), never with pointers
  // into the arena it gave away.
  Schema_ComponentUpdate(Schema_ComponentUpdate&& other) noexcept;
  Schema_ComponentUpdate& operator=(Schema_ComponentUpdate&& other) noexcept;

  // Destroyed in reverse: the set goes before the root.
  quendalith::RootOwner root;
  Pbio_Object* fields = nullptr;
  Pbio_Object* events = nullptr;
  quendalith::qsl::unordered_set<std::uint32_t> cleared;

  bool valid() const { return root != nullptr && fields != nullptr && events != nullptr; }
};

// The error text of the handle's root, null when nothing has failed.
const char* Schema_ComponentUpdateGetError(const Schema_ComponentUpdate* update);
const char* Schema_ComponentDataGetError(const Schema_ComponentData* data);
const char* Schema_CommandRequestGetError(const Schema_CommandRequest* request);
const char* Schema_CommandResponseGetError(const Schema_CommandResponse* response);

}  // namespace worker::c

namespace quendalith {

// Replaces the destination's fields by an independent copy of the source's:
// the source is serialised into a buffer in the destination's arena and
// parsed back, so strings, bytes and nested objects of the copy point into
// the destination's own root. A source of 2 GiB or more fails and leaves the
// destination untouched; a failed parse reports the destination's error text.
[[nodiscard]] Result<> DeepCopy(Pbio_Object* source, Pbio_Object* destination);

// Value types with a single root. Create returns null when an allocation
// fails. Copy returns null only when the new handle itself cannot be had;
// when the source cannot be copied (2 GiB or more, nesting too deep, out of
// memory) the copy is empty and its root's error text says why, never a
// half-made copy.
template <typename T>
T* CreateRootValue();
// A value whose handle lies in its own root's first slab, with room there
// for `data_bytes` more bytes of arena data (each allocation rounded up to
// 8): a value filled once to a known size (a decoded payload) then costs one
// block of about that size instead of a handle and a 1 KiB slab. It behaves
// as any other value (it grows on further writes); DestroyRootValue frees
// either kind. Null when the block cannot be allocated.
template <typename T>
T* CreateSizedRootValue(std::uint64_t data_bytes);
template <typename T>
void DestroyRootValue(T* value);
template <typename T>
T* CopyRootValue(const T* source);
template <typename T>
Pbio_Object* RootValueObject(const T* value) {
  return Pbio_GetRootObject(value->root.get());
}

worker::c::Schema_ComponentUpdate* CreateComponentUpdate();
// An update whose root's first slab holds its two objects and `data_bytes`
// more bytes of arena data (each allocation rounded up to 8): a decoded
// payload then costs about its own size. Null when memory runs out.
worker::c::Schema_ComponentUpdate* CreateSizedComponentUpdate(std::uint64_t data_bytes);
void DestroyComponentUpdate(worker::c::Schema_ComponentUpdate* update);
// As CopyRootValue: an update that cannot be copied comes back with no
// fields, events or cleared ids and the cause as its error text.
worker::c::Schema_ComponentUpdate* CopyComponentUpdate(
    const worker::c::Schema_ComponentUpdate* source);
// Moves a value into a new heap handle; null when the allocation fails (the
// value is then destroyed).
worker::c::Schema_ComponentUpdate* NewComponentUpdateHandle(
    worker::c::Schema_ComponentUpdate&& value);

// Cleared field ids of an update.
void AddClearedField(worker::c::Schema_ComponentUpdate* update, std::uint32_t field_id);
void ClearClearedFields(worker::c::Schema_ComponentUpdate* update);
bool IsFieldCleared(const worker::c::Schema_ComponentUpdate* update, std::uint32_t field_id);
std::uint32_t ClearedFieldCount(const worker::c::Schema_ComponentUpdate* update);
std::uint32_t IndexClearedField(const worker::c::Schema_ComponentUpdate* update,
                                std::uint32_t index);
void GetClearedFieldList(const worker::c::Schema_ComponentUpdate* update, std::uint32_t* out);

// The field of an update's root object that lists its cleared ids.
inline constexpr std::uint32_t kClearedFieldListId = 1;

}  // namespace quendalith

#endif  // QUENDALITH_SCHEMA_OBJECT_VALUE_TYPES_H_
