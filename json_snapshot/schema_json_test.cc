/*
 * Checks the C functions that turn schema objects into JSON text and back, using a schema bundle
 * that the fixture loads for each test. Tests on whole objects fill a component with edge values,
 * dump it, and then compare the text, hand it to Python, or load it back and compare values or
 * wire bytes. Reader tests go the other way and feed JSON strings in, comparing the complete error
 * text with its path. Failures come back as a null or zero result plus a last-error text. That
 * text and the last warning belong to the calling thread and are reset by its next dump or load,
 * so a test must read them before making another such call.
 */
#include "json_snapshot/schema_json.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundations/base64.h"
#include "json_snapshot/testing/json.h"

namespace quendalith::schema::json_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SchemaJsonTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use the bundle without
  // checking it again. The null check comes first because the second line passes the pointer on.
  void SetUp() override {
    ASSERT_NE(bundle_, nullptr);
    ASSERT_EQ(Schema_Bundle_GetError(bundle_.get()), nullptr)
        << Schema_Bundle_GetError(bundle_.get());
  }

  // Fills every field of qw.All with values at the edges of their types.
  static void FillAll(Schema_Object* o) {
    // -0.5 is exact in binary, so the Python side can compare it with plain equality.
    Schema_AddDouble(o, 1, -0.5);
    // JSON has no number for infinity; the dump writes this as the string "Infinity".
    Schema_AddFloat(o, 2, std::numeric_limits<float>::infinity());
    Schema_AddInt32(o, 3, std::numeric_limits<std::int32_t>::min());
    Schema_AddInt64(o, 4, std::numeric_limits<std::int64_t>::min());
    Schema_AddUint32(o, 5, 4294967295u);
    // This is 2^64-1, far above 2^53-1, so a full object produces the large-number warning when
    // dumped.
    Schema_AddUint64(o, 6, 18446744073709551615ull);
    Schema_AddSint32(o, 7, -7);
    // Exactly 2^53-1, the largest value that the "greater than 2^53-1" warning does not cover.
    Schema_AddSint64(o, 8, 9007199254740991);
    Schema_AddFixed32(o, 9, 9);
    Schema_AddFixed64(o, 10, 10);
    Schema_AddSfixed32(o, 11, -11);
    Schema_AddSfixed64(o, 12, -12);
    Schema_AddBool(o, 13, 1);
    static const char kText[] = "h\xc3\xa9llo";
    // The length leaves out the terminating NUL: the text is 6 bytes (5 characters, with é taking
    // two), while sizeof gives 7.
    Schema_AddBytes(o, 14, reinterpret_cast<const std::uint8_t*>(kText), sizeof kText - 1);
    // The zero byte shows that length comes from the count and not from a terminator. In base64
    // these bytes are "/wD7", and the slash tells the standard alphabet from the URL-safe one,
    // which would use an underscore.
    static const std::uint8_t kBytes[] = {0xff, 0x00, 0xfb};
    Schema_AddBytes(o, 15, kBytes, sizeof kBytes);
    // 2^63-1, the top of the valid entity ID range. It is dumped as a string, not a number, unlike
    // the int64 in field 4.
    Schema_AddEntityId(o, 16, 9223372036854775807);
    Schema_AddEnum(o, 17, 2);
    // One element is the most an option field may hold; WriterErrorsAndWarnings adds a second to
    // field 18 to provoke an error.
    Schema_AddInt32(o, 18, 42);
    // Each AddObject on field 19 appends another list element and returns it, so the list becomes
    // [{"a": 1}, {"a": 2}].
    Schema_AddInt32(Schema_AddObject(o, 19), 1, 1);
    Schema_AddInt32(Schema_AddObject(o, 19), 1, 2);
    // Both map entries use the key "k" on purpose. The dump must keep the duplicates in this
    // order, true and then false, because a map is written as an array of key/value objects and
    // not as a JSON object.
    for (bool flag : {true, false}) {
      Schema_Object* entry = Schema_AddObject(o, 20);
      static const char kKey[] = "k";
      Schema_AddBytes(entry, 1, reinterpret_cast<const std::uint8_t*>(kKey), 1);
      Schema_AddBool(entry, 2, flag ? 1 : 0);
    }
    // Inside an entity the field number is the component ID. The dump replaces it with the
    // component's name, here "qw.Plain".
    Schema_Object* entity = Schema_AddObject(o, 21);
    Schema_AddDouble(Schema_AddObject(entity, kPlainComponent), 1, 2.5);
    // Fields 22, 23 and 24 get 100, 101 and 102, and appear in the JSON as arr_0, arr_1 and arr_2.
    for (std::uint32_t i = 0; i < 3; ++i) Schema_AddInt32(o, 22 + i, 100 + static_cast<int>(i));
  }

  // Reports a failed dump without stopping the test and then returns an empty string. The text is
  // copied into the returned string before json releases it.
  std::string Dump(Schema_ComponentData* data) {
    JsonPtr json(Schema_Json_DumpComponentData(bundle_.get(), kAllComponent, data));
    EXPECT_NE(json, nullptr) << Text(Schema_Json_GetLastError());
    return json ? Schema_Json_GetJsonString(json.get()) : "";
  }

  // The error of loading `text` as an update of the component.
  std::string UpdateError(std::uint32_t component, const std::string& text) {
    // An update may leave out top-level fields, so a case can name just the field it is about.
    // Objects nested inside lists and events must still be complete. A successful load gives
    // "loaded", which lets one table hold both refused and accepted inputs.
    UpdatePtr update(Schema_Json_LoadComponentUpdate(bundle_.get(), component, text.c_str()));
    return update ? "loaded" : Text(Schema_Json_GetLastError());
  }

  // Initialised while the fixture is constructed, which is before SetUp runs and checks it.
  BundlePtr bundle_ = LoadTestBundle();
};

// Python's json module reads the dump to the exact values, base64 that
// Python accepts, every element of the field array; loading the dump back
// gives the same wire bytes.
TEST_F(SchemaJsonTest, DumpParsesInPythonAndLoadsBackToSameBytes) {
  DataPtr data(Schema_CreateComponentData());
  FillAll(Schema_GetComponentDataFields(data.get()));
  const std::string text = Dump(data.get());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_THAT(text, HasSubstr("\"h\xc3\xa9llo\""));  // UTF-8, not escaped
  // Matched as a substring because several warnings are joined by newlines, and i64 at -2^63 also
  // lies outside the range that is free of warnings.
  EXPECT_THAT(Text(Schema_Json_GetLastWarning()),
              HasSubstr("Storing a number greater than 2^53-1"));

  const std::string path = ::testing::TempDir() + "/dump.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path) << text;
  // The script removes "by" first, since base64 is compared after decoding, with validate=True
  // refusing characters outside the standard alphabet. The last assert adds "by" back to the
  // expected names and compares the key order, so the dump must write the top-level keys sorted.
  const std::string script = R"PY(
import base64, json, sys
v = json.load(open(sys.argv[1]))
want = {"d": -0.5, "f": "Infinity", "i32": -2147483648, "i64": -9223372036854775808,
        "u32": 4294967295, "u64": 18446744073709551615, "s32": -7, "s64": 9007199254740991,
        "f32": 9, "f64": 10, "sf32": -11, "sf64": -12, "b": True, "s": "h\u00e9llo",
        "e": "9223372036854775807", "c": "GREEN", "o": [42], "l": [{"a": 1}, {"a": 2}],
        "m": [{"key": "k", "value": True}, {"key": "k", "value": False}],
        "ent": {"qw.Plain": {"x": 2.5}}, "arr_0": 100, "arr_1": 101, "arr_2": 102}
by = base64.b64decode(v.pop("by"), validate=True)
assert by == b"\xff\x00\xfb", by
assert v == want, (v, want)
assert list(json.loads(open(sys.argv[1]).read()).keys()) == sorted(want.keys() | {"by"})
)PY";
  const std::string script_path = ::testing::TempDir() + "/check_dump.py";
  std::ofstream(script_path) << script;
  const std::string command = "/usr/bin/python3 " + script_path + " " + path;
  // A failed assert or a JSON syntax error ends Python with a non-zero status, which system passes
  // on.
  EXPECT_EQ(std::system(command.c_str()), 0) << text;

  DataPtr loaded(Schema_Json_LoadComponentData(bundle_.get(), kAllComponent, text.c_str()));
  ASSERT_NE(loaded, nullptr) << Text(Schema_Json_GetLastError());
  // A successful load leaves both texts null. It therefore clears the warning left by the dump,
  // and reading the same large numbers back raises no new one.
  EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
  EXPECT_EQ(Schema_Json_GetLastWarning(), nullptr);
  EXPECT_EQ(Serialized(Schema_GetComponentDataFields(loaded.get())),
            Serialized(Schema_GetComponentDataFields(data.get())));
}

TEST_F(SchemaJsonTest, NanAndInfinitiesRoundTripAndOtherSpellingsFail) {
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* o = Schema_GetComponentDataFields(data.get());
  FillAll(o);
  // FillAll has already put values in fields 1 and 2. For a field that holds a single value the
  // one added last counts, so the dump shows these and not -0.5 and Infinity.
  Schema_AddDouble(o, 1, std::nan(""));
  Schema_AddFloat(o, 2, -std::numeric_limits<float>::infinity());
  const std::string text = Dump(data.get());
  EXPECT_THAT(text, HasSubstr("\"d\":\"NaN\""));
  EXPECT_THAT(text, HasSubstr("\"f\":\"-Infinity\""));
  DataPtr loaded(Schema_Json_LoadComponentData(bundle_.get(), kAllComponent, text.c_str()));
  ASSERT_NE(loaded, nullptr) << Text(Schema_Json_GetLastError());
  Schema_Object* back = Schema_GetComponentDataFields(loaded.get());
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(Schema_GetDouble(back, 1)));
  EXPECT_EQ(Schema_GetFloat(back, 2), -std::numeric_limits<float>::infinity());
}

// One load of json as an update of component. The error is the complete expected text, or "loaded"
// where the input must be accepted.
struct ReadCase {
  std::uint32_t component;
  const char* json;
  const char* error;
};

// Every error text of the reader, with the path of the value at fault;
// integers, floats and entity ids out of range or with trailing text are
// refused rather than wrapped.
TEST_F(SchemaJsonTest, ReaderErrorsNameValueAndPath) {
  // Taken from the decoder itself, so the expectation follows its wording. The message is copied
  // while the temporary result still exists.
  const std::string base64_error(Base64Decode("abc").message());
  // Range rows sit just past the limit, such as 2147483648 = 2^31 for int32. Fractions are cut
  // before the range check: u64 -1.5 becomes -1 and is refused, while u32 -0.9 becomes 0 and
  // loads. Reading goes on after a bad element, so l[1] and l[2] are both reported, one per line.
  // Paths use an index for list and map elements, ".key" inside a map entry and the component name
  // in brackets inside an entity.
  const ReadCase cases[] = {
      {kAllComponent, "[]", "JSON component update is of type 'array', but was expecting an object."},
      {kAllComponent, R"({"i32": "x"})", "While processing i32: Expected JSON number type, got string."},
      {kAllComponent, R"({"u32": -1})", "While processing u32: Number -1 is outside the range of uint32."},
      {kAllComponent, R"({"i32": 2147483648})", "While processing i32: Number 2147483648 is outside the range of int32."},
      {kAllComponent, R"({"sf32": -2147483649})", "While processing sf32: Number -2147483649 is outside the range of sfixed32."},
      {kAllComponent, R"({"i64": 1e300})", "While processing i64: Number 1e+300 is outside the range of int64."},
      {kAllComponent, R"({"u64": -1.5})", "While processing u64: Number -1.5 is outside the range of uint64."},
      {kAllComponent, R"({"f": 1e39})", "While processing f: Number 1e+39 is outside the range of float."},
      {kAllComponent, R"({"d": "nan"})", "While processing d: Invalid double value. Should be a JSON number, or the string NaN, Infinity or -Infinity."},
      {kAllComponent, R"({"f": "inf"})", "While processing f: Invalid float value. Should be a JSON number, or the string NaN, Infinity or -Infinity."},
      {kAllComponent, R"({"d": true})", "While processing d: Expected JSON number or string type, got boolean."},
      {kAllComponent, R"({"b": 1})", "While processing b: Expected JSON boolean type, got number."},
      {kAllComponent, R"({"s": null})", "While processing s: Expected JSON string type, got null."},
      {kAllComponent, R"({"e": "12abc"})", "While processing e: Entity ID '12abc' not valid. Should be a numerical value."},
      {kAllComponent, R"({"e": "x"})", "While processing e: Entity ID 'x' not valid. Should be a numerical value."},
      {kAllComponent, R"({"e": "0"})", "While processing e: Entity ID '0' is outside the range of valid entity IDs. Should be in the range [1, 2^63-1]."},
      {kAllComponent, R"({"e": "9223372036854775808"})", "While processing e: Entity ID '9223372036854775808' is outside the range of valid entity IDs. Should be in the range [1, 2^63-1]."},
      {kAllComponent, R"({"c": "BLUE"})", "While processing c: Enum value 'BLUE' does not exist in enum 'qw.Color'."},
      {kAllComponent, R"({"c": 2})", "While processing c: Expected JSON string type, got number."},
      {kAllComponent, R"({"o": [1, 2]})", "While processing o: JSON value for option field has 2 elements. Expected 0 or 1 elements."},
      {kAllComponent, R"({"o": {"a": 1}})", "While processing o: JSON value for option field is of type 'object', but was expecting an array."},
      {kAllComponent, R"({"l": 1})", "While processing l: JSON value for list field is of type 'number', but was expecting an array."},
      {kAllComponent, R"({"l": [{"a": 1}, {}, 3]})", "While processing l[1]: JSON object does not contain field 'a'.\nWhile processing l[2]: JSON value is of type 'number', but was expecting an object."},
      {kAllComponent, R"({"m": "x"})", "While processing m: JSON value for map field is of type 'string', but was expecting an array."},
      {kAllComponent, R"({"m": [1]})", "While processing m[0]: JSON value for map field 'm' does not contain a \"key\" property.\nWhile processing m[0]: JSON value for map field 'm' does not contain a \"value\" property."},
      {kAllComponent, R"({"m": [{"key": "k", "value": true, "x": 1}]})", "While processing m[0]: JSON value for map field 'm' contains 3 entries. Expected 2."},
      {kAllComponent, R"({"m": [{"key": 1, "value": true}]})", "While processing m[0].key: Expected JSON string type, got number."},
      {kAllComponent, R"({"ent": 1})", "While processing ent: Expected JSON object type, got number."},
      {kAllComponent, R"({"ent": {"qw.Nope": {}}})", "While processing ent[qw.Nope]: Component 'qw.Nope' not found in schema bundle."},
      {kAllComponent, R"({"ent": {"__entity_id": 5}})", "While processing ent.__entity_id: Expected JSON string type, got number."},
      {kAllComponent, R"({"ent": {"qw.Plain": []}})", "While processing ent[qw.Plain]: JSON component data is of type 'array', but was expecting an object."},
      {kAllComponent, R"({"ent": {"qw.Plain": {}}})", "While processing ent[qw.Plain]: JSON component data does not contain field 'x'."},
      {kAllComponent, R"({"arr_2": "x"})", "While processing arr_2: Expected JSON number type, got string."},
      {kPlainComponent, R"({"moved": 3})", "While processing moved: JSON value for event is of type 'number', but was expecting an array."},
      {kPlainComponent, R"({"moved": [{"a": 1}, {"b": 1}]})", "While processing moved[1]: JSON object does not contain field 'a'."},
      {kAllComponent, R"({"i32": 2.9, "u32": -0.9, "o": [], "l": [], "e": "7", "by": ""})", "loaded"},
  };
  for (const ReadCase& c : cases) {
    // The whole text is compared, so an extra error line fails the case as well.
    EXPECT_EQ(UpdateError(c.component, c.json), c.error) << c.json;
  }
  // The reader must put the field path in front of the decoder's own message.
  EXPECT_EQ(UpdateError(kAllComponent, R"({"by": "abc"})"), "While processing by: " + base64_error);
}

TEST_F(SchemaJsonTest, UpdateReadsFractionsTowardZeroAndMarksEmptyCollectionsCleared) {
  UpdatePtr update(Schema_Json_LoadComponentUpdate(
      bundle_.get(), kAllComponent,
      R"({"i32": -2.9, "u32": 3.9, "o": [], "l": [], "m": null, "by": "", "ignored": 1})"));
  EXPECT_EQ(update, nullptr);  // null is not an array, but the field is still cleared
  EXPECT_EQ(Text(Schema_Json_GetLastError()),
            "While processing m: JSON value for map field is of type 'null', but was expecting "
            "an array.");
  // The same input without "m". The unknown name "ignored" does not make the load fail.
  update.reset(Schema_Json_LoadComponentUpdate(
      bundle_.get(), kAllComponent,
      R"({"i32": -2.9, "u32": 3.9, "o": [], "l": [], "by": "", "ignored": 1})"));
  ASSERT_NE(update, nullptr) << Text(Schema_Json_GetLastError());
  Schema_Object* fields = Schema_GetComponentUpdateFields(update.get());
  // Cut toward zero, -2.9 gives -2; rounding down would give -3.
  EXPECT_EQ(Schema_GetInt32(fields, 3), -2);
  EXPECT_EQ(Schema_GetUint32(fields, 5), 3u);
  // An empty bytes value adds nothing to the update.
  EXPECT_EQ(Schema_GetBytesCount(fields, 15), 0u);
  EXPECT_TRUE(Schema_IsComponentUpdateFieldCleared(update.get(), 18));
  EXPECT_TRUE(Schema_IsComponentUpdateFieldCleared(update.get(), 19));
  // "m" was absent from the input, which is different from an empty array: the field stays
  // untouched.
  EXPECT_FALSE(Schema_IsComponentUpdateFieldCleared(update.get(), 20));
  // Just "o" and "l" count as cleared, so neither the empty "by" nor "ignored" adds an entry.
  EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(update.get()), 2u);
}

// Nesting follows the input: past the limit the reader stops with an error
// instead of recursing on.
TEST_F(SchemaJsonTest, DeepNestingIsRefused) {
  // The two depths lie on either side of the limit of 256. Each step opens an object and an array,
  // and the innermost object adds one more of each, so depth 250 nests 502 brackets and still
  // loads. An object and its list therefore do not count as two levels.
  for (int depth : {250, 5000}) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"kids":[)";
    text += "{\"kids\":[]}";
    for (int i = 0; i < depth; ++i) text += "]}";
    DataPtr data(Schema_Json_LoadComponentData(bundle_.get(), kNodeComponent, text.c_str()));
    if (depth == 250) {
      EXPECT_NE(data, nullptr) << Text(Schema_Json_GetLastError());
    } else {
      EXPECT_EQ(data, nullptr);
      // The message starts with the path to the value, which is very long here, so just its end is
      // matched.
      EXPECT_THAT(Text(Schema_Json_GetLastError()),
                  HasSubstr(": Value is nested more than 256 levels deep."));
    }
  }
}

TEST_F(SchemaJsonTest, WriterErrorsAndWarnings) {
  struct Case {
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Schema_Object*);
    const char* error;
  };
  // Each change adds one fault to a filled object. For the enum and the entity ID the later value
  // replaces the good one, for the option field it becomes a second element, and for the entity it
  // is a component that the bundle does not know.
  const Case cases[] = {
      {[](Schema_Object* o) { Schema_AddEnum(o, 17, 1); },
       "While processing c: Enum 'qw.Color' has no value assigned to 1."},
      {[](Schema_Object* o) { Schema_AddInt32(o, 18, 2); },
       "While processing o: Option field has 2 elements. Expected 0 or 1 elements."},
      {[](Schema_Object* o) { Schema_AddEntityId(o, 16, -4); },
       "While processing e: Entity ID '-4' is outside the range of valid entity IDs. Should be "
       "in the range [1, 2^63-1]."},
      {[](Schema_Object* o) { Schema_AddObject(Schema_GetObject(o, 21), 999); },
       "While processing ent: Component ID 999 not found in schema bundle."},
  };
  for (const Case& c : cases) {
    DataPtr data(Schema_CreateComponentData());
    Schema_Object* o = Schema_GetComponentDataFields(data.get());
    // Starting from a full object keeps the error to a single line, since an unset entity ID would
    // add one of its own.
    FillAll(o);
    c.change(o);
    JsonPtr json(Schema_Json_DumpComponentData(bundle_.get(), kAllComponent, data.get()));
    EXPECT_EQ(json, nullptr);
    EXPECT_EQ(Text(Schema_Json_GetLastError()), c.error);
  }
  // An EntityId never set reads as 0.
  DataPtr empty(Schema_CreateComponentData());
  EXPECT_EQ(Schema_Json_DumpComponentData(bundle_.get(), kAllComponent, empty.get()), nullptr);
  EXPECT_THAT(Text(Schema_Json_GetLastError()), HasSubstr("Entity ID '0' is outside"));

  // Invalid UTF-8 is replaced, with a warning, and the dump still succeeds.
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* o = Schema_GetComponentDataFields(data.get());
  FillAll(o);
  // 0xff cannot occur in valid UTF-8. It is replaced by U+FFFD, which takes the three bytes ef bf
  // bd.
  static const std::uint8_t kBad[] = {'a', 0xff, 'b'};
  Schema_AddBytes(o, 14, kBad, sizeof kBad);
  // Fields 6 and 4 get small values to silence their warnings. Field 8 gets -2^53, one below the
  // lower bound of -2^53+1, so it alone warns about its size.
  Schema_AddUint64(o, 6, 1);
  Schema_AddInt64(o, 4, 0);
  Schema_AddSint64(o, 8, -9007199254740992);
  JsonPtr json(Schema_Json_DumpComponentData(bundle_.get(), kAllComponent, data.get()));
  ASSERT_NE(json, nullptr) << Text(Schema_Json_GetLastError());
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // gap, the letter b would become part of \xbd.
  EXPECT_THAT(Schema_Json_GetJsonString(json.get()), HasSubstr("\"s\":\"a\xef\xbf\xbd" "b\""));
  // Warnings come in field order, 8 before 14, although the key "s" sorts before "s64" in the
  // text.
  EXPECT_EQ(Text(Schema_Json_GetLastWarning()),
            "While processing s64: Storing a number less than -2^53+1 may lose information in "
            "some JSON processors.\nWhile processing s: string field contains an invalid UTF-8 "
            "code point. Invalid characters will be replaced with the UTF-8 replacement "
            "character.");
}

// Regression: a nested record that did not parse read as the fields before
// its fault (here none), and the dump went on without a word. It now fails
// and names the field.
TEST_F(SchemaJsonTest, MalformedNestedRecordFailsTheDump) {
  // A tag is the field number times 8 plus the wire type: 1 * 8 + 6 = 14 = 0x0e. Wire type 6 is
  // not defined.
  static const std::uint8_t kBadTag[] = {0x0e, 0x00};  // field 1, wire type 6
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* o = Schema_GetComponentDataFields(data.get());
  FillAll(o);
  // Bytes and nested objects share the length-delimited wire type, so these raw bytes become a
  // third element of the list "l".
  Schema_AddBytes(o, 19, kBadTag, sizeof kBadTag);
  JsonPtr json(Schema_Json_DumpComponentData(bundle_.get(), kAllComponent, data.get()));
  EXPECT_EQ(json, nullptr);
  EXPECT_EQ(Text(Schema_Json_GetLastError()),
            "While processing l: Schema data is malformed: encountered invalid wire type while "
            "reading object.");
  // The object's own error text says the same.
  EXPECT_STREQ(Schema_GetError(o), "encountered invalid wire type while reading object");
}

TEST_F(SchemaJsonTest, UpdateDumpWritesSetAndClearedFieldsAndEvents) {
  UpdatePtr update(Schema_CreateComponentUpdate());
  // A cleared list is written as an empty array, the same form that the reader turns back into a
  // cleared field.
  Schema_AddComponentUpdateClearedField(update.get(), 19);
  Schema_AddInt32(Schema_GetComponentUpdateFields(update.get()), 23, 7);
  JsonPtr json(Schema_Json_DumpComponentUpdate(bundle_.get(), kAllComponent, update.get()));
  ASSERT_NE(json, nullptr) << Text(Schema_Json_GetLastError());
  // Fields that are neither set nor cleared are left out of an update, so the unset entity ID
  // causes no error here. Keys are sorted regardless of which kind of change they stand for.
  EXPECT_STREQ(Schema_Json_GetJsonString(json.get()), R"({"arr_1":7,"l":[]})");

  UpdatePtr events(Schema_CreateComponentUpdate());
  // Events live in an object of their own, where the field number is the event's index. Index 1 is
  // "moved", written as an array because an event can occur several times in one update.
  Schema_AddInt32(Schema_AddObject(Schema_GetComponentUpdateEvents(events.get()), 1), 1, 3);
  // The reset frees the previous text, so pointers obtained from it must no longer be used.
  json.reset(Schema_Json_DumpComponentUpdate(bundle_.get(), kPlainComponent, events.get()));
  ASSERT_NE(json, nullptr) << Text(Schema_Json_GetLastError());
  EXPECT_STREQ(Schema_Json_GetJsonString(json.get()), R"({"moved":[{"a":3}]})");
  UpdatePtr back(Schema_Json_LoadComponentUpdate(bundle_.get(), kPlainComponent,
                                                  Schema_Json_GetJsonString(json.get())));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Serialized(Schema_GetComponentUpdateEvents(back.get())),
            Serialized(Schema_GetComponentUpdateEvents(events.get())));
}

// The argument checks in their order, and the parser's refusals.
TEST_F(SchemaJsonTest, ArgumentChecksAndParseErrors) {
  Schema_Bundle* b = bundle_.get();
  std::vector<std::uint8_t> junk = {1, 2, 3};
  // Whatever Load returns for these bytes must be refused with the same text as a null bundle.
  BundlePtr failed(Schema_Bundle_Load(junk.data(), 3));
  DataPtr data(Schema_CreateComponentData());
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Schema_Object* object = Schema_GetComponentDataFields(data.get());
  struct Case {
    // The lambdas capture the local objects by reference, which a plain function pointer could not
    // hold.
    std::function<bool()> call;  // true when the call succeeded
    const char* error;
  };
  // Rows with several bad arguments fix which check comes first. An empty type name is reported
  // before a null object, and an empty JSON string before a null target. With component 999 and
  // index 0, dumping a request names the component, while dumping a response or loading a request
  // names the index.
  const Case cases[] = {
      {[&] { return Schema_Json_DumpObject(nullptr, "qw.Inner", object) != nullptr; }, "Schema bundle is invalid."},
      {[&] { return Schema_Json_DumpComponentData(failed.get(), 100, data.get()) != nullptr; }, "Schema bundle is invalid."},
      {[&] { return Schema_Json_DumpObject(b, "", nullptr) != nullptr; }, "Qualified type name is empty."},
      {[&] { return Schema_Json_DumpObject(b, "qw.Inner", nullptr) != nullptr; }, "Object is NULL."},
      {[&] { return Schema_Json_DumpObject(b, "qw.Nope", object) != nullptr; }, "Type 'qw.Nope' not found in schema bundle."},
      {[&] { return Schema_Json_DumpComponentData(b, 100, nullptr) != nullptr; }, "Component data is NULL."},
      {[&] { return Schema_Json_DumpComponentUpdate(b, 100, nullptr) != nullptr; }, "Component update is NULL."},
      {[&] { return Schema_Json_DumpComponentData(b, 7, data.get()) != nullptr; }, "Component ID 7 not found in schema bundle."},
      {[&] { return Schema_Json_DumpCommandRequest(b, 999, 0, request) != nullptr; }, "Component ID 999 not found in schema bundle."},
      {[&] { return Schema_Json_DumpCommandResponse(b, 999, 0, response) != nullptr; }, "Command index 0 is not valid. Indices start from 1."},
      {[&] { return Schema_Json_DumpCommandRequest(b, 101, 2, request) != nullptr; }, "Command index 2 does not exist in component 'component Plain'."},
      {[&] { return Schema_Json_DumpCommandRequest(b, 101, 1, nullptr) != nullptr; }, "Command request is NULL."},
      {[&] { return Schema_Json_DumpCommandResponse(b, 101, 1, nullptr) != nullptr; }, "Command response is NULL."},
      {[&] { return Schema_Json_LoadObject(b, "qw.Inner", "", nullptr) != 0; }, "JSON string is empty."},
      {[&] { return Schema_Json_LoadObject(b, "qw.Inner", "{}", nullptr) != 0; }, "Object is NULL."},
      {[&] { return Schema_Json_LoadObject(b, "qw.Inner", "{}", object) != 0; }, "JSON object does not contain field 'a'."},
      {[&] { return Schema_Json_LoadComponentData(b, 101, nullptr) != nullptr; }, "JSON string is empty."},
      {[&] { return Schema_Json_LoadCommandRequest(b, 999, 0, "{}") != nullptr; }, "Command index 0 is not valid. Indices start from 1."},
      {[&] { return Schema_Json_LoadCommandResponse(b, 101, 3, "{}") != nullptr; }, "Command index 3 does not exist in component 'component Plain'."},
      {[&] { return Schema_Json_LoadComponentUpdate(b, 5, "{}") != nullptr; }, "Component ID 5 not found in schema bundle."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index identifies the failing row, since the lambdas cannot be printed.
    EXPECT_FALSE(cases[i].call()) << i;
    EXPECT_EQ(Text(Schema_Json_GetLastError()), cases[i].error) << i;
  }
  // These cover a second value, a number beyond the range of double, an unclosed object and
  // trailing text. 1e999 is refused while parsing, so its error has no field path, unlike 1e39 for
  // a float. Just the prefix is fixed, as the rest differs by fault.
  for (const char* text : {"{} {}", "{\"x\": 1e999}", "{", "{} x"}) {
    EXPECT_EQ(Schema_Json_LoadComponentData(b, 101, text), nullptr) << text;
    EXPECT_THAT(Text(Schema_Json_GetLastError()), StartsWith("Error whilst parsing JSON: "))
        << text;
  }
  // The last command works both ways, surrounding white space is fine.
  Schema_AddInt32(Schema_GetCommandRequestObject(request), 1, -3);
  JsonPtr json(Schema_Json_DumpCommandRequest(b, 101, 1, request));
  ASSERT_NE(json, nullptr) << Text(Schema_Json_GetLastError());
  EXPECT_STREQ(Schema_Json_GetJsonString(json.get()), R"({"a":-3})");
  Schema_CommandResponse* loaded = Schema_Json_LoadCommandResponse(b, 101, 1, " {\"a\": 4}\n");
  ASSERT_NE(loaded, nullptr) << Text(Schema_Json_GetLastError());
  EXPECT_EQ(Schema_GetInt32(Schema_GetCommandResponseObject(loaded), 1), 4);
  // This response is held by a raw pointer, as are the two created above, so each needs its own
  // destroy call after its last use.
  Schema_DestroyCommandResponse(loaded);
  Schema_DestroyCommandRequest(request);
  Schema_DestroyCommandResponse(response);
  // Destroying null must do nothing.
  Schema_Json_Destroy(nullptr);
}

// Each thread sees only its own texts; the next call clears them.
TEST_F(SchemaJsonTest, LastErrorAndWarningArePerThreadAndPerCall) {
  UpdatePtr update(Schema_CreateComponentUpdate());
  // 2^53 is one above the limit of 2^53-1. It is still written digit for digit; the warning does
  // not change the output.
  Schema_AddUint64(Schema_GetComponentUpdateFields(update.get()), 6, 9007199254740992);
  JsonPtr json(Schema_Json_DumpComponentUpdate(bundle_.get(), kAllComponent, update.get()));
  ASSERT_NE(json, nullptr);
  EXPECT_STREQ(Schema_Json_GetJsonString(json.get()), R"({"u64":9007199254740992})");
  EXPECT_EQ(Text(Schema_Json_GetLastWarning()),
            "While processing u64: Storing a number greater than 2^53-1 may lose information in "
            "some JSON processors.");
  std::string other_error;
  std::string other_warning;
  // The temporary thread is joined in the same statement, so both strings are complete before they
  // are read below. They are copied inside the thread because the texts belong to it.
  std::thread([&] {
    other_warning = Text(Schema_Json_GetLastWarning());
    EXPECT_EQ(Schema_Json_LoadComponentData(nullptr, 1, "{}"), nullptr);
    other_error = Text(Schema_Json_GetLastError());
  }).join();
  // Text turns a null pointer into "(null)": the new thread does not see the warning that is still
  // set in this one.
  EXPECT_EQ(other_warning, "(null)");
  EXPECT_EQ(other_error, "Schema bundle is invalid.");
  // The failed call in the other thread neither cleared this thread's warning nor set its error.
  EXPECT_NE(Schema_Json_GetLastWarning(), nullptr);
  EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
  // A failing call also resets the warning, so the text from the earlier dump is gone while the
  // new error is set.
  EXPECT_EQ(Schema_Json_LoadComponentData(bundle_.get(), kPlainComponent, "[]"), nullptr);
  EXPECT_EQ(Schema_Json_GetLastWarning(), nullptr);
  EXPECT_EQ(Text(Schema_Json_GetLastError()),
            "JSON component data is of type 'array', but was expecting an object.");
  DataPtr ok(Schema_Json_LoadComponentData(bundle_.get(), kPlainComponent, R"({"x": 1})"));
  EXPECT_NE(ok, nullptr);
  // Success clears the error from the call before.
  EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
}

}  // namespace
}  // namespace quendalith::schema::json_testing
