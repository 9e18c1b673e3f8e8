/*
 * Holds one payload as a schema object, as the user's own object, or as both, and tracks the
 * ownership of the two separately. On the way in, Deserialize has the vtable's callback make the
 * user's object from a schema object and keeps both. On the way out, IntoShuntData has
 * EnsureSerialized build the schema object if there is none, checks what was built and encodes it.
 * Moving empties the source, so whatever a handle owns is freed by one handle only. What differs
 * between the four kinds comes from KindOps and CallKind.
 */
#include "pipeline/managed_client_handle.h"

#include <new>
#include <utility>

#include "foundations/allocator.h"
#include "pipeline/handle_kind_ops.h"
#include "pipeline/payload_codecs.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace detail {

template <typename Traits>
void UserHandleTypeDeleter<Traits>::operator()(void* user_handle) const {
  // Nothing to free, or no vtable to free it with. A vtable without a free callback is accepted as
  // well, and the object is then left as it is.
  if (vtable == nullptr || user_handle == nullptr) return;
  auto* free_fn = KindOps<Traits>::FreeFn(*vtable);
  if (free_fn == nullptr) return;
  CallKind<Traits>(free_fn, metadata, vtable->user_data, user_handle);
}

}  // namespace detail

// Owns the user's object from the start, while ownership of the schema object is the caller's
// choice; Borrow takes the first back afterwards.
template <typename Traits>
ManagedClientHandle<Traits>::ManagedClientHandle(Metadata metadata,
                                                 const worker::c::Worker_ComponentVtable* vtable,
                                                 Schema* schema, bool owns_schema,
                                                 void* user_handle)
    : vtable_(vtable),
      schema_(schema),
      user_handle_(user_handle),
      component_id_(metadata.component_id),
      owns_schema_(owns_schema),
      owns_user_handle_(true) {
  // The test is made at compile time because the index is stored for the command kinds only.
  if constexpr (Traits::kIsCommand) command_index_.value = metadata.command_index;
}

template <typename Traits>
ManagedClientHandle<Traits> ManagedClientHandle<Traits>::Borrow(
    Metadata metadata, const worker::c::Worker_ComponentVtable* vtable, Schema* schema,
    void* user_handle) {
  // The false leaves the schema object with the caller too, so both objects must outlive the
  // handle.
  ManagedClientHandle handle(metadata, vtable, schema, false, user_handle);
  // The user object stays the caller's.
  handle.owns_user_handle_ = false;
  return handle;
}

// The source loses both pointers, so its destructor finds nothing to free. Its owns_user_handle_
// can stay as it is, having no effect without a user object.
template <typename Traits>
ManagedClientHandle<Traits>::ManagedClientHandle(ManagedClientHandle&& other) noexcept
    : vtable_(other.vtable_),
      schema_(std::exchange(other.schema_, nullptr)),
      user_handle_(std::exchange(other.user_handle_, nullptr)),
      component_id_(other.component_id_),
      command_index_(other.command_index_),
      owns_schema_(std::exchange(other.owns_schema_, false)),
      owns_user_handle_(other.owns_user_handle_) {}

template <typename Traits>
ManagedClientHandle<Traits>& ManagedClientHandle<Traits>::operator=(
    ManagedClientHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would free the very objects it is meant to
  // keep.
  if (this != &other) {
    // The old objects go first, while vtable_ and the ids are still the ones they were made with:
    // the free callback is found and called through them.
    DestroyUserHandle();
    DestroySchema();
    vtable_ = other.vtable_;
    schema_ = std::exchange(other.schema_, nullptr);
    user_handle_ = std::exchange(other.user_handle_, nullptr);
    component_id_ = other.component_id_;
    command_index_ = other.command_index_;
    owns_schema_ = std::exchange(other.owns_schema_, false);
    owns_user_handle_ = other.owns_user_handle_;
  }
  return *this;
}

template <typename Traits>
ManagedClientHandle<Traits>::~ManagedClientHandle() {
  // The user's object goes first, so its free callback runs while the schema object still exists.
  DestroyUserHandle();
  DestroySchema();
}

// Vtable and ids stay; both pointers are null afterwards, so a second call or the destructor does
// nothing more.
template <typename Traits>
void ManagedClientHandle<Traits>::Reset() noexcept {
  DestroyUserHandle();
  DestroySchema();
}

template <typename Traits>
void ManagedClientHandle<Traits>::DestroyUserHandle() {
  if (user_handle_ == nullptr) return;  // the common case: no deserialize callback
  // Cleared before the callback runs, so the handle no longer shows an object that is being freed.
  // A borrowed object is just forgotten.
  void* user = std::exchange(user_handle_, nullptr);
  if (owns_user_handle_) detail::UserHandleTypeDeleter<Traits>{vtable_, metadata()}(user);
}

template <typename Traits>
void ManagedClientHandle<Traits>::DestroySchema() {
  if (owns_schema_ && schema_ != nullptr) detail::KindOps<Traits>::Destroy(schema_);
  schema_ = nullptr;
  owns_schema_ = false;
}

// Leaves the schema object to the caller whatever the result; Deserialize relies on this when it
// destroys the object after a failure.
template <typename Traits>
auto ManagedClientHandle<Traits>::DeserializeUserHandle(
    Metadata metadata, const worker::c::Worker_ComponentVtable& vtable, Schema* schema)
    -> Result<UserHandle> {
  auto* deserialize = detail::KindOps<Traits>::DeserializeFn(vtable);
  if (deserialize == nullptr) {
    // No deserialize callback is a success with a null user object: the payload is then available
    // as the schema object alone.
    return UserHandle(nullptr, detail::UserHandleTypeDeleter<Traits>{&vtable, metadata});
  }
  void* out = nullptr;
  const std::uint8_t ok =
      detail::CallKind<Traits>(deserialize, metadata, vtable.user_data, schema, &out);
  // Owned at once, so that every failure below frees it.
  UserHandle user(out, detail::UserHandleTypeDeleter<Traits>{&vtable, metadata});
  if (ok == 0) return MakeError("vtable deserialize returned false");
  // Looked at after the callback, since its reads may be what records an error in the object; a
  // callback that returned true is still overruled by one.
  if (const char* error = detail::KindOps<Traits>::GetError(schema); error != nullptr) {
    return MakeError(qsl::string("schema object contains error: ") + error);
  }
  return user;
}

template <typename Traits>
auto ManagedClientHandle<Traits>::Deserialize(const worker::c::Worker_ComponentVtable& vtable,
                                              Metadata metadata, Schema* schema)
    -> Result<ManagedClientHandle> {
  auto user = DeserializeUserHandle(metadata, vtable, schema);
  if (!user) {
    // Deserialize takes over the schema object in either case: destroyed here on failure, owned by
    // the new handle on success.
    detail::KindOps<Traits>::Destroy(schema);
    return user.forward_error();
  }
  // release() passes the user's object to a handle that owns it from construction. The handle
  // keeps the vtable's address, so the vtable has to outlive it.
  return ManagedClientHandle(metadata, &vtable, schema, true, user->release());
}

// Returns the schema object already held, or has the serialize callback build one that the handle
// then owns. Null means there is no vtable, no serialize callback, or a callback that produced
// nothing.
template <typename Traits>
auto ManagedClientHandle<Traits>::EnsureSerialized() -> Schema* {
  if (schema_ != nullptr || vtable_ == nullptr) return schema_;
  auto* serialize = detail::KindOps<Traits>::SerializeFn(*vtable_);
  if (serialize == nullptr) return schema_;
  Schema* out = nullptr;
  // The count is compared before and after the call and belongs to this thread, so refusals on
  // other threads or from earlier work are not blamed on this callback.
  const std::uint64_t refused = Allocator::RefusedOnThisThread();
  detail::CallKind<Traits>(serialize, metadata(), vtable_->user_data, user_handle_, &out);
  // Memory refused while the callback ran, and no whole object from it:
  // not the callback's fault (its Schema_Create* or an add got nothing).
  if (Allocator::RefusedOnThisThread() != refused &&
      (out == nullptr ||
       (out->root != nullptr && detail::KindOps<Traits>::GetError(out) != nullptr))) {
    // The handle has not taken over the partial object yet, so it must be destroyed here before
    // the throw.
    if (out != nullptr) detail::KindOps<Traits>::Destroy(out);
    throw std::bad_alloc();
  }
  if (out == nullptr) return schema_;
  DestroySchema();
  schema_ = out;
  owns_schema_ = true;
  return schema_;
}

namespace {

// Out of the send's way: only a damaged payload gets here.
[[gnu::cold, gnu::noinline]] ErrorT<> DamagedPayload(const char* error, bool* damaged) {
  // Compared by address with the library's constant. Lack of memory is thrown, so that it is not
  // reported as a damaged payload.
  if (error == ::pbio::kErrorOutOfMemory) throw std::bad_alloc();
  if (damaged != nullptr) *damaged = true;
  return MakeError(qsl::string("the payload holds an error: ") + error);
}

}  // namespace

// Sets *damaged to true for a payload error and otherwise never writes to it, so the caller must
// start it at false. The other failures come back as plain errors, and lack of memory is thrown.
template <typename Traits>
auto ManagedClientHandle<Traits>::IntoShuntData(bool* damaged) && -> Result<
    typename Traits::OutgoingShuntData> {
  // A schema object the handle already holds is sent as it is: the send
  // call checked it.
  if (schema_ == nullptr) {
    if (EnsureSerialized() == nullptr) {
      return MakeError("vtable serialize did not create a valid schema object");
    }
    // Built just now by the user's callback: an add or a read that failed
    // left its error in the root, and the payload lacks that part.
    if (schema_->root != nullptr) {
      if (const char* error = detail::KindOps<Traits>::GetError(schema_); error != nullptr)
          [[unlikely]] {
        return DamagedPayload(error, damaged);
      }
    }
  }
  // Encoding reads the schema object without taking it; the handle still owns it and frees it
  // later.
  auto bytes = detail::KindOps<Traits>::ToShunt(metadata(), *schema_);
  if (!bytes) return MakeError("serialization failed");
  return std::move(bytes).value();
}

// Hands out plain pointers and gives up nothing: the record is good only while the handle keeps
// its objects. The vtable travels in the reserved field.
template <typename Traits>
auto ManagedClientHandle<Traits>::ToPublic() const -> PublicRecord {
  PublicRecord record{};
  record.reserved = vtable_;
  record.component_id = component_id_;
  if constexpr (Traits::kIsCommand) record.command_index = command_index_.value;
  record.schema_type = schema_;
  record.user_handle = user_handle_;
  return record;
}

// Objects already held are from now on serialized and freed through the new vtable and its
// user_data, so it must be able to handle them.
template <typename Traits>
void ManagedClientHandle<Traits>::RebindVtable(const worker::c::Worker_ComponentVtable* vtable) {
  vtable_ = vtable;
}

// The template bodies live in this source file, so other sources can link against these four kinds
// only; a new kind needs its two lines here as well as its KindOps.
template struct detail::UserHandleTypeDeleter<detail::ComponentDataTraits>;
template struct detail::UserHandleTypeDeleter<detail::ComponentUpdateTraits>;
template struct detail::UserHandleTypeDeleter<detail::CommandRequestTraits>;
template struct detail::UserHandleTypeDeleter<detail::CommandResponseTraits>;
template class ManagedClientHandle<detail::ComponentDataTraits>;
template class ManagedClientHandle<detail::ComponentUpdateTraits>;
template class ManagedClientHandle<detail::CommandRequestTraits>;
template class ManagedClientHandle<detail::CommandResponseTraits>;

}  // namespace quendalith
