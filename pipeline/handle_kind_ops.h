// The operations of each handle kind: its schema functions and vtable
// callbacks, so that code over handles is written once for the four kinds.
#ifndef QUENDALITH_PIPELINE_HANDLE_KIND_OPS_H_
#define QUENDALITH_PIPELINE_HANDLE_KIND_OPS_H_

#include <utility>

#include "pipeline/managed_client_handle.h"
#include "pipeline/payload_codecs.h"
#include "schema_object/value_types.h"

namespace quendalith::detail {

using worker::c::Worker_ComponentVtable;

// One specialisation per kind: which callbacks and schema functions it uses.
template <>
struct KindOps<ComponentDataTraits> {
  using S = worker::c::Schema_ComponentData;
  static void Destroy(S* s) { worker::c::Schema_DestroyComponentData(s); }
  static S* Copy(const S* s) { return worker::c::Schema_CopyComponentData(s); }
  // Callers take null to mean no error. The pointer is passed on as it is, since
  // ManagedClientHandle recognises the out-of-memory error by address and not by its text.
  static const char* GetError(const S* s) { return worker::c::Schema_ComponentDataGetError(s); }
  // The callback getters return the vtable's field unchecked, so it may be null when the user set
  // none; whoever calls it has to test it first.
  static auto* FreeFn(const Worker_ComponentVtable& v) { return v.component_data_free; }
  static auto* CopyFn(const Worker_ComponentVtable& v) { return v.component_data_copy; }
  // To be asked before CopyUserHandle, which calls the copy callback without a test of its own.
  static bool CanCopy(const Worker_ComponentVtable& v) { return v.component_data_copy != nullptr; }
  // auto* because the callback types differ between kinds; CallKind deduces the exact one from the
  // pointer it is given.
  static auto* DeserializeFn(const Worker_ComponentVtable& v) {
    return v.component_data_deserialize;
  }
  static auto* SerializeFn(const Worker_ComponentVtable& v) { return v.component_data_serialize; }
  // The command index in m is not used: component data is identified by its component id alone.
  static Result<PayloadBytes> ToShunt(const HandleMetadata& m, S& s) {
    return ComponentDataToShunt(m.component_id, s);
  }
};
template <>
struct KindOps<ComponentUpdateTraits> {
  using S = worker::c::Schema_ComponentUpdate;
  static void Destroy(S* s) { worker::c::Schema_DestroyComponentUpdate(s); }
  static S* Copy(const S* s) { return worker::c::Schema_CopyComponentUpdate(s); }
  static const char* GetError(const S* s) {
    return worker::c::Schema_ComponentUpdateGetError(s);
  }
  // Component data and updates have free callbacks that are called with the same arguments, so
  // naming the other kind's field here could compile unnoticed and hand the user's object to the
  // wrong callback.
  static auto* FreeFn(const Worker_ComponentVtable& v) { return v.component_update_free; }
  static auto* CopyFn(const Worker_ComponentVtable& v) { return v.component_update_copy; }
  static bool CanCopy(const Worker_ComponentVtable& v) { return v.component_update_copy != nullptr; }
  static auto* DeserializeFn(const Worker_ComponentVtable& v) {
    return v.component_update_deserialize;
  }
  static auto* SerializeFn(const Worker_ComponentVtable& v) {
    return v.component_update_serialize;
  }
  // As with component data, the index in m plays no part.
  static Result<PayloadBytes> ToShunt(const HandleMetadata& m, S& s) {
    return ComponentUpdateToShunt(m.component_id, s);
  }
};
template <>
struct KindOps<CommandRequestTraits> {
  using S = worker::c::Schema_CommandRequest;
  // Destroy, Copy and GetError must belong to the same schema type as S, since code over handles
  // knows the object only as S.
  static void Destroy(S* s) { worker::c::Schema_DestroyCommandRequest(s); }
  static S* Copy(const S* s) { return worker::c::Schema_CopyCommandRequest(s); }
  static const char* GetError(const S* s) { return worker::c::Schema_CommandRequestGetError(s); }
  static auto* FreeFn(const Worker_ComponentVtable& v) { return v.command_request_free; }
  static auto* CopyFn(const Worker_ComponentVtable& v) { return v.command_request_copy; }
  static bool CanCopy(const Worker_ComponentVtable& v) { return v.command_request_copy != nullptr; }
  static auto* DeserializeFn(const Worker_ComponentVtable& v) {
    return v.command_request_deserialize;
  }
  static auto* SerializeFn(const Worker_ComponentVtable& v) {
    return v.command_request_serialize;
  }
  static Result<PayloadBytes> ToShunt(const HandleMetadata& m, S& s) {
    // A component can have several commands, so the index goes along with the id: metadata {54, 3}
    // becomes CommandRequestToShunt(54, 3, s), where an update would pass 54 alone.
    return CommandRequestToShunt(m.component_id, m.command_index, s);
  }
};
template <>
struct KindOps<CommandResponseTraits> {
  using S = worker::c::Schema_CommandResponse;
  static void Destroy(S* s) { worker::c::Schema_DestroyCommandResponse(s); }
  static S* Copy(const S* s) { return worker::c::Schema_CopyCommandResponse(s); }
  static const char* GetError(const S* s) {
    return worker::c::Schema_CommandResponseGetError(s);
  }
  // Request and response callbacks of a command are separate fields, so an object made by one pair
  // is freed by that same pair.
  static auto* FreeFn(const Worker_ComponentVtable& v) { return v.command_response_free; }
  static auto* CopyFn(const Worker_ComponentVtable& v) { return v.command_response_copy; }
  static bool CanCopy(const Worker_ComponentVtable& v) { return v.command_response_copy != nullptr; }
  static auto* DeserializeFn(const Worker_ComponentVtable& v) {
    return v.command_response_deserialize;
  }
  static auto* SerializeFn(const Worker_ComponentVtable& v) {
    return v.command_response_serialize;
  }
  // Id and index come from the handle's metadata, not from the schema object, so the handle must
  // have been made with those of the command being answered.
  static Result<PayloadBytes> ToShunt(const HandleMetadata& m, S& s) {
    return CommandResponseToShunt(m.component_id, m.command_index, s);
  }
};

// Calls a callback with the command index only for the command kinds.
template <typename Traits, typename Fn, typename... Rest>
decltype(auto) CallKind(Fn* fn, const HandleMetadata& m, void* user_data, Rest&&... rest) {
  // Decided at compile time, as the branch not taken would not compile: a component callback has
  // no parameter for the index. For metadata {54, 2}, a command callback gets (54, 2, user_data,
  // ...) and a component callback (54, user_data, ...).
  if constexpr (Traits::kIsCommand) {
    // What follows user_data depends on the callback: the user's object for free and copy, and for
    // serialize and deserialize the source object and then the address of the result.
    return fn(m.component_id, m.command_index, user_data, std::forward<Rest>(rest)...);
  } else {
    return fn(m.component_id, user_data, std::forward<Rest>(rest)...);
  }
}

// Needs a vtable for which CanCopy holds. The result is the raw pointer from the user's callback
// with no deleter attached, so the caller has to put it under an owner.
template <typename Traits>
void* CopyUserHandle(const worker::c::Worker_ComponentVtable& vtable, const HandleMetadata& m,
                     void* user_handle) {
  return CallKind<Traits>(KindOps<Traits>::CopyFn(vtable), m, vtable.user_data, user_handle);
}

}  // namespace quendalith::detail

#endif  // QUENDALITH_PIPELINE_HANDLE_KIND_OPS_H_
