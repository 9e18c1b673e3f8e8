// ManagedClientHandle: owner of one piece of user-visible data (component
// data, an update, a command request or a command response) in either of
// its two forms: a schema object, and the user's own object made by the
// component vtable's deserialize callback (or given to a send call).
//
// A handle is move-only. Destroying it first frees the user object through
// the vtable's free callback of its kind (when both exist), then the schema
// object when the handle owns it. The vtable must outlive the handle; an op
// list that adopts a handle points it at the list's own copy of the vtable.
//
// Threads: none; one thread at a time per handle. Callbacks run on the
// thread that calls the operation (or destroys the handle).
#ifndef QUENDALITH_PIPELINE_MANAGED_CLIENT_HANDLE_H_
#define QUENDALITH_PIPELINE_MANAGED_CLIENT_HANDLE_H_

#include <cstdint>
#include <memory>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "quendalith/c_worker.h"

namespace quendalith {
namespace detail {

// Component id and, for the command kinds, the command index (0 otherwise).
struct HandleMetadata {
  std::uint32_t component_id = 0;
  std::uint32_t command_index = 0;
};

struct ComponentDataTraits {
  using SchemaType = worker::c::Schema_ComponentData;
  using PublicRecord = worker::c::Worker_ComponentData;
  using OutgoingShuntData = qsl::vector<std::uint8_t>;
  static constexpr bool kIsCommand = false;
};
struct ComponentUpdateTraits {
  using SchemaType = worker::c::Schema_ComponentUpdate;
  using PublicRecord = worker::c::Worker_ComponentUpdate;
  using OutgoingShuntData = qsl::vector<std::uint8_t>;
  static constexpr bool kIsCommand = false;
};
struct CommandRequestTraits {
  using SchemaType = worker::c::Schema_CommandRequest;
  using PublicRecord = worker::c::Worker_CommandRequest;
  using OutgoingShuntData = qsl::vector<std::uint8_t>;
  static constexpr bool kIsCommand = true;
};
struct CommandResponseTraits {
  using SchemaType = worker::c::Schema_CommandResponse;
  using PublicRecord = worker::c::Worker_CommandResponse;
  using OutgoingShuntData = qsl::vector<std::uint8_t>;
  static constexpr bool kIsCommand = true;
};

// A command handle's command index; component kinds keep none.
template <bool kIsCommand>
struct CommandIndexField {
  std::uint32_t value = 0;
};
template <>
struct CommandIndexField<false> {
  static constexpr std::uint32_t value = 0;
};

// Frees a user object through the vtable's free callback of the kind; does
// nothing without a vtable or a callback.
template <typename Traits>
struct UserHandleTypeDeleter {
  const worker::c::Worker_ComponentVtable* vtable = nullptr;
  HandleMetadata metadata;
  void operator()(void* user_handle) const;
};

// The kind's schema functions and vtable callbacks (defined with the
// handle).
template <typename Traits>
struct KindOps;

}  // namespace detail

template <typename Traits>
class ManagedClientHandle {
 public:
  using Schema = typename Traits::SchemaType;
  using PublicRecord = typename Traits::PublicRecord;
  using Metadata = detail::HandleMetadata;
  using UserHandle = std::unique_ptr<void, detail::UserHandleTypeDeleter<Traits>>;

  ManagedClientHandle() = default;
  // Takes the schema object (owned or borrowed) and the user object.
  ManagedClientHandle(Metadata metadata, const worker::c::Worker_ComponentVtable* vtable,
                      Schema* schema, bool owns_schema, void* user_handle);
  // A handle that only borrows the caller's schema object and user object:
  // destroying it frees neither (a schema object it makes later through
  // EnsureSerialized is its own).
  static ManagedClientHandle Borrow(Metadata metadata,
                                    const worker::c::Worker_ComponentVtable* vtable,
                                    Schema* schema, void* user_handle);
  ManagedClientHandle(ManagedClientHandle&& other) noexcept;
  ManagedClientHandle& operator=(ManagedClientHandle&& other) noexcept;
  ManagedClientHandle(const ManagedClientHandle&) = delete;
  ManagedClientHandle& operator=(const ManagedClientHandle&) = delete;
  ~ManagedClientHandle();

  // Runs the kind's deserialize callback on the schema object: an empty
  // user handle without a callback; an error when it returns 0 ("vtable
  // deserialize returned false") or the object reports a read error
  // ("schema object contains error: " and its text). The schema object is
  // only read.
  [[nodiscard]] static Result<UserHandle> DeserializeUserHandle(
      Metadata metadata, const worker::c::Worker_ComponentVtable& vtable, Schema* schema);

  // A handle that owns `schema` in every case (destroyed on error), with
  // the user object when the vtable deserialises.
  [[nodiscard]] static Result<ManagedClientHandle> Deserialize(
      const worker::c::Worker_ComponentVtable& vtable, Metadata metadata, Schema* schema);

  // The schema form, made at most once through the kind's serialize
  // callback when the handle has only a user object; null when there is
  // none to be had. Throws std::bad_alloc when an allocation of this
  // thread was refused while the callback ran and it made no object, or
  // one whose root holds an error.
  Schema* EnsureSerialized();

  // The wire payload of the handle, serialising the user object on demand:
  // "vtable serialize did not create a valid schema object" when there is
  // no schema object to send (memory running out aside, as below), "serialization failed" when the converter
  // refuses it. A schema object the serialize callback built whose root
  // holds an error (part of it is missing) is refused with "the payload
  // holds an error: " and that error, `*damaged` then set (when given).
  // Memory running out throws std::bad_alloc, also when it is the built
  // object's error.
  [[nodiscard]] Result<typename Traits::OutgoingShuntData> IntoShuntData(
      bool* damaged = nullptr) &&;

  // The public record: vtable address, ids, schema object, user object.
  PublicRecord ToPublic() const;

  // Frees what the handle owns, as its destructor would, and leaves it
  // empty (a cheaper release than assigning an empty handle).
  void Reset() noexcept;

  // Points the handle (and its user object's deleter) at another vtable
  // with the same callbacks, e.g. an op list's own copy.
  void RebindVtable(const worker::c::Worker_ComponentVtable* vtable);

  Metadata metadata() const { return {component_id_, command_index_.value}; }
  const worker::c::Worker_ComponentVtable* vtable() const { return vtable_; }
  Schema* schema() const { return schema_; }
  bool owns_schema() const { return owns_schema_; }
  void* user_handle() const { return user_handle_; }

 private:
  void DestroySchema();
  void DestroyUserHandle();

  // Op lists hold one handle per received component, update or command:
  // the user object sits here bare (freed through vtable_ when owned), and
  // component kinds keep no command index, so that theirs take 32 bytes.
  const worker::c::Worker_ComponentVtable* vtable_ = nullptr;
  Schema* schema_ = nullptr;
  void* user_handle_ = nullptr;
  std::uint32_t component_id_ = 0;
  [[no_unique_address]] detail::CommandIndexField<Traits::kIsCommand> command_index_;
  bool owns_schema_ = false;
  // False for a borrowed user object: the caller's to free.
  bool owns_user_handle_ = false;
};

extern template struct detail::UserHandleTypeDeleter<detail::ComponentDataTraits>;
extern template struct detail::UserHandleTypeDeleter<detail::ComponentUpdateTraits>;
extern template struct detail::UserHandleTypeDeleter<detail::CommandRequestTraits>;
extern template struct detail::UserHandleTypeDeleter<detail::CommandResponseTraits>;
extern template class ManagedClientHandle<detail::ComponentDataTraits>;
extern template class ManagedClientHandle<detail::ComponentUpdateTraits>;
extern template class ManagedClientHandle<detail::CommandRequestTraits>;
extern template class ManagedClientHandle<detail::CommandResponseTraits>;

using ComponentDataHandle = ManagedClientHandle<detail::ComponentDataTraits>;
using ComponentUpdateHandle = ManagedClientHandle<detail::ComponentUpdateTraits>;
using CommandRequestHandle = ManagedClientHandle<detail::CommandRequestTraits>;
using CommandResponseHandle = ManagedClientHandle<detail::CommandResponseTraits>;

}  // namespace quendalith

#endif  // QUENDALITH_PIPELINE_MANAGED_CLIENT_HANDLE_H_
