// Behaviour of the generated accessors, over a test message that has every
// field kind the generator supports.
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundations/testing/counting_allocator.h"
#include "schema_object/testing/pbio.h"

#include "protocol/gen_test/kinds.pbio.h"

namespace pbio_temporary::quendalith::pbio_test {
namespace {

using ::quendalith::pbio::lib::ByteSpan;
using ::quendalith::pbio::lib::Json;
using ::quendalith::pbio::lib::PbioRoot;
using Bytes = std::vector<std::uint8_t>;

using ::pbio::testing::FromHex;

// Copies the serialised bytes into a vector of their own, so tests can compare them by value with
// what FromHex returns.
Bytes Serialized(const ::quendalith::pbio::lib::PbioProtoBase& message) {
  auto bytes = message.Serialize();
  EXPECT_TRUE(bytes.ok());
  return Bytes(bytes->begin(), bytes->end());
}

std::string Debug(const Kinds& kinds) { return std::string(kinds.DebugString()); }

// Input bytes stay alive with the root for as long as the message is read.
struct ParsedKinds {
  // The bytes are moved into the member first and MergeFrom is given a span over that member, not
  // over the parameter, which is gone once the constructor returns.
  explicit ParsedKinds(Bytes bytes) : wire(std::move(bytes)) {
    EXPECT_TRUE(root->MergeFrom(ByteSpan(wire)).ok());
  }
  // Must stay declared before root: members are destroyed in reverse order, so the message goes
  // away before the bytes it may still point into.
  Bytes wire;
  PbioRoot<Kinds> root;
};

TEST(GeneratedScalars, SetGetHasClearForEveryType) {
  PbioRoot<Kinds> root;
  // The setters are const members, because a message is a view and the fields live in the object
  // behind it; a const reference is therefore enough to write through.
  const Kinds& m = *root;
  EXPECT_FALSE(m.has_i32());
  EXPECT_EQ(m.i32(), 0);
  m.set_i32(-5);
  // The wide values are chosen to expose a wrong type: -6000000000 needs more than 32 bits,
  // 4000000000 is above the int32 maximum, and 18000000000000000000 is above the int64 maximum, so
  // truncation or a signed read would change them.
  m.set_i64(-6000000000);
  m.set_u32(4000000000u);
  m.set_u64(18000000000000000000ull);
  m.set_flag(true);
  m.set_dbl(2.5);
  m.set_flt(1.25f);
  m.set_s32(-7);
  m.set_s64(-8);
  m.set_f32(9);
  m.set_f64(10);
  m.set_sf32(-11);
  m.set_sf64(-12);
  m.set_colour(Kinds_Colour_GREEN);
  m.set_shade(DARK);
  EXPECT_EQ(m.i32(), -5);
  EXPECT_EQ(m.i64(), -6000000000);
  EXPECT_EQ(m.u32(), 4000000000u);
  EXPECT_EQ(m.u64(), 18000000000000000000ull);
  EXPECT_TRUE(m.flag());
  EXPECT_EQ(m.dbl(), 2.5);
  EXPECT_EQ(m.flt(), 1.25f);
  EXPECT_EQ(m.s32(), -7);
  EXPECT_EQ(m.s64(), -8);
  EXPECT_EQ(m.f32(), 9u);
  EXPECT_EQ(m.f64(), 10u);
  EXPECT_EQ(m.sf32(), -11);
  EXPECT_EQ(m.sf64(), -12);
  EXPECT_EQ(m.colour(), Kinds::Colour::Kinds_Colour_GREEN);
  EXPECT_EQ(m.shade(), DARK);
  EXPECT_TRUE(m.has_sf64());
  // Clearing removes presence as well as the value: has turns false, the getter falls back to 0,
  // and the key sf64 is missing from the JSON below.
  m.clear_sf64();
  EXPECT_FALSE(m.has_sf64());
  EXPECT_EQ(m.sf64(), 0);
  EXPECT_EQ(Debug(m),
            R"({"colour":2,"dbl":2.5,"f32":9,"f64":10,"flag":true,"flt":1.25,"i32":-5,)"
            R"("i64":-6000000000,"s32":-7,"s64":-8,"sf32":-11,"shade":-2,"u32":4000000000,)"
            R"("u64":18000000000000000000})");
}

TEST(GeneratedScalars, SettersReplaceEveryEarlierValue) {
  PbioRoot<Kinds> root;
  root->set_i32(1);
  root->set_i32(2);
  // Tag 08 is field 1 as a varint, and it occurs once: the setter replaced the 1 instead of
  // appending a second value to the field.
  EXPECT_EQ(Serialized(*root), FromHex("08 02"));
  root->set_text("a");
  root->set_text("bc");
  EXPECT_EQ(root->text(), "bc");
  // Tag 72 is field 14 with a length (14 * 8 + 2 = 114 = 0x72), followed by length 2 and the
  // letters "bc".
  EXPECT_EQ(Serialized(*root), FromHex("08 02 72 02 62 63"));
}

// Wire input may hold a singular field several times: the last value wins,
// and the JSON form shows it once.
TEST(GeneratedScalars, RepeatedOccurrencesOfASingularFieldReadAsTheLast) {
  // The input interleaves the two fields: i32 1, text "a", i32 2, text "b". The last value is
  // picked per field, whatever stands between the occurrences.
  ParsedKinds parsed(FromHex("08 01 72 01 61 08 02 72 01 62"));
  EXPECT_TRUE(parsed.root->has_i32());
  EXPECT_EQ(parsed.root->i32(), 2);
  EXPECT_EQ(parsed.root->text(), "b");
  EXPECT_EQ(parsed.root->DebugString(), R"({"i32":2,"text":"b"})");
}

// A field set to its default value still counts as present and is rendered; only a field that was
// not set is left out. A message without any fields renders as null rather than as an empty
// object, at the top level and when nested.
TEST(GeneratedScalars, ExplicitZeroIsPresentAbsentIsNot) {
  struct Case {
    const char* name;
    void (*fill)(const Kinds&);
    const char* json;
  };
  const Case cases[] = {
      {"nothing", [](const Kinds&) {}, "null"},
      {"zero int", [](const Kinds& m) { m.set_i32(0); }, R"({"i32":0})"},
      {"false", [](const Kinds& m) { m.set_flag(false); }, R"({"flag":false})"},
      {"empty string", [](const Kinds& m) { m.set_text(""); }, R"({"text":""})"},
      {"empty bytes", [](const Kinds& m) { m.set_data(ByteSpan()); }, R"({"data":""})"},
      {"zero double", [](const Kinds& m) { m.set_dbl(0.0); }, R"({"dbl":0.0})"},
      {"unset enum", [](const Kinds& m) { m.set_colour(Kinds_Colour_COLOUR_UNSET); },
       R"({"colour":0})"},
      {"empty nested message", [](const Kinds& m) { m.add_inner(); }, R"({"inner":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbioRoot<Kinds> root;
    c.fill(*root);
    EXPECT_EQ(std::string(root->DebugString()), c.json);
  }
}

// Each byte becomes two lowercase hex digits joined by dashes, with leading zeros kept (0x0a gives
// "0a"). Reading data back confirms that the rendering is a matter of the text form and the stored
// bytes are unchanged.
TEST(GeneratedBytes, RenderAsHexPairs) {
  struct Case {
    Bytes data;
    const char* json;
  };
  const Case cases[] = {
      {{0x00, 0xff, 0x10}, R"({"data":"00-ff-10"})"},
      {{0x0a}, R"({"data":"0a"})"},
      {{}, R"({"data":""})"},
  };
  for (const Case& c : cases) {
    PbioRoot<Kinds> root;
    root->set_data(ByteSpan(c.data));
    EXPECT_EQ(std::string(root->DebugString()), c.json);
    EXPECT_EQ(Bytes(root->data().begin(), root->data().end()), c.data);
  }
}

// The two occurrences are joined into one object when inner is read, so a field set in just one of
// them survives, and a field set in both gives the later value: a is 7, s is "x".
TEST(GeneratedMessages, SingularMessageOccurringTwiceIsMergedOnRead) {
  // inner {a: 5} then inner {a: 7, s: "x"}.
  ParsedKinds parsed(FromHex("8a 01 02 08 05 8a 01 05 08 07 12 01 78"));
  ASSERT_TRUE(parsed.root->has_inner());
  auto inner = parsed.root->inner();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->a(), 7);
  EXPECT_EQ(inner->s(), "x");
  // After the read the parent holds the field once.
  EXPECT_EQ(Pbio_GetObjectCount(parsed.root->GetPbioObject(), 17), 1u);
  // The bytes differ from the input because the read merged the objects. Tag 8a 01 is field 17,
  // and inside it field 1 now holds both values as one packed run, 0a 02 05 07; the getter still
  // returns the last of them, 7.
  EXPECT_EQ(Serialized(*parsed.root), FromHex("8a 01 07 0a 02 05 07 12 01 78"));
  EXPECT_EQ(parsed.root->DebugString(), R"({"inner":{"a":7,"s":"x"}})");
}

TEST(GeneratedMessages, AbsentMessageIsAnEmptyOptional) {
  PbioRoot<Kinds> root;
  // Reading an absent message must not create it, so has_inner is still false after this call.
  EXPECT_FALSE(root->inner().has_value());
  EXPECT_FALSE(root->has_inner());
  auto inner = root->add_inner();
  inner.set_a(3);
  EXPECT_EQ(root->inner()->a(), 3);
  // A second adder replaces the first object.
  root->add_inner();
  // The 3 belonged to the replaced object; the new one has no fields set, so a reads as the
  // default 0.
  EXPECT_EQ(root->inner()->a(), 0);
  EXPECT_EQ(Pbio_GetObjectCount(root->GetPbioObject(), 17), 1u);
}

TEST(GeneratedMessages, RepeatedMessagesByVectorIndexAndAppend) {
  PbioRoot<Kinds> root;
  EXPECT_EQ(root->inners_size(), 0u);
  EXPECT_TRUE(root->inners().empty());
  // append_inners adds an element and keeps the earlier ones, in contrast to add_inner on the
  // singular field, which replaces.
  root->append_inners().set_a(1);
  root->append_inners().set_a(2);
  auto inners = root->inners();
  ASSERT_EQ(inners.size(), 2u);
  EXPECT_EQ(inners[0].a(), 1);
  EXPECT_EQ(inners[1].a(), 2);
  EXPECT_EQ(root->inners(1).a(), 2);
  // Past the end: a view that reads as empty and is not part of the message.
  Kinds_Inner past = root->inners(5);
  EXPECT_EQ(past.a(), 0);
  // The write goes nowhere: an index past the end neither grows the list nor reaches an existing
  // element, so the size stays 2.
  past.set_a(9);
  EXPECT_EQ(root->inners_size(), 2u);
  EXPECT_EQ(root->DebugString(), R"({"inners":[{"a":1},{"a":2}]})");
  root->clear_inners();
  EXPECT_EQ(root->DebugString(), "null");
}

// Repeated fields keep their values in the order added, and an empty string is an element like any
// other, so names has two entries. The JSON renders each list as an array, with enums as their
// numbers and bytes as hex pairs.
TEST(GeneratedRepeated, ScalarsStringsAndBytes) {
  PbioRoot<Kinds> root;
  root->add_numbers(3);
  root->add_numbers(-1);
  root->add_names("a");
  root->add_names("");
  const Bytes blob = {0x01, 0xab};
  root->add_blobs(ByteSpan(blob));
  root->add_colours(Kinds_Colour_RED);
  root->add_flags(true);
  root->add_flags(false);
  root->add_deltas(-3);
  root->add_weights(0.5);
  EXPECT_EQ(root->numbers(), (::quendalith::qsl::vector<std::int32_t>{3, -1}));
  EXPECT_EQ(root->numbers_size(), 2u);
  EXPECT_EQ(root->numbers(1), -1);
  ASSERT_EQ(root->names().size(), 2u);
  EXPECT_EQ(root->names(0), "a");
  EXPECT_EQ(root->names(1), "");
  EXPECT_EQ(root->blobs_size(), 1u);
  EXPECT_EQ(root->colours()[0], Kinds_Colour_RED);
  EXPECT_EQ(root->flags(), (::quendalith::qsl::vector<bool>{true, false}));
  EXPECT_EQ(root->deltas()[0], -3);
  EXPECT_EQ(std::string(root->DebugString()),
            R"({"blobs":["01-ab"],"colours":[1],"deltas":[-3],"flags":[true,false],)"
            R"("names":["a",""],"numbers":[3,-1],"weights":[0.5]})");
}

// A packed run and single values of one field read as one list.
TEST(GeneratedRepeated, PackedAndUnpackedValuesReadAlike) {
  // Tag 90 01 is field 18 as a single varint and 92 01 the same field with a length. The input is
  // thus 5 alone, then a run of 1 and 2, then 7 alone, and the order on the wire is kept across
  // both forms.
  ParsedKinds parsed(FromHex("90 01 05 92 01 02 01 02 90 01 07"));
  EXPECT_EQ(parsed.root->numbers(), (::quendalith::qsl::vector<std::int32_t>{5, 1, 2, 7}));
}

TEST(GeneratedMaps, MalformedEntriesAreReportedSkippedAndListed) {
  // counts entries: {key 7, value 2}, {value 3}, {key 7, value 4}, {key 9}.
  ParsedKinds parsed(FromHex("c2 01 04 08 07 10 02 c2 01 02 10 03 c2 01 04 08 07 10 04 c2 01 02 08 09"));
  const Kinds& m = *parsed.root;
  // The size counts entries as they lie on the wire, including malformed and duplicate ones, so it
  // can exceed the size of the map built from them.
  EXPECT_EQ(m.counts_size(), 4u);
  auto first = m.counts_at_index(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first, 7u);
  EXPECT_EQ(first->second, 2);
  auto second = m.counts_at_index(1);
  ASSERT_TRUE(second.has_error());
  EXPECT_EQ(second.message(), "Entry is missing the key field");
  auto fourth = m.counts_at_index(3);
  ASSERT_TRUE(fourth.has_error());
  EXPECT_EQ(fourth.message(), "Entry is missing the value field");
  // An index past the end gives the same error as an entry without a key, so the message alone
  // does not tell the two apart; compare the index with counts_size() for that.
  auto past = m.counts_at_index(4);
  ASSERT_TRUE(past.has_error());
  EXPECT_EQ(past.message(), "Entry is missing the key field");
  // Only entries 0 and 2 have both key and value. They share key 7, and the later one wins, which
  // leaves a single pair with value 4.
  auto map = m.counts_as_map();
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(7), 4);
  // Malformed entries are listed beside the good ones with their wire index and whichever half
  // they do have: entry 1 shows its value 3, entry 3 its key as the string "9".
  EXPECT_EQ(m.DebugString(),
            R"({"counts":{"7":4,"_malformed_entries":[{"index":1,"value":3},{"index":3,"key":"9"}]}})");
}

TEST(GeneratedMaps, AppendReadBackAndClear) {
  PbioRoot<Kinds> root;
  const Kinds& m = *root;
  // Appending does not look for an existing key: both entries with key 5 are stored, and the
  // duplicate is resolved only when the map is built, in favour of 51.
  m.counts_append(5, 50);
  m.counts_append(5, 51);
  m.inner_map_append(2).set_a(20);
  // An entry whose value message has no fields set is still well formed; it renders as null and is
  // not listed among the malformed ones.
  m.inner_map_append(3);
  const Bytes value = {0x00, 0x07};
  m.named_append("k", ByteSpan(value));
  m.colour_map_append(1, Kinds_Colour_GREEN);
  EXPECT_EQ(m.counts_size(), 2u);
  EXPECT_EQ(m.counts_as_map().at(5), 51);
  auto inner = m.inner_map_at_index(0);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->second.a(), 20);
  EXPECT_EQ(m.named_as_map().at("k").size(), 2u);
  EXPECT_EQ(m.colour_map_as_map().at(1), Kinds_Colour_GREEN);
  // Bytes as a map value render as an array of numbers, [0,7], whereas a plain bytes field renders
  // as hex pairs.
  EXPECT_EQ(std::string(m.DebugString()),
            R"({"colour_map":{"1":2},"counts":{"5":51},"inner_map":{"2":{"a":20},"3":null},)"
            R"("named":{"k":[0,7]}})");
  m.clear_counts();
  EXPECT_EQ(m.counts_size(), 0u);
  EXPECT_TRUE(m.counts_as_map().empty());
}

// Setting any member of the group removes whichever one was set before, for message members
// through their adder and for the scalar third through its setter. The steps go from message to
// message, message to scalar and scalar back to message.
TEST(GeneratedOneof, AdderClearsTheWholeGroup) {
  PbioRoot<Kinds> root;
  const Kinds& m = *root;
  m.add_first().set_a(1);
  EXPECT_TRUE(m.has_first());
  m.add_second().set_a(2);
  EXPECT_FALSE(m.has_first());
  EXPECT_TRUE(m.has_second());
  m.set_third(3);
  EXPECT_FALSE(m.has_second());
  EXPECT_EQ(m.third(), 3);
  m.add_first();
  EXPECT_FALSE(m.has_third());
  // Fields outside the group are untouched, and adders outside any group
  // clear only their own field.
  m.set_i32(4);
  m.add_inner();
  m.add_entity();
  m.add_second();
  EXPECT_EQ(m.i32(), 4);
  EXPECT_EQ(m.DebugString(), R"({"entity":null,"i32":4,"inner":null,"second":null})");
}

TEST(GeneratedUnknownFields, ListedOnceAndRenderedByNumber) {
  // Known field 1, unknown 40 twice and 99 once.
  ParsedKinds parsed(FromHex("08 01 c0 02 05 c0 02 06 98 06 01"));
  // Tag c0 02 is field 40 and 98 06 is field 99, both as varints. Field 40 occurs twice but is
  // listed once, and its two values render as an array, while the single value of 99 renders bare.
  EXPECT_EQ(parsed.root->UnknownFieldIds(), (::quendalith::qsl::vector<std::uint32_t>{40, 99}));
  EXPECT_EQ(parsed.root->DebugString(), R"({"40":[5,6],"99":1,"i32":1})");
  // A known number with another wire form is still known.
  ParsedKinds other(FromHex("0a 00"));
  // Whether a field is known depends on its number alone: field 1 arrives here with a length of
  // zero instead of as a varint, and still isn't reported.
  EXPECT_TRUE(other.root->UnknownFieldIds().empty());
}

TEST(GeneratedJson, TextIsEscapedAsAsciiAndInvalidUtf8Replaced) {
  struct Case {
    Bytes text;
    const char* json;
  };
  const Case cases[] = {
      {{0xc3, 0xa9}, R"({"text":"\u00e9"})"},
      {{0xff}, R"({"text":"\ufffd"})"},
      {{'a', 0xf0, 0x9f, 0x98, 0x80}, R"({"text":"a\ud83d\ude00"})"},
      {{'"', '\\', 0x01}, R"({"text":"\"\\\u0001"})"},
  };
  for (const Case& c : cases) {
    PbioRoot<Kinds> root;
    root->set_text(root->Copy(std::string_view(reinterpret_cast<const char*>(c.text.data()),
                                               c.text.size())));
    EXPECT_EQ(std::string(root->DebugString()), c.json);
  }
}

// ToJson fills a value handed to it, and the assignment converts the message implicitly; both must
// lead to the same JSON, so callers may use either.
TEST(GeneratedJson, ToJsonAndToJsonHookAgree) {
  PbioRoot<Kinds> root;
  root->set_i32(1);
  root->add_entity().set_id(-4);
  Json direct;
  root->ToJson(direct);
  Json converted = *root;
  EXPECT_EQ(direct, converted);
  EXPECT_EQ(root->DebugString(), R"({"entity":{"id":-4},"i32":1})");
}

// out["inner"] starts a chain of first children: objects down to the
// rendering depth cap, then the hex of what lies below (a children field).
void ExpectChainCappedAsHex(Json& out) {
  // The walk follows the first child from object to object and stops at the first value that isn't
  // one. It relies on every object in the chain having a children array with an element, as both
  // callers build it.
  const Json* at = &out["inner"];
  std::uint32_t objects = 0;
  while (at->is_object()) {
    at = &(*at)["children"][0];
    ++objects;
  }
  EXPECT_EQ(objects, ::quendalith::pbio::lib::kMaxJsonDepth);
  ASSERT_TRUE(at->is_string());
  // 1a is the tag of field 3 with a length, which is children; the hex therefore starts at the
  // next nested message, with its tag included.
  EXPECT_EQ(at->get<::quendalith::qsl::string>().substr(0, 3), "1a-");
}

// A chain of nested messages deeper than any real one renders down to a
// fixed depth, then as hex of the rest.
TEST(GeneratedJson, DeepRecursionIsCapped) {
  PbioRoot<Kinds> root;
  Kinds_Inner level = root->add_inner();
  // Each pass moves level to the child just appended, so the messages form one chain and not 150
  // siblings; a is set on the deepest one alone.
  for (int i = 0; i < 150; ++i) level = level.append_children();
  level.set_a(1);
  Json out;
  root->ToJson(out);
  ExpectChainCappedAsHex(out);
}

// The same for hostile wire input: rendering parses nothing below the cap,
// so the message still serialises to the bytes it was read from.
TEST(GeneratedJson, DeepWireInputRendersAndStaysSerialisable) {
  // Writes one length-delimited field: the tag bytes, the payload size as a varint, then the
  // payload. The tag comes in two parts because it may need one byte or more.
  auto wrap = [](std::uint8_t tag_first, std::initializer_list<std::uint8_t> tag_rest,
                 const Bytes& payload) {
    Bytes out{tag_first};
    out.insert(out.end(), tag_rest);
    std::size_t length = payload.size();
    // Emits seven bits at a time, lowest first, with the high bit saying that more follow; the
    // cast drops everything above the low byte. A length of 300 gives ac, then 300 >> 7 = 2 ends
    // the loop and gives 02.
    while (length >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(length | 0x80));
      length >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  Bytes inner = FromHex("08 01");
  for (int i = 0; i < 1000; ++i) inner = wrap(0x1a, {}, inner);  // children, unparsed
  ParsedKinds parsed(wrap(0x8a, {0x01}, inner));                  // Kinds.inner
  Json out;
  parsed.root->ToJson(out);
  ExpectChainCappedAsHex(out);
  // Parsing a nested message can change how it is written back, so identical bytes show that
  // rendering left the input's encoding as it was.
  EXPECT_EQ(Serialized(*parsed.root), parsed.wire);
  EXPECT_FALSE(parsed.root->GetError().has_value());
}

// The empty default has nothing to write into, so setters, adders and appends are dropped without
// an error and each getter gives its default.
TEST(GeneratedEmptyDefault, ReadsAsEmptyAndIgnoresWrites) {
  Kinds m = Kinds::EmptyDefault();
  m.set_i32(5);
  m.add_numbers(1);
  m.counts_append(1, 2);
  EXPECT_EQ(m.i32(), 0);
  EXPECT_FALSE(m.has_i32());
  EXPECT_TRUE(m.numbers().empty());
  EXPECT_FALSE(m.inner().has_value());
  EXPECT_EQ(m.inners(0).a(), 0);
  EXPECT_EQ(m.counts_size(), 0u);
  // An adder on an empty default returns another empty default, so a chain of calls on nested
  // messages is ignored all the way down.
  EXPECT_TRUE(m.add_inner().IsEmptyDefault());
  EXPECT_EQ(m.DebugString(), "null");
}

// The text form runs out of memory at any allocation without harm: the
// call throws or gives the whole text, and what it had built is freed (a
// value half turned into an object or array would fail its own checks).
TEST(GeneratedJson, EveryRefusedAllocationLeavesTheTextWholeOrThrows) {
  // The input supplies what the setters can't: a counts entry without a key, and unknown fields 40
  // (twice) and 99. The calls below add lists, nested messages and maps, so that allocations fail
  // in many different parts of the rendering.
  ParsedKinds parsed(FromHex("c2 01 04 08 07 10 02 c2 01 02 10 03 c0 02 05 c0 02 06 98 06 01"));
  const Kinds& m = *parsed.root;
  m.add_numbers(3);
  m.add_numbers(-1);
  m.add_names("a");
  m.append_inners().set_a(1);
  m.append_inners().set_a(2);
  m.inner_map_append(2).set_a(20);
  const Bytes value = {0x00, 0x07};
  m.named_append("k", ByteSpan(value));
  m.add_inner().set_a(5);
  // Rendered before any counter exists, so it is the undisturbed text that later attempts are
  // compared with.
  const std::string whole = Debug(m);
  bool completed = false;
  // Refuses the first allocation, then the second, and so on, until a run gets through without any
  // refusal, meaning that n has passed the last allocation made. The limit of 10000 only keeps the
  // loop finite.
  for (std::int64_t n = 1; !completed && n < 10000; ++n) {
    ::quendalith::testing_support::CountingAllocator counter;
    counter.FailAllocationNumber(n);
    try {
      const std::string text = Debug(m);
      EXPECT_EQ(text, whole) << "allocation " << n;
      // A whole text alone isn't enough to stop: a run may absorb a refused allocation and still
      // complete, and later allocations would then go untested.
      completed = counter.failures() == 0;
    } catch (const std::bad_alloc&) {
    }
  }
  // Fails if the loop ended at its limit, in which case not every allocation had been tried.
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace pbio_temporary::quendalith::pbio_test
