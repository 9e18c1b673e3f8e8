// The straight text writer and the tape reader against the tree path they
// stand in for: the same text out, the same bytes in, and a decline (never
// a different answer) wherever the tree path would report something.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_snapshot/json_reader.h"
#include "json_snapshot/testing/json_reference_reader.h"
#include "json_snapshot/json_tape.h"
#include "json_snapshot/testing/json.h"
#include "json_snapshot/json_text_writer.h"
#include "json_snapshot/json_writer.h"
#include "schema/bundle_handle.h"

namespace quendalith::schema::json_testing {
namespace {

// Runs the two writers on one test bundle: TreeText builds a Json value and dumps it, StraightText
// writes the text directly. Both take the same component, fields and indent, so the results
// compare as plain strings. "(failed)" and "(declined)" are not JSON and so cannot be mistaken for
// real output.
class JsonFastPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // bundle_.
    ASSERT_EQ(Schema_Bundle_GetError(handle_.get()), nullptr);
    bundle_ = handle_->bundle();
    ASSERT_NE(bundle_, nullptr);
  }

  const ComponentDefinition& Component(std::uint32_t id) const {
    // `id` must be in the test bundle, as the lookup's result is dereferenced without a check.
    return bundle_->FindComponentById(id)->get();
  }

  // The tree writer's text, or "(failed)" when it records an error.
  std::string TreeText(std::uint32_t id, Schema_Object* fields, int indent, bool& warned) const {
    ErrorList warnings;
    ErrorList errors;
    JsonWriteContext context{bundle_, &warnings, &errors};
    Json value;
    const bool ok = WriteComponentDataToJson(context, SchemaPathNode(), Component(id), fields, value);
    // Set before the failure check, so the caller learns of warnings whether or not the write
    // succeeded.
    warned = !warnings.Empty();
    if (!ok) return "(failed)";
    // An indent of -1 gives compact text on one line, 2 gives each member its own indented line.
    return std::string(value.dump(indent));
  }

  // The straight writer's text, or "(declined)".
  std::string StraightText(std::uint32_t id, Schema_Object* fields, int indent) const {
    qsl::string out;
    JsonTextWriter writer(*bundle_, indent, out);
    if (!writer.WriteComponentData(Component(id), fields)) return "(declined)";
    return std::string(out);
  }

  // Loaded anew for each test, since gtest builds one fixture object per test; SetUp takes bundle_
  // from it.
  BundlePtr handle_ = LoadTestBundle();
  const Bundle* bundle_ = nullptr;
};

// A copy in the object's own memory: the object model keeps a reference.
void AddText(Schema_Object* o, std::uint32_t id, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  // An empty text asks for one byte rather than none, yet the field is added with size 0: it is
  // present and empty, which is not the same as absent.
  std::uint8_t* copy = Schema_AllocateBuffer(o, size == 0 ? 1 : size);
  if (size != 0) std::memcpy(copy, text.data(), size);
  Schema_AddBytes(o, id, copy, size);
}

// Values at the edges of every type, in several combinations.
std::vector<DataPtr> Samples() {
  std::vector<DataPtr> samples;
  samples.emplace_back(Schema_CreateComponentData());  // every field absent but the id
  Schema_AddEntityId(Schema_GetComponentDataFields(samples.back().get()), 16, 1);
  for (int variant = 0; variant < 4; ++variant) {
    DataPtr data(Schema_CreateComponentData());
    Schema_Object* o = Schema_GetComponentDataFields(data.get());
    // One value per variant. NaN here and infinity among the floats have no JSON number form, so
    // the writers must agree on another spelling.
    const double doubles[] = {-0.0, 0.1, 1e300, std::numeric_limits<double>::quiet_NaN()};
    Schema_AddDouble(o, 1, doubles[variant]);
    const float floats[] = {3.4028235e38f, -1.5f, std::numeric_limits<float>::infinity(), 1e-30f};
    Schema_AddFloat(o, 2, floats[variant]);
    Schema_AddInt32(o, 3, variant == 0 ? std::numeric_limits<std::int32_t>::min() : variant);
    // 9007199254740991 is 2^53-1, the largest magnitude that passes without a report; the decline
    // test below uses the next number up.
    Schema_AddInt64(o, 4, variant == 1 ? -9007199254740991 : 123456789);
    Schema_AddUint32(o, 5, 4294967295u);
    Schema_AddUint64(o, 6, 9007199254740991ull);
    Schema_AddSint32(o, 7, -7);
    Schema_AddSint64(o, 8, -8);
    Schema_AddFixed32(o, 9, 9);
    Schema_AddFixed64(o, 10, 10);
    Schema_AddSfixed32(o, 11, -11);
    Schema_AddSfixed64(o, 12, -12);
    Schema_AddBool(o, 13, variant % 2);
    const char* texts[] = {"h\xc3\xa9llo \xf0\x9f\x98\x80", "quote \" back \\ slash /", "", ""};
    static const char kControls[] = "ctl \x01\x1f\b\f\n\r\t\x7f end\0z";
    // The length is given explicitly because kControls holds a zero byte: a view made from the
    // bare pointer would stop after "end" and lose the "z". The -1 drops only the literal's own
    // terminator.
    AddText(o, 14, variant == 2 ? std::string_view(kControls, sizeof kControls - 1)
                                : std::string_view(texts[variant]));
    // Static because the object model keeps a reference to the bytes and the samples outlive this
    // loop; a local array would be gone when they are written.
    static const std::uint8_t kBytes[] = {0xff, 0x00, 0xfb, 0x10};
    // Variants 0 to 2 take the first 1, 2 and 3 bytes; variant 3 leaves the field absent.
    if (variant != 3) Schema_AddBytes(o, 15, kBytes, static_cast<std::uint32_t>(variant + 1));
    // 2^53+1 is beyond what an integer field may hold without a report, but as an entity id it
    // must pass without a warning.
    Schema_AddEntityId(o, 16, 9007199254740993);
    // Only 0 and 2 are used: 1 has no name in this enum and belongs to the decline test.
    Schema_AddEnum(o, 17, variant % 2 == 0 ? 0 : 2);
    if (variant % 2 == 0) Schema_AddInt32(o, 18, 42);
    // Gives lists of 0, 3, 6 and 9 objects whose values start at -4.
    for (int i = 0; i < variant * 3; ++i) Schema_AddInt32(Schema_AddObject(o, 19), 1, i - 4);
    for (int i = 0; i < variant; ++i) {
      Schema_Object* entry = Schema_AddObject(o, 20);
      // Variant 2 adds the keys "z" then "y", out of byte order. Variant 3 adds "same" three times
      // with the values 0, 1, 0, so the writers must also agree on duplicates.
      AddText(entry, 1, variant == 3 ? "same" : std::string(1, static_cast<char>('z' - i)));
      Schema_AddBool(entry, 2, i % 2);
    }
    if (variant >= 2) {
      Schema_Object* entity = Schema_AddObject(o, 21);
      Schema_AddDouble(Schema_AddObject(entity, kPlainComponent), 1, 2.5);
      // The same component a second time, with -1 after 2.5: both writers must resolve the repeat
      // alike.
      if (variant == 3) Schema_AddDouble(Schema_AddObject(entity, kPlainComponent), 1, -1);
    }
    for (std::uint32_t i = 0; i < 3; ++i) Schema_AddInt32(o, 22 + i, static_cast<std::int32_t>(i * variant));
    samples.push_back(std::move(data));
  }
  return samples;
}

TEST_F(JsonFastPathTest, StraightTextIsTheTreeTextCompactAndIndented) {
  for (const DataPtr& data : Samples()) {
    Schema_Object* fields = Schema_GetComponentDataFields(data.get());
    for (int indent : {-1, 2}) {
      bool warned = false;
      const std::string tree = TreeText(kAllComponent, fields, indent, warned);
      // The straight writer has to match only where the tree path has nothing to report, so a
      // sample that fails or warns would not belong in this test.
      ASSERT_NE(tree, "(failed)");
      ASSERT_FALSE(warned);
      EXPECT_EQ(StraightText(kAllComponent, fields, indent), tree);
    }
  }
}

TEST_F(JsonFastPathTest, StraightTextDeclinesWhatTheTreePathReports) {
  struct Case {
    const char* what;
    void (*fill)(Schema_Object*);
  };
  // Each entry adds one thing the tree path reports to a component that is otherwise valid. The
  // integers sit right at the edge where they can: 9007199254740992 is 2^53, one more than the
  // largest accepted value.
  const Case cases[] = {
      {"int64 above 2^53-1", [](Schema_Object* o) { Schema_AddInt64(o, 4, 9007199254740992); }},
      {"int64 below -2^53+1", [](Schema_Object* o) { Schema_AddSint64(o, 8, -9007199254740992); }},
      {"uint64 above 2^53-1", [](Schema_Object* o) { Schema_AddFixed64(o, 10, 1ull << 60); }},
      {"invalid UTF-8", [](Schema_Object* o) { AddText(o, 14, "bad \xc3"); }},
      {"enum without a name", [](Schema_Object* o) { Schema_AddEnum(o, 17, 1); }},
      {"option of two", [](Schema_Object* o) {
         Schema_AddInt32(o, 18, 1);
         Schema_AddInt32(o, 18, 2);
       }},
      {"unknown component in an entity",
       [](Schema_Object* o) { Schema_AddObject(Schema_AddObject(o, 21), 999); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataPtr data(Schema_CreateComponentData());
    Schema_Object* fields = Schema_GetComponentDataFields(data.get());
    Schema_AddEntityId(fields, 16, 5);  // an absent id is an error itself
    c.fill(fields);
    bool warned = false;
    const std::string tree = TreeText(kAllComponent, fields, -1, warned);
    // The tree path may answer with a warning and a text, or with an error. The straight writer
    // must decline in both cases, because it has no list to put a message in.
    EXPECT_TRUE(warned || tree == "(failed)");
    EXPECT_EQ(StraightText(kAllComponent, fields, -1), "(declined)");
  }
}

// Reads `text` as component data both ways: both fail, or both give the
// same bytes. Returns whether the tape took it.
bool ReadsAlike(const Bundle& bundle, const ComponentDefinition& component,
                const std::string& text, std::string& trace) {
  DataPtr slow(Schema_CreateComponentData());
  bool slow_ok = false;
  try {
    // Malformed text throws here, and the catch below leaves slow_ok false, so it counts as a
    // failed read like a conversion error does.
    const Json value = Json::parse(text);
    ErrorList errors;
    JsonReadContext context{&bundle, &errors};
    slow_ok = ReadComponentDataFromJson(context, SchemaPathNode(), component, value,
                                        Schema_GetComponentDataFields(slow.get()));
  } catch (const Json::exception&) {
  }
  JsonTape tape;
  std::size_t consumed = 0;
  // With `true` the value must fill the whole text, white space around it aside; a second value
  // after it is refused. A decline is no difference between the readers, so the comparison ends
  // here and `trace` records it.
  if (tape.Parse(text, true, consumed) != JsonTape::Status::kParsed) {
    trace = "declined";
    return false;
  }
  EXPECT_EQ(consumed, text.size());
  DataPtr fast(Schema_CreateComponentData());
  ErrorList errors;
  JsonReadContext context{&bundle, &errors};
  const bool fast_ok = ReadComponentDataFromTape(context, component, tape,
                                                 Schema_GetComponentDataFields(fast.get()));
  EXPECT_EQ(fast_ok, slow_ok) << text;
  // Bytes are compared only after two successful reads; what a failed read leaves in its object
  // does not count.
  if (fast_ok && slow_ok) {
    EXPECT_EQ(Serialized(Schema_GetComponentDataFields(fast.get())),
              Serialized(Schema_GetComponentDataFields(slow.get())))
        << text;
  }
  trace = fast_ok ? "read" : "failed";
  // True even when both conversions failed: the result tells whether the tape took the text, and
  // `trace` how the read ended.
  return true;
}

TEST_F(JsonFastPathTest, TapeReadsWhatTheLibraryReadsToTheSameBytes) {
  // Every dump of the samples, compact and indented.
  std::vector<std::string> texts;
  for (const DataPtr& data : Samples()) {
    Schema_Object* fields = Schema_GetComponentDataFields(data.get());
    // The straight writer's output feeds the tape reader, so the two fast paths are also tested on
    // each other. Should the writer decline, "(declined)" is passed on as text and fails the check
    // below, not being JSON.
    texts.push_back(StraightText(kAllComponent, fields, -1));
    texts.push_back(StraightText(kAllComponent, fields, 2));
  }
  for (const std::string& text : texts) {
    std::string trace;
    EXPECT_TRUE(ReadsAlike(*bundle_, Component(kAllComponent), text, trace)) << text;
    EXPECT_EQ(trace, "read") << text;
  }
  // Hand-written forms: members out of order, escapes, white space, number
  // spellings, values converted from other kinds.
  const char* plain[] = {
      R"({"x":1})",
      " \t\r\n{ \"x\" : -0 } \n",
      R"({"x":1.5e3})",
      R"({"x":-2E-2})",
      R"({"x":"NaN"})",
      R"({"x":"-Infinity"})",
      R"({"x":18446744073709551615})",
      R"({"x":-9223372036854775808})",
      R"({"zz":[1,{"a":[]}],"x":0.1,"a":null})",
      R"({"x":1,"\u0078y":"\u00e9\u0000\n\/"})",
      R"({"x":true})",
      R"({"y":1})",
      R"({"x":[]})",
      // Long texts, plain bytes and escapes across 16-byte steps.
      "{\"x\":1,\"s\":\"0123456789abcde\xc3\xa9xyz0123456789abcdef\\n0123456789abcdef\"}",
      "{\"x\":1,\"0123456789abcdef0123456789\":\"\\u00e9\\t0123456789abcdef\xf0\x9f\x98\x80\"}",
  };
  for (const char* text : plain) {
    std::string trace;
    // `trace` is not checked here: a text may fail to convert, as long as it fails both ways and
    // the tape itself did not decline it.
    EXPECT_TRUE(ReadsAlike(*bundle_, Component(kPlainComponent), text, trace)) << text;
  }
}

TEST_F(JsonFastPathTest, TapeDeclinesWhatItLeavesToTheLibrary) {
  const char* declined[] = {
      "\xef\xbb\xbf{\"x\":1}",                // byte order mark
      R"({"x":1,"x":2})",                      // a member twice
      R"({"x":1e999})",                        // beyond a double
      R"({"x":184467440737095516150})",        // beyond 64 bits
      R"({"x":-92233720368547758080})",
      R"({"x":1,"s":"\ud83d\ude00"})",         // surrogates
      R"({"x":1,"s":"\ud83d"})",
      "{\"x\":1,\"s\":\"tab\tin\"}",           // a control character
      "{\"x\":1,\"s\":\"\xc3\"}",              // not UTF-8
      R"({"x":01})",
      R"({"x":1,})",
      R"({"x":1} {})",
      R"({"x":.5})",
      R"({"x":tru})",
      R"({"x":1)",
      "",
      "   ",
      R"({"x":1,"s":"\q"})",
      "{\"x\":1,\"s\":\"0123456789abcdef0123\xc3\"}",     // not UTF-8, far in
      "{\"x\":1,\"s\":\"0123456789abcdef0\x01\"}",         // a control character, far in
      "{\"x\":1,\"s\":\"0123456789abcdef0123456789\xed\xa0\x80\"}",  // a surrogate
  };
  for (const char* text : declined) {
    std::string trace;
    EXPECT_FALSE(ReadsAlike(*bundle_, Component(kPlainComponent), text, trace)) << text;
  }
}

// The snapshot reader reads files exactly as the JSON library reads them
// from the stream: the same entities, the same errors, the same place to go
// on from, across block boundaries too.
TEST_F(JsonFastPathTest, SnapshotReaderMatchesTheLibraryOverAStream) {
  const std::string plain = R"({"__entity_id":"7","qw.Plain":{"x":1.5}})";
  // One entity of about 360000 bytes: 30000 children of 11 bytes each, with commas between them.
  const std::string big_list = [] {
    std::string list = R"({"__entity_id":"9","qw.Tree":{"kids":[)";
    for (int i = 0; i < 30000; ++i) list += i == 0 ? "{\"kids\":[]}" : ",{\"kids\":[]}";
    return list + "]}}";
  }();
  // Most entries put `plain` around the odd part, so a reader that goes on from the wrong byte
  // shows it in the entities that follow. A number is the delicate case: nothing closes the 12 in
  // "12{", so its end is known only from the byte after it, and that byte must still be there for
  // the next value.
  const std::string files[] = {
      "",
      " \n\t\v\f\r ",
      plain + "\n" + plain,
      plain + plain + "\n\n",
      plain + " {\"__entity_id\":\"8\", \"qw.Plain\" : {\"x\":-0}}\n",
      plain + "\n{\"__entity_id\":\"8\",\"qw.Plain\":{\"x\":1,\"x\":2}}\n" + plain,
      plain + "\n{\"__entity_id\":\"1\",\"qw.Plain\":{\"x\":1e999}}" + plain,
      plain + "\n{\"__entity_id\":\"1\",\"qw.Plain\":{\"y\":1}}\n" + plain,
      plain + "\n{\"qw.Plain\":{\"x\":1}}\n" + plain,
      plain + "\n12 " + plain,
      plain + "\n12" + plain,
      plain + "\n[1,2]" + plain,
      plain + "\n{\"__entity_id\":\"1\",\"qw.Plain\":{\"x\":1}",
      plain + "\n{\"__entity_id\":\"1\",\"qw.Plain\":{\"x\":1",
      plain + "\n\xef\xbb\xbf" + plain,
      plain + "\n{\"__entity_id\":\"1\",\"qw.Plain\":{\"x\":\"\\ud83d\"}}" + plain,
      plain + "\n}" + plain + "\n{{" + plain,
      plain + "\n" + big_list + "\n" + plain,
      big_list + big_list,
  };
  for (const std::string& file : files) {
    std::string detail;
    // -1 stands for no difference. Only the first 200 bytes go into the message, which keeps the
    // long lists out of the log.
    EXPECT_EQ(FirstDifference(*bundle_, file, 100, &detail), -1) << file.substr(0, 200) << ": " << detail;
  }
}

TEST(JsonTape, StopsRightAfterTheValueAndTellsACutShort) {
  // One tape serves all the calls below, so each Parse must start afresh whatever the last one
  // left, a cut-off value included.
  JsonTape tape;
  std::size_t consumed = 0;
  EXPECT_EQ(tape.Parse(R"({"a":[1,2]}{"b":2})", false, consumed), JsonTape::Status::kParsed);
  // The first object is 11 bytes long, so `consumed` is the offset of the second one's opening
  // brace. Passing `false` is what allows more text after the value.
  EXPECT_EQ(consumed, 11u);
  // Each text is a valid beginning that stops too soon: in an object, after a name, in an array, a
  // number, a string and a literal. These must come back as kTruncated and not as a plain decline,
  // since more input could still complete them.
  for (const char* cut : {"{", R"({"a")", R"({"a":[1,2)", R"({"a":12)", R"({"a":"x)", R"({"a":tr)"}) {
    EXPECT_EQ(tape.Parse(cut, false, consumed), JsonTape::Status::kTruncated) << cut;
  }
}

}  // namespace
}  // namespace quendalith::schema::json_testing
