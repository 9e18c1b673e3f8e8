#include "pipeline/payload_codecs.h"

#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "foundations/isprintf.h"
#include "pipeline/wire_record.h"
#include "schema_object/pbio.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

using worker::c::Schema_CommandRequest;
using worker::c::Schema_CommandResponse;
using worker::c::Schema_ComponentData;
using worker::c::Schema_ComponentUpdate;

constexpr std::uint32_t kFieldsToClear = 1;
constexpr std::uint32_t kEntityState = 2;
constexpr std::uint32_t kEntityEvent = 3;

bool IsFieldNumber(std::uint64_t id) { return id >= 1 && id <= ::pbio::kMaxFieldId; }

Result<> CheckComponentId(std::uint32_t component_id) {
  if (IsFieldNumber(component_id)) return {};
  return MakeError(qsl::isprintf("component ID %u cannot be encoded as a field number",
                                 component_id));
}

Result<> CheckCommandField(std::uint32_t component_id, std::uint64_t field) {
  if (auto checked = CheckComponentId(component_id); !checked) return checked;
  if (IsFieldNumber(field)) return {};
  return MakeError(qsl::isprintf("command index of component ID %u cannot be encoded",
                                 component_id));
}

// The root's error text after a failed step, with a fallback.
qsl::string RootError(const Pbio_Object* object, const char* fallback) {
  const char* text = Pbio_GetError(object);
  return qsl::string(text != nullptr ? text : fallback);
}

// A step of an encoder's own root that failed: memory running out is thrown,
// as everywhere else, so that no caller mistakes it for a fault of the
// payload; any other fault is the payload's, with the root's text.
ErrorT<> EncoderFault(const Pbio_Object* object, const char* fallback) {
  if (Pbio_GetError(object) == ::pbio::kErrorOutOfMemory) throw std::bad_alloc();
  return MakeError(RootError(object, fallback));
}

// Writes an envelope built around a user's value: its `wrapper_levels` top
// levels do not count against the value's nesting, so what may be built
// (kMaxDepth levels below the value's root object) may be sent.
Result<PayloadBytes> SerializeWrapped(Pbio_Object* wrapper, int wrapper_levels) {
  const std::uint64_t length = ::pbio::WrappedObjectLength(wrapper, wrapper_levels);
  if (length == ::pbio::kDepthExceeded) {
    return MakeError(qsl::string("Pbio serialization failed: ") + ::pbio::kErrorTooDeep);
  }
  if (length >= ::pbio::kMaxObjectLength) {
    return MakeError("Pbio serialization failed: serialized length exceeds the 2GiB maximum");
  }
  PayloadBytes bytes(length);
  if (length != 0 && !::pbio::WriteWrappedObject(wrapper, wrapper_levels, bytes.data(), length)) {
    return MakeError("Pbio serialization failed: the object could not be written");
  }
  return bytes;
}

// A root of one call's own: a parsed payload (its bytes are referenced, so
// the span must outlive it, as it does) or the wrappers of an encoded one.
// Wrappers built here refer to the caller's object without adding to its
// root, so sending one object any number of times leaves its root as it was.
struct ScratchRoot {
  RootOwner root = MakeRootOwner();
  Pbio_Object* object() const { return Pbio_GetRootObject(root.get()); }
};

// field `outer` of a scratch object = (optionally) a new object whose field
// `middle` is `inner`.
Result<PayloadBytes> WrapAndSerialize(Pbio_Object* inner, std::uint32_t outer,
                                      std::uint32_t middle) {
  ScratchRoot scratch;
  if (scratch.root == nullptr) throw std::bad_alloc();
  Pbio_Object* const wrapper = scratch.object();
  Pbio_Object* holder = wrapper;
  int levels = 1;
  if (middle != 0) {
    holder = Pbio_AddNewObject(wrapper, outer);
    if (Pbio_GetError(wrapper) != nullptr) return EncoderFault(wrapper, "out of memory");
    outer = middle;
    levels = 2;
  }
  ::pbio::WrapObject(holder, outer, inner);
  if (Pbio_GetError(wrapper) != nullptr || Pbio_GetObjectCount(holder, outer) == 0) {
    return EncoderFault(wrapper, "payload could not be wrapped");
  }
  return SerializeWrapped(wrapper, levels);
}

template <typename T>
using OwnedValue = std::unique_ptr<T, detail::SchemaDeleter<T, &DestroyRootValue<T>>>;

// Parses `length` bytes into `object`, whose arena has room for what
// MergeArenaBytesKeepingValues counted, and keeps a copy of the values the
// records refer to (not the whole bytes: tags, lengths and scalars are in
// the records). False on a parse fault (the root's error text says which)
// or when memory runs out; no record refers to the bytes afterwards.
bool ParseKeepingValues(Pbio_Object* object, const std::uint8_t* bytes, std::uint32_t length) {
  static constexpr std::uint8_t kNoBytes = 0;
  const bool merged = Pbio_MergeFromBuffer(object, length == 0 ? &kNoBytes : bytes, length) != 0;
  // Also after a fault: the fields before it stay readable.
  return ::pbio::KeepDelimitedValues(object) && merged;
}

// A value parsed from `length` bytes, held in one block sized to them: the
// handle, the root, what the parse puts in the arena and a copy of the
// values its records refer to. Null when memory runs out; on a parse
// fault, the value with its root's error text (`*parsed` false).
template <typename T>
OwnedValue<T> ParseIntoSizedValue(const std::uint8_t* bytes, std::uint32_t length, bool* parsed) {
  *parsed = false;
  const std::uint64_t parse_bytes =
      length == 0 ? 0 : ::pbio::MergeArenaBytesKeepingValues(bytes, length);
  OwnedValue<T> value(CreateSizedRootValue<T>(parse_bytes));
  if (value == nullptr) return value;
  *parsed = ParseKeepingValues(RootValueObject(value.get()), bytes, length);
  return value;
}

// An independent copy of `source` (an object of a scratch root, which
// holds the serialised bytes meanwhile) in a value sized to it. Where that
// cannot be done, a deep copy into a value of the default size says why.
template <typename T>
Result<OwnedValue<T>> CopyIntoNewValue(Pbio_Object* source) {
  // 2^31 and above: too large or too deep; the deep copy reports which.
  const std::uint32_t length = Pbio_GetWriteBufferLength(source);
  if (length < (1u << 31)) {
    std::uint8_t* bytes = length == 0 ? nullptr : Pbio_AllocateBuffer(source, length);
    if (length == 0 || (bytes != nullptr && Pbio_WriteToBuffer(source, bytes, length))) {
      bool parsed = false;
      OwnedValue<T> value = ParseIntoSizedValue<T>(bytes, length, &parsed);
      if (parsed) return value;
    }
  }
  OwnedValue<T> value(CreateRootValue<T>());
  if (value == nullptr) return MakeError("out of memory for the decoded payload");
  if (auto copied = DeepCopy(source, RootValueObject(value.get())); !copied) {
    return copied.forward_error();
  }
  return value;
}

// Parses the payload into the scratch root, then takes field `c` of it.
Result<Pbio_Object*> ParseAndTake(ScratchRoot& scratch, std::uint32_t component_id,
                                  PayloadSpan payload) {
  if (auto checked = CheckComponentId(component_id); !checked) return checked.forward_error();
  if (scratch.root == nullptr) return MakeError("out of memory for the payload");
  if (payload.size() >= (1u << 31)) return MakeError("payload of 2 GiB or more");
  Pbio_Object* message = scratch.object();
  const auto length = static_cast<std::uint32_t>(payload.size());
  static constexpr std::uint8_t kNoBytes = 0;
  const std::uint8_t* data = payload.empty() ? &kNoBytes : payload.data();
  if (!Pbio_MergeFromBuffer(message, data, length)) {
    return MakeError(RootError(message, "failed to parse payload"));
  }
  Pbio_Object* nested = Pbio_GetObject(message, component_id);
  if (nested == nullptr || Pbio_GetError(message) != nullptr) {
    return MakeError(RootError(message, "failed to parse payload"));
  }
  return nested;
}

template <typename Owned>
Result<DecodedCommand<Owned>> CommandFromShunt(std::uint32_t component_id, PayloadSpan payload,
                                               bool request) {
  using T = typename Owned::element_type;
  ScratchRoot scratch;
  auto taken = ParseAndTake(scratch, component_id, payload);
  if (!taken) return taken.forward_error();
  Pbio_Object* command = *taken;
  const char* kind = request ? "request" : "response";
  if (Pbio_GetUniqueFieldIdCount(command) != 1) {
    return MakeError(qsl::isprintf("command %s does not contain a command for component %u", kind,
                                   component_id));
  }
  std::uint32_t field = 0;
  Pbio_GetUniqueFieldIds(command, &field);
  // Requests sit in odd fields, responses in even ones: the other parity
  // would decode as a different command index.
  if ((field % 2 == 1) != request) {
    return MakeError(qsl::isprintf("command %s for component %u is in field %u, which holds a %s",
                                   kind, component_id, field, request ? "response" : "request"));
  }
  Pbio_Object* body = Pbio_GetObject(command, field);
  if (body == nullptr || Pbio_GetError(command) != nullptr) {
    return MakeError(RootError(command, "failed to parse payload"));
  }
  auto copy = CopyIntoNewValue<T>(body);
  if (!copy) return copy.forward_error();
  DecodedCommand<Owned> decoded;
  decoded.payload = Owned(copy->release());
  decoded.command_index = request ? (field + 1) / 2 : field / 2;
  return decoded;
}

// Takes the one component object of an entity state or event, which must be
// component `c`'s; null when the object is empty.
Result<Pbio_Object*> TakeComponentObject(Pbio_Object* holder, std::uint32_t component_id,
                                         const char* what) {
  const std::uint32_t count = Pbio_GetUniqueFieldIdCount(holder);
  if (count == 0) return static_cast<Pbio_Object*>(nullptr);
  std::uint32_t first = 0;
  if (count == 1) Pbio_GetUniqueFieldIds(holder, &first);
  if (count != 1 || first != component_id) {
    return MakeError(qsl::isprintf("component update for component %u carries %s of another "
                                   "component",
                                   component_id, what));
  }
  Pbio_Object* object = Pbio_GetObject(holder, component_id);
  if (object == nullptr) return MakeError(RootError(holder, "failed to parse payload"));
  return object;
}

// A component's own field encoding parsed straight into the new value's
// root, which keeps a copy of its values: one root and one parse, where going through a scratch root would parse, write and parse.
// The root's first slab is sized to the payload: a received component held
// in an op list costs about its own bytes, not a fixed 1 KiB.
Result<OwnedComponentData> ParseComponentFields(std::uint32_t component_id, PayloadSpan payload) {
  if (auto checked = CheckComponentId(component_id); !checked) return checked.forward_error();
  if (payload.size() >= (1u << 31)) return MakeError("payload of 2 GiB or more");
  bool parsed = false;
  OwnedValue<Schema_ComponentData> data = ParseIntoSizedValue<Schema_ComponentData>(
      payload.data(), static_cast<std::uint32_t>(payload.size()), &parsed);
  if (data == nullptr) return MakeError("out of memory for the decoded payload");
  if (!parsed) return MakeError(RootError(RootValueObject(data.get()), "failed to parse payload"));
  return OwnedComponentData(data.release());
}

// The values and events of an update payload of the shape the runtime
// sends: entity state and entity event each at most once, each holding
// exactly one length-delimited field c, and nothing else (no cleared ids).
struct PlainUpdateParts {
  std::optional<PayloadSpan> values;
  std::optional<PayloadSpan> events;
};

// Fills `parts` (empty on entry) in place: a copy out of a returned
// optional would read the parts back wider than they were just written,
// which stalls the read until the writes have landed.
bool FindPlainUpdateParts(std::uint32_t component_id, PayloadSpan payload,
                          PlainUpdateParts& parts) {
  using message_pipeline::ReadWireRecord;
  using message_pipeline::WireRecord;
  const std::uint8_t* cursor = payload.data();
  const std::uint8_t* const end = cursor + payload.size();
  while (cursor != end) {
    WireRecord outer;
    if (!ReadWireRecord(cursor, end, outer) || outer.type != WireRecord::kLengthDelimited) {
      return false;
    }
    std::optional<PayloadSpan>* part = outer.field == kEntityState   ? &parts.values
                                       : outer.field == kEntityEvent ? &parts.events
                                                                     : nullptr;
    if (part == nullptr || part->has_value()) return false;
    const std::uint8_t* inner = outer.bytes.data();
    const std::uint8_t* const inner_end = inner + outer.bytes.size();
    WireRecord record;
    if (!ReadWireRecord(inner, inner_end, record) || inner != inner_end ||
        record.field != component_id || record.type != WireRecord::kLengthDelimited) {
      return false;
    }
    *part = PayloadSpan(record.bytes.data(), record.bytes.size());
  }
  return true;
}

// A plain update decoded into one root sized to it: each part parsed
// straight into its object, which keeps a copy of its values. The objects
// sit at the depth the general decoder gives them (the payload's message,
// then the entity state or event, then the component), so nesting limits
// apply to the user's data as they would there. Null wherever the general
// decoder must take over (a part that does not parse, no memory): it then
// produces the result and the error text, as for any other payload.
OwnedComponentUpdate DecodePlainUpdate(const PlainUpdateParts& parts) {
  constexpr std::uint32_t kComponentDepth = 2;
  // Each part is parsed into the handle's own empty object for it, which
  // the sized update already holds: no object of its own, so a typical
  // update fits a smaller block.
  // A part's values go behind its records unaligned: rounded up to 8, the
  // next part's records start aligned.
  const auto arena_bytes = [](const std::optional<PayloadSpan>& part) -> std::uint64_t {
    if (!part) return 0;
    const auto length = static_cast<std::uint32_t>(part->size());
    if (length == 0) return 0;
    return (::pbio::MergeArenaBytesKeepingValues(part->data(), length) + 7) & ~std::uint64_t{7};
  };
  OwnedComponentUpdate update(
      CreateSizedComponentUpdate(arena_bytes(parts.values) + arena_bytes(parts.events)));
  // An object the handle could not get is the shared empty object, and the
  // root's error is set: nothing is parsed into it.
  if (update == nullptr || Pbio_GetError(Pbio_GetRootObject(update->root.get())) != nullptr) {
    return nullptr;
  }
  for (auto [part, object] : {std::pair{&parts.values, update->fields},
                              std::pair{&parts.events, update->events}}) {
    if (!part->has_value()) continue;
    // Fresh and empty, like a new object at that depth.
    object->depth = kComponentDepth;
    if (!ParseKeepingValues(object, (*part)->data(), static_cast<std::uint32_t>((*part)->size()))) {
      return nullptr;
    }
  }
  if (Pbio_GetError(Pbio_GetRootObject(update->root.get())) != nullptr) return nullptr;
  return update;
}

}  // namespace

Result<PayloadBytes> ComponentDataToShunt(std::uint32_t component_id,
                                          Schema_ComponentData& data) {
  if (auto checked = CheckComponentId(component_id); !checked) return checked.forward_error();
  return WrapAndSerialize(RootValueObject(&data), component_id, 0);
}

Result<PayloadBytes> ComponentUpdateToShunt(std::uint32_t component_id,
                                            Schema_ComponentUpdate& update) {
  if (auto checked = CheckComponentId(component_id); !checked) return checked.forward_error();
  if (!update.valid()) return MakeError("component update has no root");
  ScratchRoot scratch;
  if (scratch.root == nullptr) throw std::bad_alloc();
  Pbio_Object* const message = scratch.object();
  // The cleared list keeps repeats; each id goes on the wire once. Short
  // lists are searched in place, long ones through a set.
  constexpr std::uint32_t kSearchInPlace = 32;
  const std::uint32_t cleared = ClearedFieldCount(&update);
  qsl::unordered_set<std::uint32_t> seen;
  for (std::uint32_t i = 0; i < cleared; ++i) {
    const std::uint32_t id = IndexClearedField(&update, i);
    bool repeat = false;
    if (cleared <= kSearchInPlace) {
      for (std::uint32_t j = 0; j < i && !repeat; ++j) repeat = IndexClearedField(&update, j) == id;
    } else {
      repeat = !seen.insert(id).second;
    }
    if (!repeat) Pbio_AddUint32(message, kFieldsToClear, id);
  }
  for (auto [field, source] : {std::pair{kEntityState, update.fields},
                               std::pair{kEntityEvent, update.events}}) {
    if (Pbio_GetUniqueFieldIdCount(source) == 0) continue;
    Pbio_Object* holder = Pbio_AddNewObject(message, field);
    ::pbio::WrapObject(holder, component_id, source);
    if (Pbio_GetError(message) != nullptr) {
      return EncoderFault(message, "update could not be wrapped");
    }
  }
  if (Pbio_GetError(message) != nullptr) return EncoderFault(message, "out of memory");
  return SerializeWrapped(message, 2);
}

Result<PayloadBytes> CommandRequestToShunt(std::uint32_t component_id,
                                           std::uint32_t command_index,
                                           Schema_CommandRequest& request) {
  const std::uint64_t field = 2 * static_cast<std::uint64_t>(command_index) - 1;
  if (auto checked = CheckCommandField(component_id, command_index == 0 ? 0 : field); !checked) {
    return checked.forward_error();
  }
  return WrapAndSerialize(RootValueObject(&request), component_id,
                          static_cast<std::uint32_t>(field));
}

Result<PayloadBytes> CommandResponseToShunt(std::uint32_t component_id,
                                            std::uint32_t command_index,
                                            Schema_CommandResponse& response) {
  const std::uint64_t field = 2 * static_cast<std::uint64_t>(command_index);
  if (auto checked = CheckCommandField(component_id, field); !checked) {
    return checked.forward_error();
  }
  return WrapAndSerialize(RootValueObject(&response), component_id,
                          static_cast<std::uint32_t>(field));
}

Result<OwnedComponentData> ComponentDataFromShunt(std::uint32_t component_id,
                                                  PayloadSpan payload, bool wrapped) {
  if (wrapped) return ParseComponentFields(component_id, payload);
  ScratchRoot scratch;
  auto taken = ParseAndTake(scratch, component_id, payload);
  if (!taken) return taken.forward_error();
  auto copy = CopyIntoNewValue<Schema_ComponentData>(*taken);
  if (!copy) return copy.forward_error();
  return OwnedComponentData(copy->release());
}

Result<OwnedComponentUpdate> ComponentUpdateFromShunt(std::uint32_t component_id,
                                                      PayloadSpan payload) {
  if (auto checked = CheckComponentId(component_id); !checked) return checked.forward_error();
  if (payload.size() >= (1u << 31)) return MakeError("payload of 2 GiB or more");
  if (PlainUpdateParts parts; FindPlainUpdateParts(component_id, payload, parts)) {
    if (OwnedComponentUpdate plain = DecodePlainUpdate(parts)) return plain;
  }
  return ComponentUpdateFromShuntInFull(component_id, payload);
}

Result<OwnedComponentUpdate> ComponentUpdateFromShuntInFull(std::uint32_t component_id,
                                                            PayloadSpan payload) {
  if (auto checked = CheckComponentId(component_id); !checked) return checked.forward_error();
  if (payload.size() >= (1u << 31)) return MakeError("payload of 2 GiB or more");
  OwnedComponentUpdate update(CreateComponentUpdate());
  if (update == nullptr || !update->valid()) {
    return MakeError("out of memory for the decoded update");
  }
  // The update's root keeps the bytes: its objects refer to them.
  pbio::lib::PbioProtoBase fields(update->fields);
  const auto copy = fields.Copy(pbio::lib::ByteSpan(payload));
  if (copy.size() != payload.size()) return MakeError(RootError(update->fields, "out of memory"));
  Pbio_Object* message = Pbio_AllocateObject(update->fields);
  if (message == nullptr) return MakeError(RootError(update->fields, "out of memory"));
  static constexpr std::uint8_t kNoBytes = 0;
  if (!Pbio_MergeFromBuffer(message, copy.empty() ? &kNoBytes : copy.data(),
                            static_cast<std::uint32_t>(copy.size()))) {
    return MakeError(RootError(message, "failed to parse component update"));
  }
  const std::uint32_t cleared = Pbio_GetUint32Count(message, kFieldsToClear);
  for (std::uint32_t i = 0; i < cleared; ++i) {
    AddClearedField(update.get(), Pbio_IndexUint32(message, kFieldsToClear, i));
  }
  for (auto [field, target, what] :
       {std::tuple{kEntityState, &update->fields, "values"},
        std::tuple{kEntityEvent, &update->events, "events"}}) {
    if (Pbio_GetObjectCount(message, field) == 0) continue;
    Pbio_Object* holder = Pbio_GetObject(message, field);
    if (holder == nullptr || Pbio_GetError(message) != nullptr) {
      return MakeError(RootError(message, "failed to parse component update"));
    }
    auto object = TakeComponentObject(holder, component_id, what);
    if (!object) return object.forward_error();
    if (*object != nullptr) *target = *object;
  }
  if (const char* error = Pbio_GetError(message); error != nullptr) {
    return MakeError(error);
  }
  return update;
}

Result<DecodedCommand<OwnedCommandRequest>> CommandRequestFromShunt(std::uint32_t component_id,
                                                                    PayloadSpan payload) {
  return CommandFromShunt<OwnedCommandRequest>(component_id, payload, true);
}

Result<DecodedCommand<OwnedCommandResponse>> CommandResponseFromShunt(
    std::uint32_t component_id, PayloadSpan payload) {
  return CommandFromShunt<OwnedCommandResponse>(component_id, payload, false);
}

}  // namespace quendalith

namespace quendalith::shunt {

qsl::vector<std::uint32_t> GetComponentIds(const pbio::lib::PbioProtoBase& entity_state) {
  qsl::vector<std::uint32_t> ids = entity_state.GetUniqueFieldIds();
  std::erase_if(ids, [](std::uint32_t id) { return id < kFirstUserComponentId; });
  return ids;
}

}  // namespace quendalith::shunt
