/*
 * Turns schema objects, component data, updates and command payloads into JSON text and back, and
 * keeps one error and one warning text per thread. Each Dump or Load entry point first clears that
 * thread state, then checks its arguments and looks up the type, component or command in the
 * bundle. It then hands the conversion helpers two callables: a fast route that works on the text
 * directly, and a fuller route through a JSON tree that can explain what went wrong. LoadObject is
 * the exception and uses the tree alone. Failures come back as null or false, and the reason must
 * be read on the same thread before its next Dump or Load.
 */
#include "json_snapshot/schema_json.h"

#include <new>
#include <optional>
#include <string>

#include <pthread.h>

#include "foundations/error_text.h"
#include "foundations/qsl_memory.h"
#include "json_snapshot/json_reader.h"
#include "json_snapshot/json_text_writer.h"
#include "json_snapshot/json_writer.h"
#include "schema/bundle_handle.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_object.h"
#include "schema_object/value_types.h"

namespace quendalith::schema::json_api {
namespace {

// The last warning and error of this thread's latest Dump or Load call.
// An error that cannot be copied (memory ran out) reads as kOutOfMemory.
struct JsonState {
  // Filled only by the tree route of a Dump; after a Load it stays cleared.
  ErrorText warning;
  // Replaced as a whole by each failure, so the last one recorded within a call is what the caller
  // reads.
  ErrorText error;
};

// Static storage, so this text can be handed out by pointer when nothing can be allocated.
constexpr const char kOutOfMemoryText[] = "Out of memory.";

// Made on the thread's first call and freed when it ends, by a
// thread-specific key's destructor: a thread_local object with a destructor
// would have glibc register it on first touch, and glibc ends the process
// when that registration finds no memory.
constinit thread_local JsonState* state = nullptr;
// Set when the thread's state could not be made: its error is then
// kOutOfMemory.
constinit thread_local bool state_lost = false;

// Clears the thread's pointer before the memory goes, so a Dump or Load made later in thread exit,
// say from another key's destructor, builds a new state instead of touching the freed one.
void FreeState(void* made) {
  state = nullptr;
  qsl::unique_ptr<JsonState> owned(static_cast<JsonState*>(made));
}

// Null when memory (or a key's slot) ran out.
JsonState* State() {
  // The usual path: once made, the state is found through the thread_local pointer and pthread is
  // not asked again.
  if (state != nullptr) return state;
  // One key serves all threads and is created once, under the language's guard for local statics.
  // If creation fails, the empty optional stays for the life of the process, and no thread can get
  // a state.
  static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
    pthread_key_t made{};
    if (pthread_key_create(&made, &FreeState) != 0) return std::nullopt;
    return made;
  }();
  if (!key) return nullptr;
  auto made = qsl::make_unique<JsonState>();
  // The key must hold the pointer before ownership is released below, because only the key's
  // destructor frees the state at thread exit. When registering fails, `made` still owns the
  // memory and releases it on return.
  if (made == nullptr || pthread_setspecific(*key, made.get()) != 0) return nullptr;
  state = made.release();
  return state;
}

// Must run first in every Dump and Load, so that texts from an earlier call are not taken for this
// one's. It also makes the thread's state early; if that fails, a later SetJsonError tries again.
void ResetJsonState() {
  state_lost = false;
  if (JsonState* s = State()) {
    s->warning.Reset();
    s->error.Reset();
  }
}

// An empty text clears.
void Set(ErrorText& slot, std::string_view text) { slot.Set(text, kOutOfMemoryText); }

// With no state the warning is dropped without a trace; unlike an error, it does not set
// `state_lost`.
void SetJsonWarning(std::string_view text) {
  if (JsonState* s = State()) Set(s->warning, text);
}

// Without a state the text itself is lost, and LastError answers with the out-of-memory text
// instead. An empty text means "no error", so it must not raise that flag.
void SetJsonError(std::string_view text) {
  if (JsonState* s = State()) {
    Set(s->error, text);
  } else if (!text.empty()) {
    state_lost = true;
  }
}

// Records the error and gives the failing result of the caller.
std::nullptr_t Failed(std::string_view text) {
  SetJsonError(text);
  return nullptr;
}

// Folds a null handle and a handle that holds no bundle into one null result, so callers need a
// single check.
const Bundle* ValidBundle(const Schema_Bundle* bundle) {
  return bundle == nullptr ? nullptr : bundle->bundle();
}

constexpr std::string_view kInvalidBundle = "Schema bundle is invalid.";
constexpr std::string_view kEmptyTypeName = "Qualified type name is empty.";
constexpr std::string_view kEmptyJson = "JSON string is empty.";
constexpr std::string_view kIndexZero = "Command index 0 is not valid. Indices start from 1.";

// Null and "" are refused alike. Callers run this before building a std::string or string_view
// from the pointer, which would be undefined for null.
bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

std::string ComponentNotFound(std::uint32_t id) {
  return "Component ID " + std::to_string(id) + " not found in schema bundle.";
}
std::string TypeNotFound(const char* name) {
  return "Type '" + std::string(name) + "' not found in schema bundle.";
}

// The command at index (from 1), or null after recording the error.
const ComponentDefinition::CommandDefinition* FindCommand(const ComponentDefinition& component,
                                                          std::uint32_t index) {
  // The index must not be 0 here: it would pass this test, and the subtraction below would wrap to
  // a huge position. LookUpCommand rules it out first. With three commands, index 3 gives
  // commands[2] and index 4 is refused.
  if (index > component.commands.size()) {
    SetJsonError("Command index " + std::to_string(index) + " does not exist in component " +
                 std::string(component.Str()) + ".");
    return nullptr;
  }
  return &component.commands[index - 1];
}

constexpr std::string_view kOutOfMemory = kOutOfMemoryText;

// Writes the text straight with `fast`; when it declines, converts with
// `write` into a tree and prints that compactly into a new handle.
template <typename Fast, typename Write>
Schema_Json* DumpOrThrow(const Bundle& bundle, Fast fast, Write write) {
  {
    // This handle lives only in the inner block. If `fast` declines, whatever it had already
    // written is thrown away with it, and the tree route starts from an empty text.
    auto handle = qsl::make_unique<Schema_Json>();
    if (handle == nullptr) return Failed(kOutOfMemory);
    JsonTextWriter writer(bundle, -1, handle->text);
    // Success here returns with no warning recorded, so the fast route has to decline whenever
    // there is something to report.
    if (fast(writer)) return handle.release();
  }
  ErrorList warnings;
  ErrorList errors;
  JsonWriteContext context{&bundle, &warnings, &errors};
  Json value;
  const bool ok = write(context, value);
  // Stored before the result is looked at, so warnings reach the caller even when the write
  // failed.
  SetJsonWarning(warnings.Str());
  if (!ok) return Failed(errors.Str());
  auto handle = qsl::make_unique<Schema_Json>();
  if (handle == nullptr) return Failed(kOutOfMemory);
  try {
    // An indent of -1 gives the compact form, and `false` leaves non-ASCII characters unescaped.
    // The strict handler throws on invalid UTF-8 rather than replacing or skipping bytes; the
    // catch below turns that into a failed call.
    handle->text = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return Failed(std::string("Error whilst writing JSON: ") + e.what());
  }
  return handle.release();
}

// A failed allocation fails the call: it must not end the host.
template <typename Fast, typename Write>
Schema_Json* Dump(const Bundle& bundle, Fast fast, Write write) {
  // Recording the failure is possible even now, because the error slot falls back to the static
  // text when it cannot copy.
  try {
    return DumpOrThrow(bundle, fast, write);
  } catch (const std::bad_alloc&) {
    return Failed(kOutOfMemory);
  }
}

// The text must be non-null. The whole of it has to be one JSON value: anything but whitespace
// after it is a parse error. Only the library's own exceptions are caught; std::bad_alloc passes
// on to the callers' handlers.
std::optional<Json> Parse(const char* text) {
  try {
    return Json::parse(std::string_view(text));
  } catch (const Json::exception& e) {
    SetJsonError(std::string("Error whilst parsing JSON: ") + e.what());
    return std::nullopt;
  }
}

// Parses and reads with `read`; false after recording the error.
template <typename Read>
bool LoadOrThrow(const Bundle& bundle, const char* text, Read read) {
  std::optional<Json> value = Parse(text);
  if (!value) return false;
  ErrorList errors;
  JsonReadContext context{&bundle, &errors};
  // On success the collected list is not looked at; it becomes the thread's error only when `read`
  // returns false.
  if (read(context, *value)) return true;
  SetJsonError(errors.Str());
  return false;
}

template <typename Read>
bool Load(const Bundle& bundle, const char* text, Read read) {
  try {
    return LoadOrThrow(bundle, text, read);
  } catch (const std::bad_alloc&) {
    // Failed yields a nullptr_t, which does not convert implicitly to bool, hence the comma and
    // the explicit false. The same form serves the other functions that do not return a pointer.
    return Failed(kOutOfMemory), false;
  }
}

// A write into a value that could not be stored (memory ran out) leaves
// its root's error and the value holding less than the text: the load
// fails with this text rather than hand out a value with a field, a map
// key or bytes quietly missing.
std::string_view LostWriteText(const char* root_error) {
  // Call only with a non-null root error. An out-of-memory root error is reported in this API's
  // own wording, and any other root error is passed on as it stands.
  return root_error == ::pbio::kErrorOutOfMemory ? kOutOfMemory : std::string_view(root_error);
}

// These overloads let the load template below ask any of the four value kinds for its root error
// by type alone.
const char* RootError(const Schema_ComponentData* v) { return Schema_ComponentDataGetError(v); }
const char* RootError(const Schema_ComponentUpdate* v) { return Schema_ComponentUpdateGetError(v); }
const char* RootError(const Schema_CommandRequest* v) { return Schema_CommandRequestGetError(v); }
const char* RootError(const Schema_CommandResponse* v) {
  return Schema_CommandResponseGetError(v);
}

// Left undefined on purpose of type checking: a value kind without a specialisation fails to
// compile instead of being freed the wrong way.
template <typename Value>
struct Destroyer;
template <>
struct Destroyer<Schema_ComponentData> {
  void operator()(Schema_ComponentData* v) const { Schema_DestroyComponentData(v); }
};
template <>
struct Destroyer<Schema_ComponentUpdate> {
  void operator()(Schema_ComponentUpdate* v) const { Schema_DestroyComponentUpdate(v); }
};
template <>
struct Destroyer<Schema_CommandRequest> {
  void operator()(Schema_CommandRequest* v) const { Schema_DestroyCommandRequest(v); }
};
template <>
struct Destroyer<Schema_CommandResponse> {
  void operator()(Schema_CommandResponse* v) const { Schema_DestroyCommandResponse(v); }
};

// Loads into a new value made by `create`; the value is destroyed on failure.
// The text is read from a tape with `fast` first; whatever the tape declines
// or fails to convert is parsed and read again through the JSON library,
// which reports.
template <typename Value, typename Fast, typename Read>
Value* LoadNewOrThrow(const Bundle& bundle, const char* text, Value* (*create)(), Fast fast,
                      Read read) {
  {
    JsonTape tape;
    std::size_t consumed = 0;
    // A tape that cannot be parsed is not an error yet: control falls to the library parse below,
    // which produces the message.
    if (tape.Parse(text, true, consumed) == JsonTape::Status::kParsed) {
      std::unique_ptr<Value, Destroyer<Value>> made(create());
      if (made == nullptr) return Failed(kOutOfMemory);
      ErrorList errors;
      JsonReadContext context{&bundle, &errors};
      // This local hides the `read` parameter inside the block only; the second pass below calls
      // the parameter.
      const bool read = fast(context, tape, made.get());
      // Tested before the result, since a conversion may report success although a write was lost.
      // A lost write ends the load at once, without a second attempt.
      if (const char* lost = RootError(made.get())) return Failed(LostWriteText(lost));
      // When the tape conversion fails, its value and its error list are dropped here. The second
      // pass then starts with a new value, so no half-read fields carry over.
      if (read) return made.release();
    }
  }
  std::optional<Json> value = Parse(text);
  if (!value) return nullptr;
  std::unique_ptr<Value, Destroyer<Value>> made(create());
  if (made == nullptr) return Failed(kOutOfMemory);
  ErrorList errors;
  JsonReadContext context{&bundle, &errors};
  const bool read_all = read(context, *value, made.get());
  // Same order as in the tape pass: a lost write takes precedence over the reader's own errors and
  // over its success.
  if (const char* lost = RootError(made.get())) return Failed(LostWriteText(lost));
  if (!read_all) return Failed(errors.Str());
  return made.release();
}

// Anything made so far is held by a unique_ptr inside LoadNewOrThrow, so unwinding from a failed
// allocation destroys it before the handler runs.
template <typename Value, typename Fast, typename Read>
Value* LoadNew(const Bundle& bundle, const char* text, Value* (*create)(), Fast fast, Read read) {
  try {
    return LoadNewOrThrow(bundle, text, create, fast, read);
  } catch (const std::bad_alloc&) {
    return Failed(kOutOfMemory);
  }
}

// The checks shared by the two command Dumps and Loads after the bundle.
struct CommandLookup {
  // Both pointers are borrowed from the bundle and must not be used after it is gone.
  const ComponentDefinition* component = nullptr;
  const ComponentDefinition::CommandDefinition* command = nullptr;
};

// `index_zero_first` settles which fault is named when two apply. For unknown component 7 with
// index 0, true reports the invalid index, and false reports that component ID 7 was not found.
// Either way index 0 is refused before FindCommand, which relies on that. An empty result means
// the error is already recorded.
std::optional<CommandLookup> LookUpCommand(const Bundle& bundle, std::uint32_t component_id,
                                           std::uint32_t index, bool index_zero_first) {
  if (index_zero_first && index == 0) return Failed(kIndexZero), std::nullopt;
  auto component = bundle.FindComponentById(component_id);
  if (!component) return Failed(ComponentNotFound(component_id)), std::nullopt;
  if (index == 0) return Failed(kIndexZero), std::nullopt;
  const ComponentDefinition::CommandDefinition* command = FindCommand(component->get(), index);
  if (command == nullptr) return std::nullopt;
  return CommandLookup{&component->get(), command};
}

// The starting path of each tree conversion, from which the paths in reported faults are built.
const SchemaPathNode kRoot;

}  // namespace

Schema_Json* DumpObject(const Schema_Bundle* handle, const char* type_name,
                        Schema_Object* object) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle);
  if (Empty(type_name)) return Failed(kEmptyTypeName);
  if (object == nullptr) return Failed("Object is NULL.");
  auto type = bundle->FindTypeByQualifiedName(type_name);
  if (!type) return Failed(TypeNotFound(type_name));
  // Both callables capture locals by reference, which holds because Dump runs them before it
  // returns. The second runs only if the first declines.
  return Dump(
      *bundle, [&](JsonTextWriter& writer) { return writer.WriteObject(type->get(), object); },
      [&](JsonWriteContext& context, Json& out) {
    return WriteObjectToJson(context, kRoot, type->get(), object, out);
  });
}

Schema_Json* DumpComponentData(const Schema_Bundle* handle, std::uint32_t component_id,
                               Schema_ComponentData* data) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle);
  if (data == nullptr) return Failed("Component data is NULL.");
  auto component = bundle->FindComponentById(component_id);
  if (!component) return Failed(ComponentNotFound(component_id));
  return Dump(
      *bundle,
      [&](JsonTextWriter& writer) {
        return writer.WriteComponentData(component->get(), Schema_GetComponentDataFields(data));
      },
      [&](JsonWriteContext& context, Json& out) {
    return WriteComponentDataToJson(context, kRoot, component->get(),
                                    Schema_GetComponentDataFields(data), out);
  });
}

Schema_Json* DumpComponentUpdate(const Schema_Bundle* handle, std::uint32_t component_id,
                                 Schema_ComponentUpdate* update) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle);
  if (update == nullptr) return Failed("Component update is NULL.");
  auto component = bundle->FindComponentById(component_id);
  if (!component) return Failed(ComponentNotFound(component_id));
  // The fast callable always declines, so an update goes through the tree every time.
  return Dump(*bundle, [](JsonTextWriter&) { return false; }, [&](JsonWriteContext& context, Json& out) {
    return WriteComponentUpdateToJson(context, kRoot, component->get(), update, out);
  });
}

Schema_Json* DumpCommandRequest(const Schema_Bundle* handle, std::uint32_t component_id,
                                std::uint32_t index, Schema_CommandRequest* request) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle);
  if (request == nullptr) return Failed("Command request is NULL.");
  // With false, an unknown component is reported ahead of a zero index; DumpCommandResponse and
  // the command Loads pass true and report the index first.
  auto found = LookUpCommand(*bundle, component_id, index, false);
  if (!found) return nullptr;
  const TypeDefinition* type = found->command->request_type.type_definition;
  // There is no name to give at this point, so the message reads "Type '' not found in schema
  // bundle."
  if (type == nullptr) return Failed(TypeNotFound(""));
  return Dump(
      *bundle,
      [&](JsonTextWriter& writer) {
        return writer.WriteObject(*type, Schema_GetCommandRequestObject(request));
      },
      [&](JsonWriteContext& context, Json& out) {
    return WriteObjectToJson(context, kRoot, *type, Schema_GetCommandRequestObject(request), out);
  });
}

Schema_Json* DumpCommandResponse(const Schema_Bundle* handle, std::uint32_t component_id,
                                 std::uint32_t index, Schema_CommandResponse* response) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle);
  if (response == nullptr) return Failed("Command response is NULL.");
  auto found = LookUpCommand(*bundle, component_id, index, true);
  if (!found) return nullptr;
  const TypeDefinition* type = found->command->response_type.type_definition;
  if (type == nullptr) return Failed(TypeNotFound(""));
  return Dump(
      *bundle,
      [&](JsonTextWriter& writer) {
        return writer.WriteObject(*type, Schema_GetCommandResponseObject(response));
      },
      [&](JsonWriteContext& context, Json& out) {
    return WriteObjectToJson(context, kRoot, *type, Schema_GetCommandResponseObject(response),
                             out);
  });
}

bool LoadObject(const Schema_Bundle* handle, const char* type_name, const char* json,
                Schema_Object* object) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle), false;
  if (Empty(type_name)) return Failed(kEmptyTypeName), false;
  if (Empty(json)) return Failed(kEmptyJson), false;
  if (object == nullptr) return Failed("Object is NULL."), false;
  auto type = bundle->FindTypeByQualifiedName(type_name);
  if (!type) return Failed(TypeNotFound(type_name)), false;
  // The object's earlier error is put back unless this load leaves one.
  const char* earlier = Pbio_GetError(object);
  ::pbio::SetError(object->root, nullptr);
  // Reads straight into the caller's object, with no temporary value in between. Nothing here
  // takes back fields written before a failure.
  const bool read = Load(*bundle, json, [&](JsonReadContext& context, const Json& value) {
    return ReadObjectFromJson(context, kRoot, type->get(), value, object);
  });
  // The object's error was cleared before the load, so one found now comes from this load. It
  // overrides the reader's result, replaces any message the reader recorded, and stays on the
  // object; the earlier error is then not put back.
  if (const char* lost = Pbio_GetError(object)) return Failed(LostWriteText(lost)), false;
  ::pbio::SetError(object->root, earlier);
  return read;
}

Schema_ComponentData* LoadComponentData(const Schema_Bundle* handle, std::uint32_t component_id,
                                        const char* json) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle);
  if (Empty(json)) return Failed(kEmptyJson);
  auto component = bundle->FindComponentById(component_id);
  if (!component) return Failed(ComponentNotFound(component_id));
  // The tape reader gets no path, while the tree reader starts from kRoot: only the tree pass has
  // its errors reported.
  return LoadNew(*bundle, json, &Schema_CreateComponentData,
                 [&](JsonReadContext& context, const JsonTape& tape, Schema_ComponentData* data) {
                   return ReadComponentDataFromTape(context, component->get(), tape,
                                                    Schema_GetComponentDataFields(data));
                 },
                 [&](JsonReadContext& context, const Json& value, Schema_ComponentData* data) {
                   return ReadComponentDataFromJson(context, kRoot, component->get(), value,
                                                    Schema_GetComponentDataFields(data));
                 });
}

Schema_ComponentUpdate* LoadComponentUpdate(const Schema_Bundle* handle,
                                            std::uint32_t component_id, const char* json) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle);
  if (Empty(json)) return Failed(kEmptyJson);
  auto component = bundle->FindComponentById(component_id);
  if (!component) return Failed(ComponentNotFound(component_id));
  return LoadNew(*bundle, json, &Schema_CreateComponentUpdate,
                 [&](JsonReadContext& context, const JsonTape& tape, Schema_ComponentUpdate* update) {
                   return ReadComponentUpdateFromTape(context, component->get(), tape, update);
                 },
                 [&](JsonReadContext& context, const Json& value, Schema_ComponentUpdate* update) {
                   return ReadComponentUpdateFromJson(context, kRoot, component->get(), value,
                                                      update);
                 });
}

// Loads a command request or response: `side` picks the command's request
// or response type, `create` and `object` the payload kind.
template <typename Payload, typename Side>
Payload* LoadCommandPayload(const Schema_Bundle* handle, std::uint32_t component_id,
                            std::uint32_t index, const char* json, Side side,
                            Payload* (*create)(), Schema_Object* (*object)(Payload*)) {
  ResetJsonState();
  const Bundle* bundle = ValidBundle(handle);
  if (bundle == nullptr) return Failed(kInvalidBundle);
  if (Empty(json)) return Failed(kEmptyJson);
  auto found = LookUpCommand(*bundle, component_id, index, true);
  if (!found) return nullptr;
  // `side` is a pointer to a member of CommandDefinition, so one body serves both directions
  // without a flag. Payload is deduced from `create` and `object`, which must therefore agree on
  // the kind.
  const TypeDefinition* type = (found->command->*side).type_definition;
  if (type == nullptr) return Failed(TypeNotFound(""));
  return LoadNew(*bundle, json, create,
                 [&](JsonReadContext& context, const JsonTape& tape, Payload* v) {
                   return ReadObjectFromTape(context, *type, tape, object(v));
                 },
                 [&](JsonReadContext& context, const Json& value, Payload* v) {
                   return ReadObjectFromJson(context, kRoot, *type, value, object(v));
                 });
}

Schema_CommandRequest* LoadCommandRequest(const Schema_Bundle* handle, std::uint32_t component_id,
                                          std::uint32_t index, const char* json) {
  return LoadCommandPayload(handle, component_id, index, json,
                            &ComponentDefinition::CommandDefinition::request_type,
                            &Schema_CreateCommandRequest, &Schema_GetCommandRequestObject);
}

Schema_CommandResponse* LoadCommandResponse(const Schema_Bundle* handle,
                                            std::uint32_t component_id, std::uint32_t index,
                                            const char* json) {
  return LoadCommandPayload(handle, component_id, index, json,
                            &ComponentDefinition::CommandDefinition::response_type,
                            &Schema_CreateCommandResponse, &Schema_GetCommandResponseObject);
}

// Takes ownership and frees at the end of the statement's scope, the counterpart of the release()
// that ends a successful Dump.
void Destroy(Schema_Json* json) { qsl::unique_ptr<Schema_Json> owned(json); }

// Only looks at an existing state and never makes one. The text belongs to the thread's state, so
// copy it before this thread's next Dump or Load, or its exit.
const char* LastWarning() { return state != nullptr ? state->warning.get() : nullptr; }

const char* LastError() {
  // An existing state wins over `state_lost`, since the flag may have been set earlier in the
  // call, before a retry managed to make the state.
  if (state != nullptr) return state->error.get();
  return state_lost ? kOutOfMemoryText : nullptr;
}

// Does not go through State(), which would try to allocate. It relies on the static text or on the
// flag alone, and leaves the warning as it was.
void FailOutOfMemory() noexcept {
  if (state != nullptr) {
    state->error.SetStatic(kOutOfMemoryText);
  } else {
    state_lost = true;
  }
}

}  // namespace quendalith::schema::json_api
