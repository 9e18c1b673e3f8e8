#include "pipeline/outgoing_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "pipeline/testing/pipeline.h"
#include "schema_object/pbio_errors.h"

namespace quendalith {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers

std::string DecodedEnvelope(OutgoingMessagePtr message) {
  auto envelope = std::move(*message).Message();
  EXPECT_TRUE(envelope.ok()) << envelope.message();
  if (!envelope.ok()) return "";
  auto bytes = envelope->message().Serialize();
  EXPECT_TRUE(bytes.ok());
  return Protoc("--decode=quendalith.protocol.FromWorker from_worker.proto", bytes->data(),
                bytes->size());
}

struct EnvelopeCase {
  const char* name;
  std::function<OutgoingMessagePtr(const Worker_ComponentVtable&)> make;
  std::int64_t stream_id;
  const char* decoded;  // protoc --decode of the envelope
};

TEST(OutgoingMessage, EnvelopesDecodeWithProtocIntoTheExpectedMessage) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  const EnvelopeCase cases[] = {
      {"update from the user object",
       [](const Worker_ComponentVtable& v) -> OutgoingMessagePtr {
         return qsl::make_unique<OutgoingComponentUpdate>(
             -7, 54u, ComponentUpdateHandle({54, 0}, &v, nullptr, false, new UserObject{5}));
       },
       -7,
       "component_update {\n  entity_id: -7\n  component_id: 54\n  entity_component_update: "
       "\"\\022\\005\\262\\003\\002\\010\\005\"\n  authority_epoch: 0\n}\n"},
      {"added component from the schema object",
       [](const Worker_ComponentVtable& v) -> OutgoingMessagePtr {
         return qsl::make_unique<OutgoingAddComponent>(
             9, 54u, ComponentDataHandle({54, 0}, &v, DataWithValue(5), true, nullptr));
       },
       9,
       "add_component {\n  entity_id: 9\n  component_id: 54\n  entity_state: "
       "\"\\262\\003\\002\\010\\005\"\n}\n"},
      {"command request with its time-out",
       [](const Worker_ComponentVtable& v) -> OutgoingMessagePtr {
         return qsl::make_unique<OutgoingCommandRequest>(
             9, 54u, 12u, 5000u,
             CommandRequestHandle({54, 1}, &v, RequestWithValue(5), true, nullptr));
       },
       9,
       "begin_command {\n  request_id: 12\n  request {\n    entity_command_request {\n      "
       "endpoint {\n        entity_id: 9\n        component_id: 54\n      }\n      payload: "
       "\"\\262\\003\\004\\n\\002\\010\\005\"\n    }\n  }\n  deadline {\n    deadline_ms: "
       "5000\n  }\n}\n"},
      {"command response",
       [](const Worker_ComponentVtable& v) -> OutgoingMessagePtr {
         return qsl::make_unique<OutgoingCommandResponse>(
             9, 54u, 13u, CommandResponseHandle({54, 1}, &v, ResponseWithValue(5), true, nullptr));
       },
       9,
       "end_command {\n  request_id: 13\n  response {\n    entity_command_response {\n      "
       "payload: \"\\262\\003\\004\\022\\002\\010\\005\"\n    }\n  }\n}\n"},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingMessagePtr message = c.make(v);
    EXPECT_EQ(message->StreamId(), c.stream_id);
    EXPECT_EQ(DecodedEnvelope(std::move(message)), c.decoded);
  }
  // Only the user-object update needed the serialize callback.
  EXPECT_EQ(counts.serializes, 1);
  ++counts.live;  // the one UserObject made by the test itself
  EXPECT_EQ(counts.live, 0);
}

TEST(OutgoingMessage, SchemaObjectWinsOverTheUserObject) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  ++counts.live;
  OutgoingComponentUpdate message(1, 54,
                                  ComponentUpdateHandle({54, 0}, &v, UpdateWithValue(2), true,
                                                        new UserObject{99}));
  auto envelope = std::move(message).Message();
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(counts.serializes, 0);
}

TEST(OutgoingMessage, FailuresNameTheMessageAndTheReason) {
  CallbackCounts counts;
  Worker_ComponentVtable v = CountingVtable(54, &counts);
  counts.serialize_writes = false;
  ++counts.live;
  auto nothing = OutgoingComponentUpdate(-3, 54,
                                         ComponentUpdateHandle({54, 0}, &v, nullptr, false,
                                                               new UserObject{1}))
                     .Message();
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.message(),
            "failed to serialize update for entity ID -3 and component ID 54: vtable serialize "
            "did not create a valid schema object");

  v.command_request_serialize = nullptr;
  auto no_callback =
      OutgoingCommandRequest(4, 54, 8, 10,
                             CommandRequestHandle({54, 1}, &v, nullptr, false, nullptr))
          .Message();
  ASSERT_FALSE(no_callback.ok());
  EXPECT_EQ(no_callback.message(),
            "failed to serialize command request with request ID 8 to entity ID 4 and component "
            "ID 54: vtable serialize did not create a valid schema object");

  // Command index 0 cannot be a field number: the converter refuses it.
  auto refused = OutgoingCommandResponse(4, 54, 8,
                                         CommandResponseHandle({54, 0}, &v, ResponseWithValue(1),
                                                               true, nullptr))
                     .Message();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "failed to serialize command response for request ID 8 to entity ID 4 and component "
            "ID 54: serialization failed");
  EXPECT_EQ(counts.live, 0);
}

// Regression: a part of an envelope that its root could not allocate was
// left out and the rest sent as if whole (a command request without its
// endpoint or deadline, a response or failure without its payload or
// text). With the N-th allocation failing, for every N the building
// reaches, a message is refused (or not made) or sends exactly the bytes
// it sends with memory to spare.
TEST(OutgoingMessage, EnvelopeShortOfMemoryIsRefusedNotSentIncomplete) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  // Larger than a root's first slab: its copy takes an allocation of its own.
  static const std::string kBig(5000, 'a');
  const auto* big = reinterpret_cast<const std::uint8_t*>(kBig.data());
  const auto failure = []() -> OutgoingMessagePtr {
    auto message = qsl::make_unique<StoredOutgoingMessage>(7);
    if (message == nullptr) return nullptr;
    auto end = message->Message()->add_end_command();
    end.set_request_id(5);
    end.set_application_error_message(end.Copy(std::string_view(kBig)));
    return message;
  };
  const auto request = [&]() -> OutgoingMessagePtr {
    Schema_CommandRequest* r = Schema_CreateCommandRequest();
    Schema_AddBytes(Schema_GetCommandRequestObject(r), 1, big, 5000);
    return qsl::make_unique<OutgoingCommandRequest>(
        1, 54, 9, 100, CommandRequestHandle({54, 1}, &v, r, true, nullptr));
  };
  const auto response = [&]() -> OutgoingMessagePtr {
    Schema_CommandResponse* r = Schema_CreateCommandResponse();
    Schema_AddBytes(Schema_GetCommandResponseObject(r), 1, big, 5000);
    return qsl::make_unique<OutgoingCommandResponse>(
        1, 54, 9, CommandResponseHandle({54, 1}, &v, r, true, nullptr));
  };
  // Stored messages are filled by their creator, the others by Message().
  struct Kind {
    const char* name;
    std::function<OutgoingMessagePtr()> make;
    bool built_when_made;
  };
  const Kind kinds[] = {{"failure", failure, true},
                        {"request", request, false},
                        {"response", response, false}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::string whole;
    {
      auto envelope = std::move(*kind.make()).Message();
      ASSERT_TRUE(envelope.ok());
      auto bytes = envelope->message().Serialize();
      ASSERT_TRUE(bytes.ok());
      whole = ToHex(bytes->data(), bytes->size());
    }
    int refused = 0;
    bool reached_end = false;
    for (int n = 1; n < 200 && !reached_end; ++n) {
      OutgoingMessagePtr message = kind.built_when_made ? nullptr : kind.make();
      Result<FromWorkerRoot> envelope = MakeError("not made");
      {
        testing_support::CountingAllocator allocator;
        allocator.FailAllocationNumber(n);
        try {
          if (kind.built_when_made) message = kind.make();
          if (message != nullptr) envelope = std::move(*message).Message();
        } catch (const std::bad_alloc&) {
        }
        reached_end = allocator.allocations() < n;
      }
      if (!envelope.ok()) {
        ++refused;
        continue;
      }
      auto bytes = envelope->message().Serialize();
      ASSERT_TRUE(bytes.ok());
      const std::string sent = ToHex(bytes->data(), bytes->size());
      EXPECT_TRUE(sent == whole) << "failing allocation " << n << " sends " << sent.substr(0, 60);
    }
    EXPECT_TRUE(reached_end);
    EXPECT_GT(refused, 0);
  }
  EXPECT_EQ(counts.live, 0);
}

// Regression: memory running out while the writer built a payload's
// envelope came back as an error text ("serialization failed", "out of
// memory for the payload"), which the connection took for a bad payload
// (status 3). Every kind, allocation N alone failing for each N the
// building reaches, and every allocation failing: the message is whole or
// std::bad_alloc is thrown, never an error.
TEST(OutgoingMessage, RunningOutOfMemoryIsThrownNotTakenForABadPayload) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  const struct {
    const char* name;
    std::function<OutgoingMessagePtr()> make;
  } kinds[] = {
      {"update",
       [&] {
         Schema_ComponentUpdate* u = UpdateWithValue(3);
         Schema_AddInt32(Schema_AddObject(Schema_GetComponentUpdateFields(u), 2), 1, 4);
         return qsl::make_unique<OutgoingComponentUpdate>(
             1, 54, ComponentUpdateHandle({54, 0}, &v, u, true, nullptr));
       }},
      {"add component",
       [&] {
         return qsl::make_unique<OutgoingAddComponent>(
             1, 54, ComponentDataHandle({54, 0}, &v, DataWithValue(3), true, nullptr));
       }},
      {"command request",
       [&] {
         return qsl::make_unique<OutgoingCommandRequest>(
             1, 54, 9, 100, CommandRequestHandle({54, 1}, &v, RequestWithValue(3), true, nullptr));
       }},
      {"command response",
       [&] {
         return qsl::make_unique<OutgoingCommandResponse>(
             1, 54, 9, CommandResponseHandle({54, 1}, &v, ResponseWithValue(3), true, nullptr));
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    int thrown = 0;
    bool reached_end = false;
    for (int n = 0; n < 100 && !reached_end; ++n) {
      OutgoingMessagePtr message = kind.make();
      bool threw = false;
      std::optional<Result<FromWorkerRoot>> envelope;
      {
        testing_support::CountingAllocator allocator;
        allocator.FailEveryOrNumber(n);
        try {
          envelope.emplace(std::move(*message).Message());
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        reached_end = n > 0 && allocator.allocations() < n;
      }
      thrown += threw ? 1 : 0;
      if (!threw) {
        EXPECT_TRUE(envelope->ok()) << "failing allocation " << n << ": " << envelope->message();
        EXPECT_EQ(message->RefusedPayloadCall(), nullptr);
      }
    }
    EXPECT_TRUE(reached_end);
    EXPECT_GT(thrown, 1);
  }
  EXPECT_EQ(counts.live, 0);
}

// A payload nested one level deeper than can be added: its root holds
// kErrorAddTooDeep and the innermost object is missing.
template <typename Schema>
Schema* DamagedPayload(Schema* (*create)(), Schema_Object* (*object)(Schema*)) {
  Schema* made = create();
  Schema_Object* inner = object(made);
  for (int depth = 0; depth < 300; ++depth) inner = Schema_AddObject(inner, 1);
  return made;
}

Worker_ComponentVtable DamagingVtable() {
  Worker_ComponentVtable v{};
  v.component_id = 54;
  v.component_update_serialize = [](std::uint32_t, void*, void*, Schema_ComponentUpdate** out) {
    *out = DamagedPayload(&Schema_CreateComponentUpdate, &Schema_GetComponentUpdateFields);
  };
  v.component_data_serialize = [](std::uint32_t, void*, void*, Schema_ComponentData** out) {
    *out = DamagedPayload(&Schema_CreateComponentData, &Schema_GetComponentDataFields);
  };
  v.command_request_serialize = [](std::uint32_t, std::uint32_t, void*, void*,
                                   Schema_CommandRequest** out) {
    *out = DamagedPayload(&Schema_CreateCommandRequest, &Schema_GetCommandRequestObject);
  };
  v.command_response_serialize = [](std::uint32_t, std::uint32_t, void*, void*,
                                    Schema_CommandResponse** out) {
    *out = DamagedPayload(&Schema_CreateCommandResponse, &Schema_GetCommandResponseObject);
  };
  return v;
}

// Regression: a payload the serialize callback built with an error in its
// root was sent without the part that failed. It is refused, naming the
// call and the error, and a request names its id for the failure op.
TEST(OutgoingMessage, DamagedPayloadOfTheSerializeCallbackIsRefusedNamingTheCall) {
  const Worker_ComponentVtable v = DamagingVtable();
  const struct {
    const char* call;
    std::int64_t request_id;
    OutgoingMessagePtr message;
  } cases[] = {
      {"Worker_Connection_SendComponentUpdate", -1,
       qsl::make_unique<OutgoingComponentUpdate>(
           1, 54, ComponentUpdateHandle({54, 0}, &v, nullptr, false, nullptr))},
      {"Worker_Connection_SendAddComponent", -1,
       qsl::make_unique<OutgoingAddComponent>(
           1, 54, ComponentDataHandle({54, 0}, &v, nullptr, false, nullptr))},
      {"Worker_Connection_SendCommandRequest", 9,
       qsl::make_unique<OutgoingCommandRequest>(
           1, 54, 9, 100, CommandRequestHandle({54, 1}, &v, nullptr, false, nullptr))},
      {"Worker_Connection_SendCommandResponse", -1,
       qsl::make_unique<OutgoingCommandResponse>(
           1, 54, 9, CommandResponseHandle({54, 1}, &v, nullptr, false, nullptr))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.message->RefusedPayloadCall(), nullptr);
    auto envelope = std::move(*c.message).Message();
    ASSERT_FALSE(envelope.ok());
    EXPECT_NE(envelope.message().find(std::string("the payload holds an error: ") +
                                      ::pbio::kErrorAddTooDeep),
              std::string::npos)
        << envelope.message();
    ASSERT_NE(c.message->RefusedPayloadCall(), nullptr);
    EXPECT_STREQ(c.message->RefusedPayloadCall(), c.call);
    EXPECT_EQ(c.message->RequestId(), c.request_id);
  }
  // No schema object at all is not a damaged payload: the connection fails.
  Worker_ComponentVtable none = v;
  none.component_update_serialize = [](std::uint32_t, void*, void*, Schema_ComponentUpdate** out) {
    *out = nullptr;
  };
  OutgoingComponentUpdate nothing(1, 54,
                                  ComponentUpdateHandle({54, 0}, &none, nullptr, false, nullptr));
  EXPECT_FALSE(std::move(nothing).Message().ok());
  EXPECT_EQ(nothing.RefusedPayloadCall(), nullptr);
}

TEST(OutgoingMessage, StoredMessageHandsOverWhatItsCreatorFilled) {
  StoredOutgoingMessage message(0);
  message.Message()->add_pong().set_timestamp(42);
  auto envelope = std::move(message).Message();
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->message().pong()->timestamp(), 42);
  EXPECT_FALSE(std::move(message).Message().ok());
}

}  // namespace
}  // namespace quendalith

namespace quendalith {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers

// An update with a bytes field of `size` bytes, cleared field 9 and an event.
Schema_ComponentUpdate* UpdateWithBytes(std::size_t size) {
  // Schema_AddBytes keeps a reference: the bytes outlive every update.
  static const std::string kBytes(300000, 'q');
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_AddBytes(Schema_GetComponentUpdateFields(update), 1,
                  reinterpret_cast<const std::uint8_t*>(kBytes.data()),
                  static_cast<std::uint32_t>(size));
  Schema_AddComponentUpdateClearedField(update, 9);
  Schema_AddInt32(Schema_AddObject(Schema_GetComponentUpdateEvents(update), 2), 1, 3);
  return update;
}

std::string Serialized(OutgoingMessagePtr message) {
  auto envelope = std::move(*message).Message();
  EXPECT_TRUE(envelope.ok()) << envelope.message();
  if (!envelope.ok()) return "";
  auto bytes = envelope->message().Serialize();
  EXPECT_TRUE(bytes.ok());
  return ToHex(bytes->data(), bytes->size());
}

// Set fields only, no object among them: the shape written without a
// scratch root. Field ids out of order, repeats, packed lists and every
// wire type.
Schema_ComponentUpdate* FlatUpdate(std::size_t bytes) {
  static const std::string kBytes(300000, 'f');
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_Object* fields = Schema_GetComponentUpdateFields(update);
  Schema_AddDouble(fields, 7, -2.5);
  Schema_AddInt32(fields, 1, -1);
  Schema_AddBytes(fields, 3, reinterpret_cast<const std::uint8_t*>(kBytes.data()),
                  static_cast<std::uint32_t>(bytes));
  Schema_AddFloat(fields, 7000, 0.25f);
  // Lists are referenced, as bytes are: they outlive every update.
  static const std::int64_t list[] = {0, -1, INT64_MAX, INT64_MIN, 300};
  Schema_AddInt64List(fields, 2, list, 5);
  Schema_AddSint64(fields, 536870911, -12345);
  Schema_AddInt32(fields, 1, 129);
  Schema_AddBool(fields, 4, 1);
  static const double doubles[] = {1.0, 2.0};
  Schema_AddDoubleList(fields, 5, doubles, 2);
  return update;
}

// Fields parsed from bytes, a nested message among them kept as bytes.
Schema_ComponentUpdate* ParsedUpdate() {
  static const std::uint8_t kEncoded[] = {0x08, 0x96, 0x01, 0x12, 0x04, 0x08, 0x01,
                                          0x10, 0x02, 0x1a, 0x00, 0x25, 0x00, 0x00,
                                          0x80, 0x3f, 0x08, 0x03};
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_MergeFromBuffer(Schema_GetComponentUpdateFields(update), kEncoded, sizeof kEncoded);
  return update;
}

// A field holding an object: the general conversion's shape.
Schema_ComponentUpdate* NestedUpdate() {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_Object* fields = Schema_GetComponentUpdateFields(update);
  Schema_AddInt32(fields, 1, 5);
  Schema_AddDouble(Schema_AddObject(Schema_AddObject(fields, 2), 3), 1, 0.5);
  return update;
}

// Cleared fields or events alone beside flat fields.
Schema_ComponentUpdate* FlatWithCleared() {
  Schema_ComponentUpdate* update = FlatUpdate(3);
  Schema_AddComponentUpdateClearedField(update, 12);
  return update;
}
Schema_ComponentUpdate* FlatWithEvent() {
  Schema_ComponentUpdate* update = FlatUpdate(3);
  Schema_AddInt32(Schema_AddObject(Schema_GetComponentUpdateEvents(update), 1), 1, 3);
  return update;
}

TEST(SerializeComponentUpdateNow, WritesTheBytesTheEnvelopeRootWrites) {
  const Worker_ComponentVtable vtable{};
  const struct {
    std::int64_t entity_id;
    std::uint32_t component_id;
    std::function<Schema_ComponentUpdate*()> make;
  } cases[] = {
      {0, 1, [] { return Schema_CreateComponentUpdate(); }},
      {-7, 54, [] { return UpdateWithValue(5); }},
      {INT64_MAX, 1000, [] { return UpdateWithBytes(100); }},
      {INT64_MIN, 536870911, [] { return UpdateWithBytes(200); }},
      {123456789, 127, [] { return UpdateWithBytes(20000); }},
      {1, 128, [] { return UpdateWithBytes(300000); }},
      {5, 54, [] { return FlatUpdate(0); }},
      {-5, 127, [] { return FlatUpdate(100); }},
      {INT64_MAX, 128, [] { return FlatUpdate(20000); }},
      {INT64_MIN, 536870911, [] { return FlatUpdate(300000); }},
      {6, 16384, [] { return ParsedUpdate(); }},
      {7, 1000, [] { return NestedUpdate(); }},
      {8, 1000, [] { return FlatWithCleared(); }},
      {9, 1000, [] { return FlatWithEvent(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entity_id << " " << c.component_id);
    ComponentUpdateHandle now({c.component_id, 0}, &vtable, c.make(), true, nullptr);
    OutgoingMessagePtr written = SerializeComponentUpdateNow(c.entity_id, c.component_id, now);
    ASSERT_NE(written, nullptr);
    ASSERT_FALSE(written->SerializedBytes().empty());
    EXPECT_EQ(written->StreamId(), c.entity_id);
    const std::string direct =
        ToHex(written->SerializedBytes().data(), written->SerializedBytes().size());
    auto rooted = qsl::make_unique<OutgoingComponentUpdate>(
        c.entity_id, c.component_id,
        ComponentUpdateHandle({c.component_id, 0}, &vtable, c.make(), true, nullptr));
    EXPECT_EQ(direct, Serialized(std::move(rooted)));
    // Parsed back, as the traffic log does, it serialises the same again.
    EXPECT_EQ(direct, Serialized(std::move(written)));
  }
}

// Seeded random updates of set values (every adder, ids in any order and
// repeated, lists of any length), sometimes with a cleared id, an event or a
// nested object: whichever way each is written, the bytes match the
// envelope root's.
TEST(SerializeComponentUpdateNow, RandomUpdatesMatchTheEnvelopeRoot) {
  const Worker_ComponentVtable vtable{};
  // Lists and bytes are referenced by the updates: kept for the whole test.
  std::vector<std::vector<std::uint64_t>> lists;
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const auto build = [&](Schema_ComponentUpdate* update, std::uint64_t seed) {
    std::uint64_t saved = state;
    state = seed;
    Schema_Object* fields = Schema_GetComponentUpdateFields(update);
    const int count = static_cast<int>(next() % 12);
    for (int i = 0; i < count; ++i) {
      const auto id = static_cast<std::uint32_t>(next() % 40 + 1);
      const std::uint64_t value = next() >> (next() % 64);
      switch (next() % 10) {
        case 0: Schema_AddInt32(fields, id, static_cast<std::int32_t>(value)); break;
        case 1: Schema_AddSint64(fields, id, static_cast<std::int64_t>(value)); break;
        case 2: Schema_AddFixed64(fields, id, value); break;
        case 3: Schema_AddSfixed32(fields, id, static_cast<std::int32_t>(value)); break;
        case 4: Schema_AddDouble(fields, id, static_cast<double>(value) / 3); break;
        case 5: Schema_AddFloat(fields, id, static_cast<float>(value)); break;
        case 6: Schema_AddBool(fields, id, value & 1); break;
        case 7: {
          const std::vector<std::uint64_t>& list =
              lists.emplace_back(next() % 6, value);
          Schema_AddUint64List(fields, id, list.data(), static_cast<std::uint32_t>(list.size()));
          break;
        }
        case 8: {
          const std::vector<std::uint64_t>& bytes = lists.emplace_back(next() % 5, value);
          Schema_AddBytes(fields, id, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                          static_cast<std::uint32_t>(bytes.size() * 8));
          break;
        }
        default: Schema_AddEnum(fields, id, static_cast<std::uint32_t>(value)); break;
      }
    }
    switch (next() % 8) {
      case 0: Schema_AddComponentUpdateClearedField(update, 3); break;
      case 1: Schema_AddInt32(Schema_AddObject(Schema_GetComponentUpdateEvents(update), 1), 1, 2);
              break;
      case 2: Schema_AddUint32(Schema_AddObject(fields, 41), 1, 7); break;
      default: break;
    }
    state = saved;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t seed = next();
    const auto component_id = static_cast<std::uint32_t>(next() % 536870911 + 1);
    const auto entity_id = static_cast<std::int64_t>(next());
    Schema_ComponentUpdate* first = Schema_CreateComponentUpdate();
    Schema_ComponentUpdate* second = Schema_CreateComponentUpdate();
    build(first, seed);
    build(second, seed);
    ComponentUpdateHandle now({component_id, 0}, &vtable, first, true, nullptr);
    OutgoingMessagePtr written = SerializeComponentUpdateNow(entity_id, component_id, now);
    ASSERT_NE(written, nullptr);
    const std::string direct =
        ToHex(written->SerializedBytes().data(), written->SerializedBytes().size());
    auto rooted = qsl::make_unique<OutgoingComponentUpdate>(
        entity_id, component_id,
        ComponentUpdateHandle({component_id, 0}, &vtable, second, true, nullptr));
    ASSERT_EQ(direct, Serialized(std::move(rooted)));
  }
}

TEST(SerializeComponentUpdateNow, LeavesHandlesWithAUserObjectOrWithoutSchemaToTheWriter) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  ComponentUpdateHandle user_only({54, 0}, &v, nullptr, false, new UserObject{5});
  EXPECT_EQ(SerializeComponentUpdateNow(1, 54, user_only), nullptr);
  EXPECT_EQ(counts.serializes, 0);  // no user callback on this thread
  EXPECT_NE(user_only.user_handle(), nullptr);
  ComponentUpdateHandle both({54, 0}, &v, UpdateWithValue(5), true, new UserObject{5});
  EXPECT_EQ(SerializeComponentUpdateNow(1, 54, both), nullptr);
  EXPECT_NE(both.schema(), nullptr);
  // A component id that is no field number: the writer reports it.
  const Worker_ComponentVtable plain{};
  ComponentUpdateHandle bad_id({0, 0}, &plain, UpdateWithValue(5), true, nullptr);
  EXPECT_EQ(SerializeComponentUpdateNow(1, 0, bad_id), nullptr);
  EXPECT_NE(bad_id.schema(), nullptr);
}

}  // namespace
}  // namespace quendalith
