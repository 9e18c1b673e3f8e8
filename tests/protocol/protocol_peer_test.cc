// The generated messages against independent implementations of the same
// .proto files: libprotobuf in process, protoc --decode, python3-protobuf and
// Python's json module.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component.pb.h"
#include "coordinates.pb.h"
#include "entity_id.pb.h"
#include "entity_state.pb.h"
#include "interest.pb.h"
#include "kinds.pb.h"
#include "protocol/gen/component.pbio.h"
#include "protocol/gen/coordinates.pbio.h"
#include "protocol/gen/entity_id.pbio.h"
#include "protocol/gen/entity_state.pbio.h"
#include "protocol/gen/interest.pbio.h"
#include "protocol/gen_test/kinds.pbio.h"

namespace {

using ::quendalith::pbio::lib::ByteSpan;
using ::quendalith::pbio::lib::PbioProtoBase;
using ::quendalith::pbio::lib::PbioRoot;
using Bytes = std::vector<std::uint8_t>;
namespace ours {
namespace common = ::pbio_temporary::quendalith::fabric::common;
namespace runtime = ::pbio_temporary::quendalith::platform::runtime;
namespace protocol = ::pbio_temporary::quendalith::protocol;
namespace schema = ::pbio_temporary::schema::quendalith;
namespace test = ::pbio_temporary::quendalith::pbio_test;
}  // namespace ours
namespace theirs {
namespace common = ::quendalith::fabric::common;
namespace protocol = ::quendalith::protocol;
namespace test = ::quendalith::pbio_test;
}  // namespace theirs

// An unset variable fails the test but still yields an empty string, because building a
// std::string from a null pointer is undefined.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  EXPECT_NE(value, nullptr) << name << " is not set (run through ctest)";
  return value == nullptr ? std::string() : std::string(value);
}

// The process id keeps test processes running in parallel apart. Within one process the same stem
// gives the same path, so two uses of a stem must not overlap.
std::string TempPath(const std::string& stem) {
  return testing::TempDir() + "qw_protocol_peer_" + std::to_string(::getpid()) + "_" + stem;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is flushed and closed when this returns, so a command started afterwards sees the
// whole file.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Runs a shell command with a file as its input; returns its output.
std::string RunWithInput(const std::string& command, const std::string& input) {
  std::string in_path = TempPath("in"), out_path = TempPath("out");
  WriteFile(in_path, input);
  // The redirections are appended to the end of the command, so the command should be a single one
  // and not a list. A nonzero exit fails the test, but whatever was written is still returned.
  int status = std::system((command + " < " + in_path + " > " + out_path).c_str());
  EXPECT_EQ(status, 0) << command;
  std::string output = ReadFile(out_path);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return output;
}

// Built from an iterator range, so zero bytes in the wire data are kept. A std::string is what
// ParseFromString and the file helpers take.
std::string Serialized(const PbioProtoBase& message) {
  auto bytes = message.Serialize();
  EXPECT_TRUE(bytes.ok());
  return std::string(bytes->begin(), bytes->end());
}

// protoc reads the wire bytes from standard input and prints them in text format. The type needs
// its full package name, and the file is looked up in the two -I directories.
std::string ProtocDecode(const std::string& type, const std::string& file,
                         const std::string& wire) {
  return RunWithInput(Env("QW_PROTOC") + " --decode=" + type + " -I" + Env("QW_PROTO_DIR") + " -I" +
                 Env("QW_TESTDATA_DIR") + " " + file,
             wire);
}

// Two digits make one byte: "0aff" gives 0x0a and 0xff. A single digit left at the end is dropped,
// and an empty string gives no bytes.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Str(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

// ExpectFilledKinds checks these values, and the Python test reuses that check, so a change here
// has to be made there too. Several numbers are chosen for their width: -6000000000 does not fit
// in 32 bits, 4000000000 is above the int32 maximum and 18000000000000000000 above the int64
// maximum.
void FillKinds(const ours::test::Kinds& k) {
  k.set_i32(-5);
  k.set_i64(-6000000000);
  k.set_u32(4000000000u);
  k.set_u64(18000000000000000000ull);
  k.set_flag(true);
  k.set_dbl(2.5);
  k.set_flt(1.25f);
  k.set_s32(-7);
  k.set_s64(-8);
  k.set_f32(9);
  k.set_f64(10);
  k.set_sf32(-11);
  k.set_sf64(-12);
  k.set_text("hello");
  // A zero byte would cut short anything that treats the field as a C string, and 0xff never
  // occurs in valid UTF-8.
  static const std::uint8_t kData[] = {0x00, 0xff};
  k.set_data(ByteSpan(kData));
  k.set_colour(ours::test::Kinds_Colour_GREEN);
  auto inner = k.add_inner();
  inner.set_a(1);
  inner.set_s("x");
  k.add_numbers(1);
  k.add_numbers(-1);
  k.add_names("n");
  // An empty string is still an element, so the reader must see two names.
  k.add_names("");
  // The length of 1 takes only the zero byte of kData.
  k.add_blobs(ByteSpan(kData, 1));
  k.append_inners().set_a(2);
  // Two levels deep: the second element of inners holds a child of its own, which tests nested
  // length prefixes.
  k.append_inners().append_children().set_a(3);
  k.add_colours(ours::test::Kinds_Colour_RED);
  k.add_flags(false);
  k.add_flags(true);
  k.counts_append(1, 2);
  k.inner_map_append(3).set_a(4);
  static const std::uint8_t kV[] = {'v'};
  k.named_append("k", ByteSpan(kV));
  k.colour_map_append(2, ours::test::Kinds_Colour_RED);
  // Selects a member of the choice oneof; the reader checks this through choice_case as well as
  // through the value.
  k.add_second().set_a(9);
  k.set_shade(ours::test::DARK);
  k.add_entity().set_id(-1);
  k.add_deltas(-3);
  k.add_deltas(4);
  k.add_weights(0.5);
  // The trailing underscore is there because delete is a C++ keyword.
  k.set_delete_("gone");
}

// Every value FillKinds sets, read through libprotobuf.
void ExpectFilledKinds(const theirs::test::Kinds& k) {
  EXPECT_EQ(k.i32(), -5);
  EXPECT_EQ(k.i64(), -6000000000);
  EXPECT_EQ(k.u32(), 4000000000u);
  EXPECT_EQ(k.u64(), 18000000000000000000ull);
  EXPECT_TRUE(k.flag());
  // Exact comparison is fine here: 2.5, 1.25 and 0.5 all have exact binary forms.
  EXPECT_EQ(k.dbl(), 2.5);
  EXPECT_EQ(k.flt(), 1.25f);
  EXPECT_EQ(k.s32(), -7);
  EXPECT_EQ(k.s64(), -8);
  EXPECT_EQ(k.f32(), 9u);
  EXPECT_EQ(k.f64(), 10u);
  EXPECT_EQ(k.sf32(), -11);
  EXPECT_EQ(k.sf64(), -12);
  EXPECT_EQ(k.text(), "hello");
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // give an empty string.
  EXPECT_EQ(k.data(), std::string("\x00\xff", 2));
  EXPECT_EQ(k.colour(), theirs::test::Kinds::GREEN);
  EXPECT_EQ(k.inner().a(), 1);
  EXPECT_EQ(k.inner().s(), "x");
  // The size checks are ASSERTs so that the indexing after them stays in range. A failing one
  // leaves only this function; the calling test goes on.
  ASSERT_EQ(k.numbers_size(), 2);
  EXPECT_EQ(k.numbers(1), -1);
  ASSERT_EQ(k.names_size(), 2);
  EXPECT_EQ(k.names(0), "n");
  EXPECT_EQ(k.blobs(0), std::string("\x00", 1));
  ASSERT_EQ(k.inners_size(), 2);
  EXPECT_EQ(k.inners(0).a(), 2);
  EXPECT_EQ(k.inners(1).children(0).a(), 3);
  EXPECT_EQ(k.colours(0), theirs::test::Kinds::RED);
  ASSERT_EQ(k.flags_size(), 2);
  EXPECT_TRUE(k.flags(1));
  EXPECT_EQ(k.counts().at(1), 2);
  EXPECT_EQ(k.inner_map().at(3).a(), 4);
  EXPECT_EQ(k.named().at("k"), "v");
  EXPECT_EQ(k.colour_map().at(2), theirs::test::Kinds::RED);
  EXPECT_EQ(k.choice_case(), theirs::test::Kinds::kSecond);
  EXPECT_EQ(k.second().a(), 9);
  EXPECT_EQ(k.shade(), theirs::test::DARK);
  EXPECT_EQ(k.entity().id(), -1);
  ASSERT_EQ(k.deltas_size(), 2);
  EXPECT_EQ(k.deltas(0), -3);
  EXPECT_EQ(k.weights(0), 0.5);
  EXPECT_EQ(k.delete_(), "gone");
}

TEST(ProtocolPeers, LibprotobufReadsWhatWeWrite) {
  PbioRoot<ours::test::Kinds> root;
  FillKinds(*root);
  theirs::test::Kinds parsed;
  ASSERT_TRUE(parsed.ParseFromString(Serialized(*root)));
  ExpectFilledKinds(parsed);
  // A field written with a number or wire type that the .proto does not declare would end up here
  // instead of failing the parse.
  EXPECT_TRUE(parsed.unknown_fields().empty());
}

// The data goes from our writer to libprotobuf, back into our reader, and once more to libprotobuf
// for the value checks.
TEST(ProtocolPeers, WeReadWhatLibprotobufWrites) {
  PbioRoot<ours::test::Kinds> ours_root;
  FillKinds(*ours_root);
  theirs::test::Kinds built;
  ASSERT_TRUE(built.ParseFromString(Serialized(*ours_root)));
  // Re-encode with libprotobuf (its own field order and packing choices),
  // parse that with our classes and compare field by field through the peer.
  std::string wire = built.SerializeAsString();
  PbioRoot<ours::test::Kinds> parsed;
  ASSERT_TRUE(parsed->MergeFrom(parsed->Copy(std::string_view(wire))).ok());
  EXPECT_TRUE(parsed->UnknownFieldIds().empty());
  // Compares the whole messages, including values ExpectFilledKinds does not read, such as the
  // first of numbers and the second of names and deltas.
  EXPECT_EQ(parsed->DebugString(), ours_root->DebugString());
  theirs::test::Kinds again;
  ASSERT_TRUE(again.ParseFromString(Serialized(*parsed)));
  ExpectFilledKinds(again);
}

// build is a plain function pointer, so the lambdas in the table cannot capture anything. text
// must match protoc's output exactly, including the final newline.
struct DecodeCase {
  const char* name;
  const char* type;
  const char* file;
  std::string (*build)();
  const char* text;
};

// M has to be named explicitly, because a lambda does not deduce the function pointer type; it
// converts once M is known. The root lives only for this call, and the returned string holds its
// own bytes.
template <typename M>
std::string Build(void (*fill)(const M&)) {
  PbioRoot<M> root;
  fill(*root);
  return Serialized(*root);
}

TEST(ProtocolPeers, ProtocDecodesOurMessagesToTheSameFields) {
  // Static storage lets the lambdas below use these arrays without a capture.
  static const std::uint8_t kUpdateBytes[] = {0x0a, 0x01, 0x03};
  static const std::uint8_t kOne[] = {0x01}, kTwoThree[] = {0x02, 0x03};
  const DecodeCase cases[] = {
      {"coordinates", "quendalith.fabric.common.Coordinates", "coordinates.proto",
       [] {
         return Build<ours::common::Coordinates>([](const ours::common::Coordinates& c) {
           // x is set twice and the expected text has only x: -2, so a second set replaces the
           // first. z is set to 0 and still printed, so an explicit zero is written to the wire.
           c.set_x(1.0);
           c.set_x(-2.0);
           c.set_y(1.5);
           c.set_z(0.0);
         });
       },
       "x: -2\ny: 1.5\nz: 0\n"},
      {"entity id", "quendalith.platform.runtime.EntityId", "entity_id.proto",
       [] {
         return Build<ours::runtime::EntityId>(
             [](const ours::runtime::EntityId& e) { e.set_id(-1); });
       },
       "id: -1\n"},
      {"attributes", "quendalith.fabric.common.WorkerAttributeSet", "coordinates.proto",
       [] {
         return Build<ours::common::WorkerAttributeSet>(
             [](const ours::common::WorkerAttributeSet& a) {
               // Adds the strings through the underlying object as field 1, with explicit lengths.
               // The output must keep the order of the calls.
               Pbio_Object* o = a.GetPbioObject();
               Pbio_AddBytes(o, 1, reinterpret_cast<const std::uint8_t*>("a"), 1);
               Pbio_AddBytes(o, 1, reinterpret_cast<const std::uint8_t*>("bc"), 2);
             });
       },
       "attribute: \"a\"\nattribute: \"bc\"\n"},
      {"component update record", "schema.quendalith.EntityComponentUpdate", "entity_state.proto",
       [] {
         return Build<ours::schema::EntityComponentUpdate>(
             [](const ours::schema::EntityComponentUpdate& u) {
               // Deliberately not in ascending order: a repeated field must come out as 3, 1.
               u.add_fields_to_clear(3);
               u.add_fields_to_clear(1);
               // Puts an object at field 60 of the entity state, with int32 field 1 set to 5. The
               // .proto has no name for these fields, so protoc prints their bare numbers, 60 { 1:
               // 5 }.
               Pbio_AddInt32(Pbio_AddNewObject(u.add_entity_state().GetPbioObject(), 60), 1, 5);
             });
       },
       "fields_to_clear: 3\nfields_to_clear: 1\nentity_state {\n  60 {\n    1: 5\n  }\n}\n"},
      {"snapshot", "quendalith.protocol.OpaqueComponentSnapshot", "component.proto",
       [] {
         return Build<ours::protocol::OpaqueComponentSnapshot>(
             [](const ours::protocol::OpaqueComponentSnapshot& s) {
               s.set_entity_id(5);
               s.set_component_id(54);
               // The field is opaque bytes, so protoc prints an escaped string and does not look
               // inside.
               s.set_entity_state(ByteSpan(kUpdateBytes));
             });
       },
       "entity_id: 5\ncomponent_id: 54\nentity_state: \"\\n\\001\\003\"\n"},
      {"update with diffs", "quendalith.protocol.OpaqueComponentUpdate", "component.proto",
       [] {
         return Build<ours::protocol::OpaqueComponentUpdate>(
             [](const ours::protocol::OpaqueComponentUpdate& u) {
               u.set_entity_id(-9);
               u.set_component_id(54);
               u.set_entity_component_update(ByteSpan(kUpdateBytes));
               // Key 7 is appended before key 5, but the expected text lists 5 first because
               // protoc's text format sorts map entries by key.
               u.field_diffs_append(7, ByteSpan(kOne));
               u.field_diffs_append(5, ByteSpan(kTwoThree));
               u.set_authority_epoch(0);
             });
       },
       "entity_id: -9\ncomponent_id: 54\nentity_component_update: \"\\n\\001\\003\"\n"
       "field_diffs {\n  key: 5\n  value: \"\\002\\003\"\n}\n"
       "field_diffs {\n  key: 7\n  value: \"\\001\"\n}\nauthority_epoch: 0\n"},
      {"interest", "quendalith.protocol.ComponentInterest", "interest.proto",
       [] {
         return Build<ours::protocol::ComponentInterest>(
             [](const ours::protocol::ComponentInterest& i) {
               i.set_entity_id(12);
               i.interest_update_append(54).set_is_interested(true);
               // An explicit false must be written, as it differs from leaving the field unset;
               // the expected text shows is_interested: false.
               i.interest_update_append(60).set_is_interested(false);
             });
       },
       "entity_id: 12\ninterest_update {\n  key: 54\n  value {\n    is_interested: true\n  }\n}\n"
       "interest_update {\n  key: 60\n  value {\n    is_interested: false\n  }\n}\n"},
      {"scalar kinds", "quendalith.pbio_test.Kinds", "kinds.proto",
       [] {
         return Build<ours::test::Kinds>([](const ours::test::Kinds& k) {
           // The setters are not called in field order, while protoc prints by field number. That
           // is why flt comes second in the text, and shade last although it is set before
           // numbers.
           k.set_i32(-5);
           k.set_s32(-7);
           k.set_sf64(-12);
           k.set_flt(1.25f);
           k.set_colour(ours::test::Kinds_Colour_RED);
           k.set_shade(ours::test::DARK);
           k.add_numbers(1);
           k.add_numbers(-1);
         });
       },
       "i32: -5\nflt: 1.25\ns32: -7\nsf64: -12\ncolour: RED\nnumbers: 1\nnumbers: -1\n"
       "shade: DARK\n"},
  };
  for (const DecodeCase& c : cases) {
    // Names the case in any failure, since every case fails on the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProtocDecode(c.type, c.file, c.build()), c.text);
  }
}

TEST(ProtocolPeers, WeReadWhatPythonBuilds) {
  std::map<std::string, Bytes> built;
  {
    // The script prints one name and one hex string per message. Extraction splits on whitespace,
    // so each hex string must be non-empty or the next name would be read in its place.
    std::istringstream lines(RunWithInput("/usr/bin/python3 " + Env("QW_PEER") + " build", ""));
    std::string name, hex;
    while (lines >> name >> hex) built[name] = FromHex(hex);
  }
  // Stops here if a message is missing; built[name] below would otherwise insert an empty entry
  // and parse that.
  ASSERT_EQ(built.size(), 8u);

  // The span points into built, which outlives each root. The ASSERT leaves only the lambda, so
  // the checks after a failed parse still run.
  auto parse = [&](auto& root, const char* name) {
    ASSERT_TRUE(root->MergeFrom(ByteSpan(built[name])).ok()) << name;
  };
  {
    PbioRoot<ours::common::Coordinates> m;
    parse(m, "coordinates");
    EXPECT_EQ(m->x(), 1.5);
    EXPECT_EQ(m->y(), -2.25);
    // Absent, which has to stay distinguishable from a z that was set to 0.
    EXPECT_FALSE(m->has_z());
  }
  {
    PbioRoot<ours::runtime::EntityId> m;
    parse(m, "entity_id");
    EXPECT_EQ(m->id(), -7);
  }
  {
    PbioRoot<ours::common::WorkerAttributeSet> m;
    parse(m, "attributes");
    auto attributes = m->attribute();
    ASSERT_EQ(attributes.size(), 3u);
    EXPECT_EQ(attributes[1], "\xc3\xa9");
    // An empty string at the end of the list must survive as an element.
    EXPECT_EQ(attributes[2], "");
  }
  {
    PbioRoot<ours::schema::EntityComponentUpdate> m;
    parse(m, "entity_component_update");
    EXPECT_EQ(m->fields_to_clear(), (::quendalith::qsl::vector<std::uint32_t>{3, 1}));
    EXPECT_TRUE(m->has_entity_state());
    EXPECT_FALSE(m->has_entity_event());
    // entity_state is present but has no fields and prints as null, whereas the absent
    // entity_event is left out altogether.
    EXPECT_EQ(m->DebugString(), R"({"entity_state":null,"fields_to_clear":[3,1]})");
  }
  {
    PbioRoot<ours::protocol::OpaqueComponentSnapshot> m;
    parse(m, "snapshot");
    EXPECT_EQ(m->entity_id(), 5);
    EXPECT_EQ(m->component_id(), 54u);
    // The length is given because the data ends in a zero byte, which the literal alone would
    // lose.
    EXPECT_EQ(Str(m->entity_state()), std::string("\xb2\x03\x00", 3));
  }
  {
    PbioRoot<ours::protocol::OpaqueComponentUpdate> m;
    parse(m, "update");
    EXPECT_EQ(m->entity_id(), -1);
    EXPECT_EQ(m->component_id(), 60u);
    EXPECT_EQ(m->authority_epoch(), 3u);
    EXPECT_EQ(Str(m->entity_component_update()), "\x0a\x01\x03");
    auto diffs = m->field_diffs_as_map();
    ASSERT_EQ(diffs.size(), 2u);
    EXPECT_EQ(Str(diffs.at(5)), "\x01");
    // An empty value still makes a map entry; at() would throw if key 7 had been dropped.
    EXPECT_TRUE(diffs.at(7).empty());
  }
  {
    PbioRoot<ours::protocol::ComponentInterest> m;
    parse(m, "interest");
    EXPECT_EQ(m->entity_id(), 9);
    auto overrides = m->interest_update_as_map();
    ASSERT_EQ(overrides.size(), 2u);
    EXPECT_TRUE(overrides.at(54).is_interested());
    // The entry for 60 exists but its flag was never set, unlike an explicit false.
    EXPECT_FALSE(overrides.at(60).has_is_interested());
  }
  {
    PbioRoot<ours::test::Kinds> m;
    parse(m, "kinds");
    // Same values as our own FillKinds plus a few extra: compare what both
    // hold through libprotobuf, and the extras directly.
    theirs::test::Kinds through;
    // Goes through libprotobuf so that ExpectFilledKinds can be reused on a message our classes
    // parsed.
    ASSERT_TRUE(through.ParseFromString(Serialized(*m)));
    EXPECT_EQ(m->text(), "h\xc3\xa9llo");
    EXPECT_EQ(m->blobs_size(), 2u);
    EXPECT_EQ(m->colours(), (::quendalith::qsl::vector<ours::test::Kinds_Colour>{
                                ours::test::Kinds_Colour_RED, ours::test::Kinds_Colour_GREEN}));
    EXPECT_EQ(m->weights()[1], -1e300);
    // Python's message differs from FillKinds in text, blobs, colours and weights. Those are reset
    // to the FillKinds values here, and the blob count, text, colours and second weight are
    // checked directly above.
    through.set_text("hello");
    through.clear_blobs();
    through.add_blobs(std::string("\x00", 1));
    through.clear_colours();
    through.add_colours(theirs::test::Kinds::RED);
    through.clear_weights();
    through.add_weights(0.5);
    ExpectFilledKinds(through);
  }
}

// Each block adds one DebugString line. The script parses the lines and prints its own canonical
// form, so getting the input back unchanged proves that the output was canonical already.
TEST(ProtocolPeers, DebugStringIsCanonicalCompactAsciiJson) {
  std::vector<std::string> lines;
  {
    PbioRoot<ours::test::Kinds> k;
    FillKinds(*k);
    lines.emplace_back(k->DebugString());
  }
  {
    PbioRoot<ours::test::Kinds> k;
    // Mixes what a JSON string has to escape: multi-byte UTF-8, a 0xff byte that is not valid
    // UTF-8, quotes, a backslash and control bytes.
    static const char kText[] = "\xc3\xa9 \xff \xf0\x9f\x98\x80 \"q\" \\ \x01 \x7f";
    // sizeof minus 1 leaves out the terminating zero, and the explicit length avoids a scan for
    // it.
    k->set_text(std::string_view(kText, sizeof(kText) - 1));
    k->add_names("\xe2\x82\xac");
    // A small and a large fractional number test how doubles are formatted, where two JSON writers
    // can easily differ.
    k->set_dbl(1e-7);
    k->add_weights(123456789.125);
    // A non-ASCII key with an empty value, so map keys need the same escaping as strings.
    k->named_append("\xc3\xa9", ByteSpan());
    lines.emplace_back(k->DebugString());
  }
  {
    // Unknown fields of every wire form, nested and malformed maps.
    static const std::uint8_t kWire[] = {0xc2, 0x01, 0x02, 0x10, 0x03,   // counts entry, no key
                                         0xf8, 0x07, 0x05,               // field 127 varint
                                         0xfa, 0x07, 0x02, 0x08, 0x03,   // field 127 message
                                         0x82, 0x08, 0x02, 0x61, 0xff,   // field 128 text
                                         0x8d, 0x08, 0x01, 0, 0, 0};      // field 129 fixed32
    PbioRoot<ours::test::Kinds> k;
    // Fields the message does not declare must not make the parse fail.
    ASSERT_TRUE(k->MergeFrom(ByteSpan(kWire)).ok());
    lines.emplace_back(k->DebugString());
  }
  {
    PbioRoot<ours::protocol::ComponentInterest> i;
    i->set_entity_id(-3);
    i->interest_update_append(1).set_is_interested(true);
    // The second entry has a key but a value message with nothing set.
    i->interest_update_append(2);
    lines.emplace_back(i->DebugString());
  }
  {
    PbioRoot<ours::schema::EntityState> s;
    // A message with no fields set must also give a valid JSON line.
    lines.emplace_back(s->DebugString());
  }
  std::string input;
  // Lines are joined with newlines, so a DebugString must never contain a raw one.
  for (const std::string& line : lines) input += line + "\n";
  EXPECT_EQ(RunWithInput("/usr/bin/python3 " + Env("QW_PEER") + " canon", input), input);
}

}  // namespace
