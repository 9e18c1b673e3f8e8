#include "schema_object/pbio_proto_base.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema_object/testing/pbio.h"

#include "foundations/allocator.h"

namespace quendalith::pbio::lib {
namespace {

using Bytes = std::vector<std::uint8_t>;

using ::pbio::testing::FromHex;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string Dump(const Json& json) { return std::string(DumpCompactAscii(json)); }

// A root whose root object holds the parsed input; the input lives as long
// as the fixture.
class Parsed {
 public:
  explicit Parsed(Bytes wire) : wire_(std::move(wire)) {
    EXPECT_TRUE(root_->MergeFrom(ByteSpan(wire_)).ok());
  }
  PbioProtoBase message() const { return *root_; }
  Pbio_Object* object() const { return root_->GetPbioObject(); }

 private:
  Bytes wire_;
  PbioRoot<PbioProtoBase> root_;
};

std::string RenderAll(const PbioProtoBase& message) {
  Json out;
  message.UnknownFieldsToJson(out, message.GetUniqueFieldIds());
  return Dump(out);
}

TEST(PbioToHex, FormatsLowercasePairsJoinedByDashes) {
  struct Case {
    Bytes bytes;
    const char* hex;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x0a}, "0a"},
      {{0x00, 0xff, 0x10}, "00-ff-10"},
      {{0xab, 0xcd, 0xef, 0x01}, "ab-cd-ef-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ToHex(c.bytes), c.hex);
}

TEST(PbioUnknownFields, RendersEachWireFormByItsRules) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* json;
  };
  Bytes hello_field = FromHex("2a 05");
  Bytes hello = Text("hello");
  hello_field.insert(hello_field.end(), hello.begin(), hello.end());
  Bytes valid_then_hello = FromHex("2a 02 08 03");
  valid_then_hello.insert(valid_then_hello.end(), hello_field.begin(), hello_field.end());
  const Case cases[] = {
      {"one varint", FromHex("38 ac 02"), R"({"7":300})"},
      {"two varints", FromHex("38 01 38 02"), R"({"7":[1,2]})"},
      {"negative int32 sent as ten bytes shows the raw wire value",
       FromHex("38 ff ff ff ff ff ff ff ff ff 01"), R"({"7":18446744073709551615})"},
      {"fixed64", FromHex("39 01 00 00 00 00 00 00 80"), R"({"7":9223372036854775809})"},
      {"fixed32", FromHex("3d ff ff ff ff"), R"({"7":4294967295})"},
      {"two fixed32", FromHex("3d 01 00 00 00 3d 02 00 00 00"), R"({"7":[1,2]})"},
      {"nested message", FromHex("2a 02 08 03"), R"({"5":{"1":3}})"},
      {"text that is no message", hello_field, R"({"5":"hello"})"},
      {"unprintable bytes show as hex", FromHex("2a 02 00 ff"), R"({"5":"00-ff"})"},
      {"empty value parses as an empty message", FromHex("2a 00"), R"({"5":null})"},
      {"one bad value turns all values into text", valid_then_hello,
       R"({"5":["08-03","hello"]})"},
      {"two nested messages", FromHex("2a 02 08 03 2a 02 08 04"), R"({"5":[{"1":3},{"1":4}]})"},
      {"keys sort as text", FromHex("48 01 50 02"), R"({"10":2,"9":1})"},
      {"nested message with a nested message", FromHex("0a 04 12 02 18 05"),
       R"({"1":{"2":{"3":5}}})"},
      {"empty message", Bytes{}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed(c.wire);
    EXPECT_EQ(RenderAll(parsed.message()), c.json);
    // Trial parses never reach the message's own root.
    EXPECT_FALSE(parsed.message().GetError().has_value());
  }
}

TEST(PbioUnknownFields, LocallyAddedInt32ShowsItsStoredWireValue) {
  PbioRoot<PbioProtoBase> root;
  Pbio_AddInt32(root->GetPbioObject(), 7, -1);
  EXPECT_EQ(RenderAll(*root), R"({"7":4294967295})");
}

TEST(PbioUnknownFields, ParsedObjectsAndMixedValuesRenderAsTheBytesWould) {
  // All values already parsed.
  {
    Parsed parsed(FromHex("2a 02 08 03 2a 02 08 04"));
    Pbio_IndexObject(parsed.object(), 5, 0);
    Pbio_IndexObject(parsed.object(), 5, 1);
    EXPECT_EQ(RenderAll(parsed.message()), R"({"5":[{"1":3},{"1":4}]})");
  }
  // One parsed, one still bytes.
  {
    Parsed parsed(FromHex("2a 02 08 03 2a 02 08 04"));
    Pbio_IndexObject(parsed.object(), 5, 0);
    EXPECT_EQ(RenderAll(parsed.message()), R"({"5":[{"1":3},{"1":4}]})");
  }
  // One parsed, the other no message.
  {
    Parsed parsed(FromHex("2a 02 08 03 2a 02 00 ff"));
    Pbio_IndexObject(parsed.object(), 5, 0);
    EXPECT_EQ(RenderAll(parsed.message()), R"({"5":["08-03","00-ff"]})");
  }
  // A locally built nested object.
  {
    PbioRoot<PbioProtoBase> root;
    Pbio_Object* nested = Pbio_AddNewObject(root->GetPbioObject(), 4);
    Pbio_AddUint32(nested, 2, 9);
    // A nested object without fields renders as null.
    Pbio_AddNewObject(root->GetPbioObject(), 6);
    EXPECT_EQ(RenderAll(*root), R"({"4":{"2":9},"6":null})");
  }
}

TEST(PbioUnknownFields, ListedIdsOnlyAndAbsentIdsAddNothing) {
  Parsed parsed(FromHex("08 01 10 02 18 03"));
  Json out;
  parsed.message().UnknownFieldsToJson(out, {});
  EXPECT_TRUE(out.is_null());
  parsed.message().UnknownFieldsToJson(out, {2, 9});
  EXPECT_EQ(Dump(out), R"({"2":2})");
  Json existing = Json::object();
  existing["name"] = "kept";
  parsed.message().UnknownFieldsToJson(existing, {1});
  EXPECT_EQ(Dump(existing), R"({"1":1,"name":"kept"})");
}

// Hostile input nests messages far deeper than any real message: rendering
// stops at a fixed depth and shows the rest as hex.
TEST(PbioUnknownFields, DeepNestingIsCappedAndShownAsHex) {
  constexpr int kLevels = 5000;
  Bytes wire;  // field 1 holding field 1 holding ... holding varint 1 = 7
  wire = FromHex("08 07");
  for (int i = 0; i < kLevels; ++i) {
    Bytes outer{0x0a};
    std::size_t length = wire.size();
    while (length >= 0x80) {
      outer.push_back(static_cast<std::uint8_t>(length | 0x80));
      length >>= 7;
    }
    outer.push_back(static_cast<std::uint8_t>(length));
    outer.insert(outer.end(), wire.begin(), wire.end());
    wire = std::move(outer);
  }
  Parsed parsed(wire);
  Json out;
  parsed.message().UnknownFieldsToJson(out, parsed.message().GetUniqueFieldIds());
  const Json* level = &out;
  std::uint32_t objects = 0;
  while (level->is_object()) {
    level = &(*level)["1"];
    ++objects;
  }
  EXPECT_EQ(objects, kMaxJsonDepth + 1);
  ASSERT_TRUE(level->is_string());
  EXPECT_EQ(level->get<qsl::string>().substr(0, 3), "0a-");
}

TEST(PbioProtoBase, SerializeAndMergeRoundTrip) {
  PbioRoot<PbioProtoBase> source;
  Pbio_AddInt32(source->GetPbioObject(), 1, 150);
  auto bytes = source->Serialize();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), FromHex("08 96 01"));

  qsl::vector<std::uint8_t> out(7, 0xee);
  ASSERT_TRUE(source->Serialize(out).ok());
  EXPECT_EQ(Bytes(out.begin(), out.end()), FromHex("08 96 01"));

  PbioRoot<PbioProtoBase> empty;
  auto none = empty->Serialize();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(empty->MergeFrom(ByteSpan()).ok());
  EXPECT_TRUE(empty->GetUniqueFieldIds().empty());
}

// Lengths the object model cannot represent are refused up front instead of
// being cut to 32 bits (which would parse a prefix and report success).
TEST(PbioProtoBase, RefusesTwoGibibytesAndMore) {
  PbioRoot<PbioProtoBase> root;
  // A fixed-width list is measured without reading its elements, so a huge
  // count over a small array measures past the limit safely.
  static const std::uint64_t kValues[1] = {0};
  Pbio_AddFixed64List(root->GetPbioObject(), 1, kValues, 0x10000001u);
  qsl::vector<std::uint8_t> out(3, 0xee);
  Result<> serialized = root->Serialize(out);
  ASSERT_TRUE(serialized.has_error());
  EXPECT_EQ(serialized.message(), "Pbio serialization failed: serialized length exceeds the 2GiB maximum");
  EXPECT_TRUE(out.empty());
  auto fresh = root->Serialize();
  ASSERT_TRUE(fresh.has_error());
  EXPECT_EQ(fresh.message(), "Pbio serialization failed: serialized length exceeds the 2GiB maximum");

  // Spans that claim more than the limit are rejected before any byte is read.
  const std::uint8_t byte = 0x08;
  PbioRoot<PbioProtoBase> other;
  EXPECT_TRUE(other->MergeFrom(ByteSpan(&byte, std::size_t{1} << 32)).has_error());
  EXPECT_TRUE(other->MergeFrom(ByteSpan(&byte, std::size_t{1} << 31)).has_error());
  EXPECT_TRUE(other->GetUniqueFieldIds().empty());
  EXPECT_TRUE(other->Copy(ByteSpan(&byte, std::size_t{1} << 32)).empty());
}

// A message whose part could not be made (the arena had no memory) is not
// written without it: what builds and sends a message uses SerializeBuilt.
TEST(PbioProtoBase, SerializeBuiltRefusesAMessageMissingAPart) {
  ::pbio::testing::ExhaustedRoot root;
  ASSERT_NE(root.root(), nullptr);
  PbioProtoBase message(root.object());
  const std::uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(message.Copy(ByteSpan(bytes, 3)).size(), 0u);  // the part that failed
  qsl::vector<std::uint8_t> out(2, 0xee);
  Result<> built = message.SerializeBuilt(out);
  ASSERT_TRUE(built.has_error());
  EXPECT_EQ(std::string(built.message().c_str()),
            std::string("message could not be built: ") + ::pbio::kErrorOutOfMemory);
  EXPECT_TRUE(out.empty());
  auto fresh = message.SerializeBuilt();
  ASSERT_TRUE(fresh.has_error());
  EXPECT_EQ(std::string(fresh.message().c_str()), std::string(built.message().c_str()));
  // A message without a failure is written as Serialize writes it.
  PbioRoot<PbioProtoBase> whole;
  Pbio_AddInt32(whole->GetPbioObject(), 1, 5);
  auto written = whole->SerializeBuilt();
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(written->begin(), written->end()),
            (std::vector<std::uint8_t>{0x08, 0x05}));
}

// Objects nested deeper than the object model writes are refused with a
// text that names the nesting, not the length.
TEST(PbioProtoBase, SerializeNamesNestingTooDeepToWrite) {
  struct Case {
    int levels;
    const char* message;  // null: success
  };
  const Case cases[] = {
      {99, nullptr},
      {260, "Pbio serialization failed: nesting of objects exceeds the maximum depth of 256; "
            "it cannot be serialized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    PbioRoot<PbioProtoBase> root;
    ::pbio::testing::NestTo(root->GetPbioObject(), c.levels);
    qsl::vector<std::uint8_t> out(3, 0xee);
    Result<> serialized = root->Serialize(out);
    auto fresh = root->Serialize();
    if (c.message == nullptr) {
      EXPECT_TRUE(serialized.ok());
      EXPECT_FALSE(out.empty());
      EXPECT_TRUE(fresh.ok());
      continue;
    }
    ASSERT_TRUE(serialized.has_error());
    EXPECT_EQ(serialized.message(), c.message);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(fresh.has_error());
    EXPECT_EQ(fresh.message(), c.message);
  }
}

TEST(PbioProtoBase, MergeFailureCarriesTheRootsErrorText) {
  struct Case {
    Bytes wire;
    const char* message;
  };
  const Case cases[] = {
      {FromHex("0a 05 61"), "encountered invalid length while reading object"},
      {FromHex("08"), "encountered corrupted data while reading object"},
      {FromHex("0b"), "encountered invalid wire type while reading object"},
  };
  for (const Case& c : cases) {
    PbioRoot<PbioProtoBase> root;
    Result<> merged = root->MergeFrom(ByteSpan(c.wire));
    ASSERT_TRUE(merged.has_error());
    EXPECT_EQ(merged.message(), c.message);
    ASSERT_TRUE(root->GetError().has_value());
    EXPECT_EQ(*root->GetError(), c.message);
  }
}

TEST(PbioProtoBase, CopyOutlivesTheCallersBytes) {
  PbioRoot<PbioProtoBase> root;
  ByteSpan copy;
  std::string_view text_copy;
  {
    Bytes caller = Text("abcde");
    copy = root->Copy(ByteSpan(caller));
    std::string text = "some text";
    text_copy = root->Copy(std::string_view(text));
  }
  ASSERT_EQ(copy.size(), 5u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.data()) % 16, 0u);
  EXPECT_EQ(std::memcmp(copy.data(), "abcde", 5), 0);
  EXPECT_EQ(text_copy, "some text");
}

TEST(PbioProtoBase, ClearAndFieldIds) {
  Parsed parsed(FromHex("18 01 08 01 18 02 28 00"));
  EXPECT_EQ(parsed.message().GetUniqueFieldIds(), (qsl::vector<std::uint32_t>{1, 3, 5}));
  parsed.message().Clear();
  EXPECT_TRUE(parsed.message().GetUniqueFieldIds().empty());
}

TEST(PbioProtoBase, EmptyDefaultReadsAsEmptyAndRefusesMerges) {
  PbioProtoBase empty(nullptr);
  EXPECT_TRUE(empty.IsEmptyDefault());
  EXPECT_TRUE(empty.GetUniqueFieldIds().empty());
  EXPECT_FALSE(empty.GetError().has_value());
  auto bytes = empty.Serialize();
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->empty());
  EXPECT_TRUE(empty.Copy(std::string_view("abc")).empty());
  Bytes wire = FromHex("08 01");
  EXPECT_TRUE(empty.MergeFrom(ByteSpan(wire)).has_error());
  Json out;
  empty.UnknownFieldsToJson(out, {1});
  EXPECT_TRUE(out.is_null());
  empty.Clear();
}

TEST(PbioRoot, MovesKeepTheMessage) {
  PbioRoot<PbioProtoBase> first;
  Pbio_AddInt32(first->GetPbioObject(), 2, 5);
  PbioRoot<PbioProtoBase> second = std::move(first);
  EXPECT_EQ(Pbio_GetInt32(second->GetPbioObject(), 2), 5);
  EXPECT_EQ(second->GetUniqueFieldIds(), (qsl::vector<std::uint32_t>{2}));
}

// Fails the n-th allocation of an arena slab (1024 bytes or more) and lets
// every smaller one through: the JSON values of a rendering stay whole while
// roots, scratch roots and copies run out of memory.
class SlabFailingAllocator {
 public:
  explicit SlabFailingAllocator(int n) : previous_(*GetUnderlyingAllocator()), fail_at_(n) {
    Allocator::SetUnderlyingAllocator({&Allocate, &Deallocate, this});
  }
  ~SlabFailingAllocator() { Allocator::SetUnderlyingAllocator(previous_); }
  SlabFailingAllocator(const SlabFailingAllocator&) = delete;
  SlabFailingAllocator& operator=(const SlabFailingAllocator&) = delete;
  bool reached() const { return slabs_ >= fail_at_; }

 private:
  static void* Allocate(std::size_t size, void* state) {
    auto* self = static_cast<SlabFailingAllocator*>(state);
    if (size >= 1024 && ++self->slabs_ == self->fail_at_) return nullptr;
    return self->previous_.allocate(size, self->previous_.state);
  }
  static void Deallocate(void* pointer, std::size_t size, void* state) {
    auto* self = static_cast<SlabFailingAllocator*>(state);
    self->previous_.deallocate(pointer, size, self->previous_.state);
  }
  Allocator::UnderlyingAllocator previous_;
  int fail_at_;
  int slabs_ = 0;
};

// Each arena allocation of a message's work may fail: the failure is
// reported (the root's error text, an empty copy, std::bad_alloc from a new
// root or a container, a field left out of a rendering) and never
// dereferenced.
TEST(PbioProtoBase, ArenaAllocationFailuresAreReportedNeverDereferenced) {
  // Field 5: a nested message (made an object below) and a second value
  // still held as bytes; field 6 a long text.
  Bytes wire = FromHex("2a 02 08 03 2a 02 08 04 32 82 08");
  wire.insert(wire.end(), 1026, 'x');
  const Bytes big(3000, 0x5a);
  int failures_seen = 0;
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    SlabFailingAllocator failing(n);
    try {
      PbioRoot<PbioProtoBase> root;
      if (root->MergeFrom(ByteSpan(wire)).ok()) {
        Pbio_IndexObject(root->GetPbioObject(), 5, 0);
        Json out;
        root->UnknownFieldsToJson(out, root->GetUniqueFieldIds());
        if (out.contains("5")) {
          EXPECT_EQ(Dump(out["5"]), R"([{"1":3},{"1":4}])");
        }
      }
      ByteSpan copy = root->Copy(ByteSpan(big));
      if (copy.empty()) {
        EXPECT_TRUE(root->GetError().has_value());
      } else {
        EXPECT_TRUE(Bytes(copy.begin(), copy.end()) == big);
      }
    } catch (const std::bad_alloc&) {
      // A new root, or a container of the rendering, found no memory.
    }
    if (failing.reached()) ++failures_seen;
  }
  EXPECT_GT(failures_seen, 3);
}

}  // namespace
}  // namespace quendalith::pbio::lib
