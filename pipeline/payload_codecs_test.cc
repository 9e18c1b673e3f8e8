/*
 * Exercises the conversion of component data, component updates, command requests and command
 * responses between schema objects and protobuf payload bytes, in both directions. Tables of hex
 * payloads drive most of the tests: a row goes through the ToShunt or FromShunt functions, and the
 * outcome is compared with fixed bytes, with protoc's reading, with an error prefix or with a
 * second decoder. In these payloads the component id is itself the field number that wraps the
 * component's fields, and an update puts cleared ids, values and events in fields 1, 2 and 3.
 * Further tests watch the allocator and the root's arena, to pin down block sizes, leaks and
 * behaviour when memory runs out.
 */
#include "pipeline/payload_codecs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "pipeline/testing/pipeline.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

using namespace worker::c;                 // NOLINT: the schema C API
using namespace pipeline_testing;          // NOLINT: shared test helpers

std::string Hex(const PayloadBytes& bytes) { return ToHex(bytes.data(), bytes.size()); }
// Passes on a pointer and a length, so the bytes must stay alive for the whole call that reads
// them. A temporary such as Span(FromHex("08")) lasts until the end of the full expression, which
// is long enough for a decode call in the same statement.
PayloadSpan Span(const Bytes& bytes) { return PayloadSpan(bytes.data(), bytes.size()); }

// Selects the encoder and decoder pair that a table row runs through, in the switches of the two
// table-driven tests below.
enum class Kind { kData, kUpdate, kRequest, kResponse };

// One row holds both directions: the object built by fill must encode to golden_hex, and
// golden_hex must decode to an object whose field 1 is value. The command index matters for
// requests and responses alone; the other kinds leave it 0.
struct GoldenCase {
  const char* name;
  Kind kind;
  std::uint32_t component_id;
  std::uint32_t command_index;
  // Fills the kind's schema object (int32 field 1 etc.).
  std::function<void(Schema_Object* fields, Schema_ComponentUpdate* update)> fill;
  // Spacing is free, because the test parses this text and formats it again before comparing.
  const char* golden_hex;
  const char* decode_raw;  // protoc --decode_raw of the golden bytes
  // Is 0 for rows that set no field 1, since reading an absent int32 gives 0.
  std::int32_t value;      // field 1 of the decoded object
};

// The bytes can be worked out by hand. A tag is the field number times 8 plus the wire type, so
// component 1000 with a length-delimited value gives 8002, the varint c2 3e, and component 54
// gives 434, the varint b2 03. Command index n sits in request field 2n - 1 or response field 2n:
// index 2 has tag 1a (field 3) in a request and 22 (field 4) in a response.
const GoldenCase kGoldenCases[] = {
    {"data in a small component", Kind::kData, 1, 0,
     [](Schema_Object* f, Schema_ComponentUpdate*) { Schema_AddInt32(f, 1, 5); }, "0a 02 08 05",
     "1 {\n  1: 5\n}\n", 5},
    {"data in component 1000", Kind::kData, 1000, 0,
     [](Schema_Object* f, Schema_ComponentUpdate*) {
       Schema_AddInt32(f, 1, 5);
       // The length is passed as 2, so the literal's terminating zero stays out of the payload.
       Schema_AddBytes(f, 2, reinterpret_cast<const std::uint8_t*>("??"), 2);
     },
     "c2 3e 06 08 05 12 02 3f 3f", "1000 {\n  1: 5\n  2: \"??\"\n}\n", 5},
    {"update with clears, values and events", Kind::kUpdate, 1000, 0,
     [](Schema_Object* f, Schema_ComponentUpdate* u) {
       Schema_AddInt32(f, 1, 5);
       Schema_AddInt32(Schema_GetComponentUpdateEvents(u), 1, 7);
       // Cleared ids are added last but come first in the bytes, packed into field 1 as 0a 02 02
       // 03, so the output order follows field numbers and not the order of these calls.
       Schema_AddComponentUpdateClearedField(u, 2);
       Schema_AddComponentUpdateClearedField(u, 3);
     },
     "0a 02 02 03 12 05 c2 3e 02 08 05 1a 05 c2 3e 02 08 07",
     "1: \"\\002\\003\"\n2 {\n  1000 {\n    1: 5\n  }\n}\n3 {\n  1000 {\n    1: 7\n  }\n}\n", 5},
    {"update with values only", Kind::kUpdate, 54, 0,
     [](Schema_Object* f, Schema_ComponentUpdate*) { Schema_AddInt32(f, 1, 5); },
     "12 05 b2 03 02 08 05", "2 {\n  54 {\n    1: 5\n  }\n}\n", 5},
    {"empty update", Kind::kUpdate, 54, 0, [](Schema_Object*, Schema_ComponentUpdate*) {}, "", "", 0},
    {"command request index 2", Kind::kRequest, 1000, 2,
     [](Schema_Object* f, Schema_ComponentUpdate*) { Schema_AddInt32(f, 1, 5); },
     "c2 3e 04 1a 02 08 05", "1000 {\n  3 {\n    1: 5\n  }\n}\n", 5},
    {"command response index 2", Kind::kResponse, 1000, 2,
     [](Schema_Object* f, Schema_ComponentUpdate*) { Schema_AddInt32(f, 1, 5); },
     "c2 3e 04 22 02 08 05", "1000 {\n  4 {\n    1: 5\n  }\n}\n", 5},
    {"command request index 1 without fields", Kind::kRequest, 54, 1,
     [](Schema_Object*, Schema_ComponentUpdate*) {}, "b2 03 02 0a 00", "54 {\n  1: \"\"\n}\n", 0},
};

// Encodes the case, checks the golden bytes, decodes them back and returns
// the decoded kind's fields object re-encoded (for comparison).
TEST(PayloadCodecs, GoldenBytesRoundTripAndMatchProtoc) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    const Bytes golden = FromHex(c.golden_hex);
    // Starts as an error, so a kind whose branch assigned nothing would stop at the ok() check
    // after the switch.
    Result<PayloadBytes> encoded = MakeError("not encoded");
    std::int32_t decoded_value = 0;
    switch (c.kind) {
      case Kind::kData: {
        OwnedComponentData data(Schema_CreateComponentData());
        // Rows of this kind get a null update, so their fill function must not touch its second
        // argument; only update rows receive a real one.
        c.fill(Schema_GetComponentDataFields(data.get()), nullptr);
        encoded = ComponentDataToShunt(c.component_id, *data);
        // Decodes the golden bytes and not the bytes just encoded, so a mistake shared by encoder
        // and decoder cannot cancel itself out. The false says that the payload wraps the fields
        // in the component's own field number.
        auto back = ComponentDataFromShunt(c.component_id, Span(golden), false);
        ASSERT_TRUE(back.ok()) << back.message();
        decoded_value = Schema_GetInt32(Schema_GetComponentDataFields(back->get()), 1);
        break;
      }
      case Kind::kUpdate: {
        OwnedComponentUpdate update(Schema_CreateComponentUpdate());
        c.fill(Schema_GetComponentUpdateFields(update.get()), update.get());
        encoded = ComponentUpdateToShunt(c.component_id, *update);
        auto back = ComponentUpdateFromShunt(c.component_id, Span(golden));
        ASSERT_TRUE(back.ok()) << back.message();
        decoded_value = Schema_GetInt32(Schema_GetComponentUpdateFields(back->get()), 1);
        // The cleared count and the event value are compared with the source object, as the row
        // has no column for them. Rows without events compare 0 with 0.
        EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(back->get()),
                  Schema_GetComponentUpdateClearedFieldCount(update.get()));
        EXPECT_EQ(Schema_GetInt32(Schema_GetComponentUpdateEvents(back->get()), 1),
                  Schema_GetInt32(Schema_GetComponentUpdateEvents(update.get()), 1));
        break;
      }
      case Kind::kRequest: {
        OwnedCommandRequest request(Schema_CreateCommandRequest());
        c.fill(Schema_GetCommandRequestObject(request.get()), nullptr);
        encoded = CommandRequestToShunt(c.component_id, c.command_index, *request);
        auto back = CommandRequestFromShunt(c.component_id, Span(golden));
        ASSERT_TRUE(back.ok()) << back.message();
        // The decoder is not told the index; it has to recover it from the field number, so field
        // 3 must give 2 again.
        EXPECT_EQ(back->command_index, c.command_index);
        decoded_value = Schema_GetInt32(Schema_GetCommandRequestObject(back->payload.get()), 1);
        break;
      }
      case Kind::kResponse: {
        OwnedCommandResponse response(Schema_CreateCommandResponse());
        c.fill(Schema_GetCommandResponseObject(response.get()), nullptr);
        encoded = CommandResponseToShunt(c.component_id, c.command_index, *response);
        auto back = CommandResponseFromShunt(c.component_id, Span(golden));
        ASSERT_TRUE(back.ok()) << back.message();
        EXPECT_EQ(back->command_index, c.command_index);
        decoded_value = Schema_GetInt32(Schema_GetCommandResponseObject(back->payload.get()), 1);
        break;
      }
    }
    ASSERT_TRUE(encoded.ok()) << encoded.message();
    EXPECT_EQ(Hex(*encoded), ToHex(golden.data(), golden.size()));
    EXPECT_EQ(decoded_value, c.value);
    // An independent reading of the golden bytes, which guards against a table entry that merely
    // records what the encoder happens to produce.
    EXPECT_EQ(Protoc("--decode_raw", golden.data(), golden.size()), c.decode_raw);
  }
}

// A payload that the decoder of the given kind must refuse for this component id.
struct DecodeErrorCase {
  const char* name;
  Kind kind;
  std::uint32_t component_id;
  const char* payload_hex;
  // An empty string accepts any wording, which the truncated rows use; the test still demands that
  // some text is present.
  const char* error;  // a prefix of the expected text
};

// The rows break one rule each. A command payload must hold exactly one command field, its number
// must be odd for a request and even for a response, and the values and events of an update may
// belong only to the component asked for. In the truncated rows a length promises more than
// follows: 05 is announced, but a single byte comes after it.
const DecodeErrorCase kDecodeErrors[] = {
    {"request with two command fields", Kind::kRequest, 1000, "c2 3e 04 0a 00 1a 00",
     "command request does not contain a command for component 1000"},
    {"request with no command field", Kind::kRequest, 1000, "c2 3e 00",
     "command request does not contain a command for component 1000"},
    {"request without the component", Kind::kRequest, 1000, "0a 02 0a 00",
     "command request does not contain a command for component 1000"},
    {"response with two command fields", Kind::kResponse, 54, "b2 03 04 12 00 22 00",
     "command response does not contain a command for component 54"},
    {"request in a response field", Kind::kRequest, 1000, "c2 3e 02 22 00",
     "command request for component 1000 is in field 4, which holds a response"},
    {"response in a request field", Kind::kResponse, 1000, "c2 3e 02 1a 00",
     "command response for component 1000 is in field 3, which holds a request"},
    {"update with values of another component", Kind::kUpdate, 1000, "12 04 3a 02 08 05",
     "component update for component 1000 carries values of another component"},
    {"update with values of two components", Kind::kUpdate, 1000,
     "12 07 3a 02 08 05 c2 3e 00", "component update for component 1000 carries values"},
    {"update with events of another component", Kind::kUpdate, 1000, "1a 04 3a 02 08 05",
     "component update for component 1000 carries events of another component"},
    {"truncated data", Kind::kData, 1000, "c2 3e 05 08", ""},
    {"truncated update", Kind::kUpdate, 1000, "12 05 c2", ""},
};

TEST(PayloadCodecs, RefusesMalformedOrMismatchedPayloads) {
  for (const DecodeErrorCase& c : kDecodeErrors) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = FromHex(c.payload_hex);
    // Declared outside the switch because each result lives only inside its own case block, while
    // the text is checked after it.
    qsl::string error;
    switch (c.kind) {
      case Kind::kData: {
        auto r = ComponentDataFromShunt(c.component_id, Span(bytes), false);
        ASSERT_FALSE(r.ok());
        error = r.message();
        break;
      }
      case Kind::kUpdate: {
        auto r = ComponentUpdateFromShunt(c.component_id, Span(bytes));
        ASSERT_FALSE(r.ok());
        error = r.message();
        break;
      }
      case Kind::kRequest: {
        auto r = CommandRequestFromShunt(c.component_id, Span(bytes));
        ASSERT_FALSE(r.ok());
        error = r.message();
        break;
      }
      case Kind::kResponse: {
        auto r = CommandResponseFromShunt(c.component_id, Span(bytes));
        ASSERT_FALSE(r.ok());
        error = r.message();
        break;
      }
    }
    // Needed beside the prefix comparison, which an empty expected prefix would pass even with no
    // message at all.
    EXPECT_FALSE(error.empty());
    // Cuts the message to the length of the expected prefix; substr clamps, so a shorter message
    // simply compares unequal instead of throwing.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error);
  }
}

// Request field 5 and response field 6 both mean index 3, from 2 * 3 - 1 and 2 * 3.
TEST(PayloadCodecs, CommandIndexComesFromTheFieldNumber) {
  auto request = CommandRequestFromShunt(7, Span(FromHex("3a 02 2a 00")));  // 7 { 5 {} }
  ASSERT_TRUE(request.ok()) << request.message();
  EXPECT_EQ(request->command_index, 3u);
  auto response = CommandResponseFromShunt(7, Span(FromHex("3a 02 32 00")));  // 7 { 6 {} }
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->command_index, 3u);
}

TEST(PayloadCodecs, UpdateWithOnlyClearedFieldsKeepsThemAndHasNoValues) {
  // Here the cleared ids 4 and 9 arrive unpacked, as two separate varints with tag 08, whereas the
  // golden update has them packed under tag 0a. The decoder has to accept both forms.
  auto update = ComponentUpdateFromShunt(54, Span(FromHex("08 04 08 09")));
  ASSERT_TRUE(update.ok()) << update.message();
  EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(update->get()), 2u);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(Schema_GetComponentUpdateFields(update->get())), 0u);
}

// With the last argument true, the payload has no wrapping tag for component 1000: its first byte
// already belongs to field 1 of the component.
TEST(PayloadCodecs, WrappedDataIsTheComponentsOwnFields) {
  const Bytes fields = FromHex("08 05 12 01 61");  // 1: 5, 2: "a"
  auto data = ComponentDataFromShunt(1000, Span(fields), true);
  ASSERT_TRUE(data.ok()) << data.message();
  Schema_Object* object = Schema_GetComponentDataFields(data->get());
  EXPECT_EQ(Schema_GetInt32(object, 1), 5);
  EXPECT_EQ(Schema_GetBytesLength(object, 2), 1u);
  // A tag with no value after it, so parsing must fail in this form too.
  EXPECT_FALSE(ComponentDataFromShunt(1000, Span(FromHex("08")), true).ok());
}

// What a received component holds on to, counted at the allocator: one
// block for the handle, the root, the copy of its bytes and its records. An
// op list holds thousands; the bounds are the block's exact size today
// (16-byte slab header, 104-byte root record, 8-byte handle, 24 bytes per
// record, the values of length-delimited fields). The root no longer
// carries a spare object of its own (64 bytes: one shared empty object
// stands in for every root out of memory) nor a note of its last measured
// object (16 bytes: a thread keeps that note), and the block keeps the
// values alone, not a copy of the whole payload (tags, lengths and scalars
// are in the records).
TEST(PayloadCodecs, ReceivedComponentHeldInOneSmallBlock) {
  struct Case {
    const char* name;
    Bytes fields;
    // Upper bound for one held component, handle included.
    std::int64_t most_bytes;
  };
  // The varint f5 36 is 0x75 + 54 * 128 = 117 + 6912 = 7029. The closing 1a 18 announces field 3
  // with 24 bytes, which the insert below supplies.
  Bytes bench_shape = FromHex("09 00 00 00 00 00 00 f0 3f 10 f5 36 1a 18");  // 1: 1.0, 2: 7029
  bench_shape.insert(bench_shape.end(), 24, 'k');                             // 3: 24 bytes
  // The base of 128 is 16 + 104 + 8. One varint adds a 24-byte record and nothing more, as the
  // number lives in the record. The last row adds three records and the 24 bytes of its string,
  // 128 + 72 + 24 = 224, although its payload is 38 bytes long.
  const Case cases[] = {
      {"no fields", {}, 128},
      {"one varint", FromHex("08 05"), 128 + 24},
      {"double, varint and 24 bytes", bench_shape, 128 + 24 + 3 * 24},
  };
  constexpr int kHeld = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OwnedComponentData> held;
    // Reserved before the first reading, so push_back does not reallocate the vector between the
    // two readings of the allocator.
    held.reserve(kHeld);
    testing_support::CountingAllocator allocator;
    const std::int64_t before = allocator.outstanding_bytes();
    for (int i = 0; i < kHeld; ++i) {
      auto data = ComponentDataFromShunt(1000, Span(c.fields), true);
      ASSERT_TRUE(data.ok()) << data.message();
      held.push_back(std::move(*data));
    }
    // Exactly one allocation per component; a separate block for the handle or for the string
    // would double this count.
    EXPECT_EQ(allocator.allocations(), kHeld);
    EXPECT_LE(allocator.outstanding_bytes() - before, kHeld * c.most_bytes);
    // Still the same fields.
    Schema_Object* object = Schema_GetComponentDataFields(held.back().get());
    // The expected count is picked by payload size: none when empty, one for the two-byte row,
    // three for the long one.
    EXPECT_EQ(Schema_GetUniqueFieldIdCount(object),
              c.fields.empty() ? 0u : c.fields.size() == 2 ? 1u : 3u);
    // Destroys the components but keeps the vector's storage, so the byte count has to fall back
    // to its starting value.
    held.clear();
    EXPECT_EQ(allocator.outstanding_bytes(), before);
  }
}

// Decoders keep a copy of the values their records refer to (strings,
// nested objects, packed runs), whichever way they parse: the payload is
// overwritten and freed before anything is read.
TEST(PayloadCodecs, DecodedValuesOutliveThePayloadBuffer) {
  // Component 1000's fields: 2: "hi", 3: {1: 7}, 4: packed [1, 300],
  // 5: "", 6: 9.
  const std::string fields = "12 02 68 69 1a 02 08 07 22 03 01 ac 02 2a 00 30 09";
  struct Case {
    const char* name;
    // Returns a bare pointer into the decoded object, so the owner is first moved into one of the
    // two vectors, which the caller keeps alive while it reads. The pointer is taken from the
    // stored owner, after the move.
    std::function<Schema_Object*(PayloadSpan, std::vector<OwnedComponentData>&,
                                 std::vector<OwnedComponentUpdate>&)>
        decode;
    std::string hex;
  };
  // In the two update cases the other part holds only an empty field 2, so returning the values
  // for the events, or the reverse, would fail the length check.
  const Case cases[] = {
      {"component data in its field",
       [](PayloadSpan p, auto& data, auto&) {
         auto decoded = ComponentDataFromShunt(1000, p, false);
         EXPECT_TRUE(decoded.ok());
         data.push_back(std::move(*decoded));
         return Schema_GetComponentDataFields(data.back().get());
       },
       "c2 3e 11 " + fields},
      {"component data as its own fields",
       [](PayloadSpan p, auto& data, auto&) {
         auto decoded = ComponentDataFromShunt(1000, p, true);
         EXPECT_TRUE(decoded.ok());
         data.push_back(std::move(*decoded));
         return Schema_GetComponentDataFields(data.back().get());
       },
       fields},
      {"update values",
       [](PayloadSpan p, auto&, auto& updates) {
         auto decoded = ComponentUpdateFromShunt(1000, p);
         EXPECT_TRUE(decoded.ok());
         updates.push_back(std::move(*decoded));
         return Schema_GetComponentUpdateFields(updates.back().get());
       },
       "12 14 c2 3e 11 " + fields + " 1a 05 c2 3e 02 12 00"},
      {"update events",
       [](PayloadSpan p, auto&, auto& updates) {
         auto decoded = ComponentUpdateFromShunt(1000, p);
         EXPECT_TRUE(decoded.ok());
         updates.push_back(std::move(*decoded));
         return Schema_GetComponentUpdateEvents(updates.back().get());
       },
       "12 05 c2 3e 02 12 00 1a 14 c2 3e 11 " + fields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OwnedComponentData> data;
    std::vector<OwnedComponentUpdate> updates;
    // Held by pointer so that the buffer can be freed while the decoded object is still in use.
    auto bytes = std::make_unique<Bytes>(FromHex(c.hex));
    Schema_Object* object = c.decode(Span(*bytes), data, updates);
    // Overwriting comes before freeing, because freed memory often keeps its old content and a
    // stale pointer would then still read the right bytes.
    std::fill(bytes->begin(), bytes->end(), 0xee);
    bytes.reset();
    // Must be an ASSERT: the next line reads two bytes through the returned pointer.
    ASSERT_EQ(Schema_GetBytesLength(object, 2), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Schema_GetBytes(object, 2)), 2), "hi");
    EXPECT_EQ(Schema_GetInt32(Schema_GetObject(object, 3), 1), 7);
    ASSERT_EQ(Schema_GetUint32Count(object, 4), 2u);
    EXPECT_EQ(Schema_IndexUint32(object, 4, 1), 300u);
    // An empty string still counts as present, so a decoder may not drop a value because it has no
    // bytes to copy.
    EXPECT_EQ(Schema_GetBytesCount(object, 5), 1u);
    EXPECT_EQ(Schema_GetBytesLength(object, 5), 0u);
    EXPECT_EQ(Schema_GetInt32(object, 6), 9);
    EXPECT_EQ(Schema_GetError(object), nullptr);
  }
}

// Field numbers run from 1 to 2^29 - 1 = 536870911. Component ids 0 and 2^29 fall just outside.
// Command index 0 would need field -1 or 0, and request index 2^28 + 1 would need 2 * 268435457 -
// 1 = 536870913, while 2^28 would land exactly on the last number.
TEST(PayloadCodecs, EncodersRefuseIdsThatAreNoFieldNumbers) {
  OwnedComponentData data(DataWithValue(1));
  EXPECT_FALSE(ComponentDataToShunt(0, *data).ok());
  EXPECT_FALSE(ComponentDataToShunt(1u << 29, *data).ok());
  OwnedCommandRequest request(RequestWithValue(1));
  EXPECT_FALSE(CommandRequestToShunt(5, 0, *request).ok());
  EXPECT_FALSE(CommandRequestToShunt(5, (1u << 28) + 1, *request).ok());
  OwnedCommandResponse response(ResponseWithValue(1));
  EXPECT_FALSE(CommandResponseToShunt(5, 0, *response).ok());
}

// Regression: every encode added its wrappers to the caller's root, so one
// object sent (or written to a snapshot) many times grew without bound.
TEST(PayloadCodecs, EncodingOneObjectManyTimesLeavesItsRootAsItWas) {
  OwnedComponentData data(DataWithValue(7));
  OwnedCommandRequest request(RequestWithValue(7));
  OwnedCommandResponse response(ResponseWithValue(7));
  // Filled in all three parts, so that each wrapper an update can need is built during encoding.
  OwnedComponentUpdate update(Schema_CreateComponentUpdate());
  Schema_AddInt32(Schema_GetComponentUpdateFields(update.get()), 1, 7);
  Schema_AddInt32(Schema_GetComponentUpdateEvents(update.get()), 1, 8);
  Schema_AddComponentUpdateClearedField(update.get(), 2);
  struct Case {
    const char* name;
    const Schema_Object* object;
    std::function<Result<PayloadBytes>()> encode;
  };
  const Case cases[] = {
      {"data", Schema_GetComponentDataFields(data.get()),
       [&] { return ComponentDataToShunt(1000, *data); }},
      {"update", Schema_GetComponentUpdateFields(update.get()),
       [&] { return ComponentUpdateToShunt(1000, *update); }},
      {"request", Schema_GetCommandRequestObject(request.get()),
       [&] { return CommandRequestToShunt(1000, 2, *request); }},
      {"response", Schema_GetCommandResponseObject(response.get()),
       [&] { return CommandResponseToShunt(1000, 2, *response); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reference, so the later checks see the arena as it is then and not a copy from before the
    // loop.
    const ::pbio::SlabAllocator& arena = c.object->root->arena;
    const auto first = c.encode();
    ASSERT_TRUE(first.ok()) << first.message();
    // The baseline is taken after the first encode, so the test forbids growth per call and not a
    // single initial cost.
    const void* slab = arena.newest_slab;
    const std::uint64_t left = arena.bytes_left;
    for (int i = 0; i < 10000; ++i) {
      const auto again = c.encode();
      ASSERT_TRUE(again.ok()) << again.message();
      ASSERT_EQ(Hex(*again), Hex(*first));
    }
    EXPECT_EQ(arena.newest_slab, slab);
    // The remaining bytes are compared as well as the slab, because small additions would fit in
    // the current slab and leave its address unchanged.
    EXPECT_EQ(arena.bytes_left, left);
    EXPECT_EQ(Pbio_GetError(c.object), nullptr);
  }
}

// What a decoded update shows a user: ok or the error text, values,
// events and cleared ids re-encoded, the root's error, and how many levels
// of field 1 can be entered below the values (nesting limits count from
// where the objects sit).
std::string Observed(const Result<OwnedComponentUpdate>& decoded) {
  if (!decoded) return "error: " + std::string(decoded.message());
  Schema_ComponentUpdate* update = decoded->get();
  // A failure to serialize becomes part of the text instead of failing the test, since both
  // decoders may rightly produce an object that cannot be encoded.
  const auto encode = [](Pbio_Object* object) {
    auto bytes = pbio::lib::PbioProtoBase(object).Serialize();
    return bytes ? Hex(*bytes) : "unencodable: " + std::string(bytes.message());
  };
  std::string out = "values " + encode(Schema_GetComponentUpdateFields(update)) + " events " +
                    encode(Schema_GetComponentUpdateEvents(update)) + " cleared";
  const std::uint32_t cleared = Schema_GetComponentUpdateClearedFieldCount(update);
  for (std::uint32_t i = 0; i < cleared; ++i) {
    out += " " + std::to_string(Schema_IndexComponentUpdateClearedField(update, i));
  }
  int depth = 0;
  // Goes down one level per round and stops when there is no further object in field 1 or an error
  // has been set. The cap of 400 lies above the deepest payload used here, 300 levels, so it cuts
  // no case short.
  for (Pbio_Object* o = Schema_GetComponentUpdateFields(update);
       o != nullptr && depth < 400 && Pbio_GetObjectCount(o, 1) > 0 && Pbio_GetError(o) == nullptr;
       ++depth) {
    o = Pbio_GetObject(o, 1);
  }
  // Read after the descent, so an error raised by entering a nested object is part of the result.
  const char* error = Pbio_GetError(Schema_GetComponentUpdateFields(update));
  return out + " depth " + std::to_string(depth) + " root error " + (error ? error : "none");
}

// Field 1 nested `levels` deep around an int32 1 = 5, as hex.
std::string Nested(int levels) {
  Bytes bytes = FromHex("08 05");
  for (int i = 0; i < levels; ++i) {
    Bytes outer = {0x0a};
    std::uint64_t length = bytes.size();
    do {
      // Writes the length as a varint, low seven bits first, with the high bit set while more
      // follows. The 64th wrap is the first around 128 bytes and gets the two length bytes 80 01.
      outer.push_back(static_cast<std::uint8_t>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
      length >>= 7;
    } while (length != 0);
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    bytes = std::move(outer);
  }
  return ToHex(bytes.data(), bytes.size());
}

// Values of component 54 wrapped as an update payload: 12 <len> b2 03 <len> values.
std::string ValuesOf54(const std::string& values_hex) {
  const Bytes values = FromHex(values_hex);
  Bytes inner = {0xb2, 0x03};
  std::uint64_t length = values.size();
  // A do-while, so that empty values still get their length byte 00.
  do {
    inner.push_back(static_cast<std::uint8_t>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
    length >>= 7;
  } while (length != 0);
  inner.insert(inner.end(), values.begin(), values.end());
  Bytes outer = {0x12};
  length = inner.size();
  do {
    outer.push_back(static_cast<std::uint8_t>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
    length >>= 7;
  } while (length != 0);
  outer.insert(outer.end(), inner.begin(), inner.end());
  return ToHex(outer.data(), outer.size());
}

// The shortcut for plain updates gives what the full decoder gives, for
// the shapes it takes and for everything it must hand over.
TEST(PayloadCodecs, PlainUpdateShortcutMatchesTheFullDecoder) {
  struct Case {
    const char* name;
    std::string hex;
  };
  // Besides plain shapes, the rows hold repeated fields, foreign components, wrong wire types,
  // cut-off bytes and nesting on both sides of the limit, where a second parser would most easily
  // drift from the first.
  const Case cases[] = {
      {"values", "12 05 b2 03 02 08 05"},
      {"values and events", "12 05 b2 03 02 08 05 1a 05 b2 03 02 08 07"},
      {"events before values", "1a 05 b2 03 02 08 07 12 05 b2 03 02 08 05"},
      {"events only", "1a 05 b2 03 02 08 07"},
      {"empty component values", "12 03 b2 03 00"},
      {"nested object in the values", "12 09 b2 03 06 0a 04 08 01 10 02"},
      {"nested object that does not parse", "12 07 b2 03 04 0a 02 08 ff"},
      {"values that do not parse", "12 05 b2 03 02 08 ff"},
      {"empty payload", ""},
      {"cleared ids and values", "0a 02 02 03 12 05 b2 03 02 08 05"},
      {"values of another component", "12 05 ba 03 02 08 05"},
      {"two components in the values", "12 0a b2 03 02 08 05 ba 03 02 08 06"},
      {"entity state twice", "12 05 b2 03 02 08 05 12 05 b2 03 02 08 06"},
      {"component twice in the values", "12 0a b2 03 02 08 05 b2 03 02 08 06"},
      {"empty entity state", "12 00"},
      {"entity state as a varint", "10 01"},
      {"unknown field", "22 00 12 05 b2 03 02 08 05"},
      {"length past the end", "12 05 b2 03 05 08"},
      {"cut inside a tag", "12 05 b2 03 02 08 05 b2"},
      {"values nested to the limit", ValuesOf54(Nested(253))},
      {"values nested past the limit", ValuesOf54(Nested(254))},
      {"values nested far past the limit", ValuesOf54(Nested(300))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = FromHex(c.hex);
    // No expected value is written down: the test demands agreement, errors included. A change in
    // one decoder's behaviour or error text therefore has to be made in the other too.
    EXPECT_EQ(Observed(ComponentUpdateFromShunt(54, Span(payload))),
              Observed(ComponentUpdateFromShuntInFull(54, Span(payload))));
  }
}

// A plain update, the bulk of what a busy connection receives, is one block
// (its handle, objects and bytes together) that goes whole when the update
// is destroyed; one nested deeper than its first block was sized for grows
// as any root does and also leaves nothing behind.
TEST(PayloadCodecs, PlainUpdateIsOneBlockAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string hex;
    // False makes no claim about the number of blocks; the test then checks only the content and
    // that everything is released.
    bool one_block;
  };
  const Case cases[] = {
      {"values", "12 05 b2 03 02 08 05", true},
      {"values and events", "12 05 b2 03 02 08 05 1a 05 b2 03 02 08 07", true},
      // Values of odd lengths in both parts: the second part's records
      // still fit behind the first part's values.
      {"strings in values and events",
       "12 0a b2 03 07 0a 05 68 65 6c 6c 6f 1a 08 b2 03 05 0a 03 61 62 63", true},
      {"nested values", ValuesOf54(Nested(40)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = FromHex(c.hex);
    testing_support::CountingAllocator counting;
    {
      auto decoded = ComponentUpdateFromShunt(54, Span(payload));
      ASSERT_TRUE(decoded.ok());
      if (c.one_block) {
        // Counted before the call to Observed below, which decodes the payload a second time and
        // would raise the count.
        EXPECT_EQ(counting.allocations(), 1);
      }
      EXPECT_EQ(Observed(decoded), Observed(ComponentUpdateFromShuntInFull(54, Span(payload))));
    }
    // Stands outside the inner block, so the decoded update has already been destroyed.
    EXPECT_EQ(counting.outstanding_bytes(), 0);
  }
}

// Out of memory a decoder gives an error (or std::bad_alloc from making its
// text), never a value with parts missing, and leaks nothing: with every
// allocation failing, and with each one failing in turn.
TEST(PayloadCodecs, DecodersSurviveEveryAllocationFailing) {
  const auto hex_of = [](Schema_Object* object) {
    auto bytes = pbio::lib::PbioProtoBase(object).Serialize();
    return bytes ? Hex(*bytes) : "unencodable";
  };
  // Component 1000's fields: 2: "hi", 3: {1: 7}, 4: packed [1, 300].
  const std::string fields = "12 02 68 69 1a 02 08 07 22 03 01 ac 02";
  struct Case {
    const char* name;
    // Decodes, calls `done` (memory is back) and reads what it decoded.
    std::function<std::string(PayloadSpan, const std::function<void()>& done)> decode;
    std::string hex;
  };
  const Case cases[] = {
      {"component data as its own fields",
       [&](PayloadSpan p, const std::function<void()>& done) {
         auto decoded = ComponentDataFromShunt(1000, p, true);
         done();
         if (!decoded) return std::string("error");
         return hex_of(Schema_GetComponentDataFields(decoded->get()));
       },
       fields},
      {"component data in its field",
       [&](PayloadSpan p, const std::function<void()>& done) {
         auto decoded = ComponentDataFromShunt(1000, p, false);
         done();
         if (!decoded) return std::string("error");
         return hex_of(Schema_GetComponentDataFields(decoded->get()));
       },
       "c2 3e 0d " + fields},
      {"plain update",
       [&](PayloadSpan p, const std::function<void()>& done) {
         auto decoded = ComponentUpdateFromShunt(1000, p);
         done();
         if (!decoded) return std::string("error");
         // Joins values and events, so an update that lost just one of the two no longer matches
         // the full result.
         return hex_of(Schema_GetComponentUpdateFields(decoded->get())) + " / " +
                hex_of(Schema_GetComponentUpdateEvents(decoded->get()));
       },
       "12 10 c2 3e 0d " + fields + " 1a 05 c2 3e 02 08 05"},
      {"command request",
       [&](PayloadSpan p, const std::function<void()>& done) {
         auto decoded = CommandRequestFromShunt(1000, p);
         done();
         if (!decoded) return std::string("error");
         return hex_of(Schema_GetCommandRequestObject(decoded->payload.get()));
       },
       "c2 3e 0f 0a 0d " + fields},
  };
  const auto attempt = [](const Case& c, const Bytes& payload,
                          testing_support::CountingAllocator* allocator) -> std::string {
    // Calls off both kinds of failure: no further allocations in a row fail, and the single
    // failing one moves to number 2^40, far beyond what a run reaches. Without an allocator, in
    // the reference run, there is nothing to reset.
    const auto done = [allocator] {
      if (allocator == nullptr) return;
      allocator->FailNextAllocations(0);
      allocator->FailAllocationNumber(std::int64_t{1} << 40);
    };
    try {
      return c.decode(Span(payload), done);
    } catch (const std::bad_alloc&) {
      return "bad_alloc";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = FromHex(c.hex);
    // The reference result, taken with memory available; the runs below may give this or a
    // failure, but nothing in between.
    const std::string whole = attempt(c, payload, nullptr);
    ASSERT_NE(whole, "error");
    {
      testing_support::CountingAllocator allocator;
      allocator.FailNextAllocations(1 << 30);
      const std::string outcome = attempt(c, payload, &allocator);
      EXPECT_TRUE(outcome == "error" || outcome == "bad_alloc") << outcome;
      EXPECT_EQ(allocator.outstanding_bytes(), 0);
    }
    bool reached_end = false;
    // Moves the failing allocation forward one at a time. The bound of 200 only keeps the loop
    // finite.
    for (std::int64_t n = 1; !reached_end && n < 200; ++n) {
      testing_support::CountingAllocator allocator;
      allocator.FailAllocationNumber(n);
      const std::string outcome = attempt(c, payload, &allocator);
      // Ends the sweep at the first n greater than the number of allocations counted in that run.
      reached_end = allocator.allocations() < n;
      // The whole result is allowed as well, because number n may fall after the callback has
      // called the failure off.
      EXPECT_TRUE(outcome == whole || outcome == "error" || outcome == "bad_alloc")
          << "allocation " << n << " failing gives " << outcome;
      EXPECT_EQ(allocator.outstanding_bytes(), 0) << n;
    }
    // Fails if the sweep hit its bound first, in which case later allocations would have gone
    // untested.
    EXPECT_TRUE(reached_end);
  }
}

// The threshold is inclusive: 50 is kept and 49 is dropped. Ids are added out of order but
// expected in ascending order.
TEST(PayloadCodecs, ComponentIdsOfAnEntityStateSkipIdsBelowFifty) {
  auto root = pbio::lib::PbioRoot<pbio::lib::PbioProtoBase>();
  for (std::uint32_t id : {1000u, 3u, 50u, 49u}) {
    Schema_AddObject(root->GetPbioObject(), id);
  }
  const auto ids = shunt::GetComponentIds(*root);
  EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.end()),
            (std::vector<std::uint32_t>{50, 1000}));
}

}  // namespace
}  // namespace quendalith
