/*
 * Checks the record prefix codec, BinarySnapshotWriter and BinarySnapshotReader against byte
 * strings built mostly by hand, so that a mistake shared by writer and reader still shows. The
 * byte helpers nest: a component state goes into EntityRecord, which adds the entity's fields and
 * the length prefix, and the records between kHeader and kEnd go through Gzip. Writer tests that
 * produce a file compare Gunzip's output with such a string, since the compressed bytes depend on
 * zlib. Most reader tests turn a file into lines of text with ReadAll, so one comparison covers
 * header, entities and errors in their order.
 */
#include "json_snapshot/binary_snapshot.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_snapshot/snapshot_records.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using Bytes = std::string;

Bytes Gzip(const Bytes& content) {
  std::ostringstream out;
  {
    // With a 64-byte buffer, short content only gathers in the staging buffer and reaches zlib in
    // FlushAndClose, while longer content is deflated during Write.
    ZlibDeflate deflate(out, 64);
    EXPECT_TRUE(deflate.Write({reinterpret_cast<const std::uint8_t*>(content.data()),
                               content.size()})
                    .ok());
    // Writes what is still staged and the gzip trailer. The deflate stream then counts as closed,
    // so its destructor adds nothing to `out`.
    EXPECT_TRUE(deflate.FlushAndClose().ok());
  }
  return out.str();
}

// Collects chunks until Read returns an empty one, which means the end of the member. On a failed
// read the expectation is recorded and the bytes so far are returned, so the loop ends either way.
Bytes Gunzip(const Bytes& file) {
  std::istringstream in(file);
  ZlibInflate inflate(in, 64);
  Bytes out;
  for (;;) {
    auto chunk = inflate.Read();
    EXPECT_TRUE(chunk.ok()) << chunk.message();
    if (!chunk.ok() || chunk->empty()) return out;
    out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

// Five bytes hold the longest prefix of a 32-bit length, at seven bits per byte. An empty message
// becomes the single byte 00.
Bytes Prefixed(const Bytes& message) {
  std::uint8_t prefix[5];
  const std::size_t n = EncodeRecordPrefix(static_cast<std::uint32_t>(message.size()), prefix);
  return Bytes(reinterpret_cast<const char*>(prefix), n) + message;
}

// An entry record of entity `id` whose state holds `state`.
Bytes EntityRecord(std::uint8_t id, const Bytes& state) {
  // Id and lengths are written as single bytes, so each must stay below 128; with four bytes of
  // keys, id and length, the state may hold at most 123. For id 1 and kState54 the entity is 08 01
  // 1A 05 plus five bytes, 9 in all, and the record is 0B 12 09 followed by them.
  Bytes entity = Bytes("\x08", 1) + static_cast<char>(id) + "\x1a" +
                 static_cast<char>(state.size()) + state;
  return Prefixed("\x12" + Bytes(1, static_cast<char>(entity.size())) + entity);
}

// A header record of length zero. The size is passed because a plain C string would stop at the
// zero byte.
const Bytes kHeader("\x00", 1);
// Length 2, then field 1 (is_eof) as a varint of 1.
const Bytes kEnd("\x02\x08\x01", 3);
// Field 54 holding {1: 7}; field 60 holding {1: 8}.
const Bytes kState54("\xb2\x03\x02\x08\x07", 5);
// The key is 60 << 3 | 2 = 482, which as a varint is E2 03; field 54 gives 434, or B2 03.
const Bytes kState60("\xe2\x03\x02\x08\x08", 5);

// kNeedMore covers two situations: the prefix itself is unfinished (81 alone, size and length 0),
// or the prefix is whole but its record is not (02 08 promises two bytes and has one, so size 1
// and length 2 are already reported).
TEST(SnapshotRecords, PrefixesDecodeByTheirForm) {
  const struct {
    Bytes data;
    RecordPrefixStatus status;
    std::size_t prefix_size;
    std::uint64_t length;
  } kCases[] = {
      {Bytes("\x00", 1), RecordPrefixStatus::kComplete, 1, 0},
      {Bytes("\x80\x00", 2), RecordPrefixStatus::kComplete, 2, 0},  // redundant byte
      {Bytes("\x02\x08", 2), RecordPrefixStatus::kNeedMore, 1, 2},
      {Bytes("\x81", 1), RecordPrefixStatus::kNeedMore, 0, 0},
      {Bytes("", 0), RecordPrefixStatus::kNeedMore, 0, 0},
      {Bytes("\x80\x80\x80\x80\x80", 5), RecordPrefixStatus::kMalformed, 0, 0},
      {Bytes("\xff\xff\xff\xff\x1f", 5), RecordPrefixStatus::kMalformed, 0, 0},  // > 32 bits
      {Bytes("\xff\xff\xff\xff\x0f", 5), RecordPrefixStatus::kMalformed, 0, 0},  // 4 GiB - 1
      {Bytes("\x81\x80\x80\x80\x01", 5), RecordPrefixStatus::kMalformed, 0, 0},  // 256 MiB + 1
  };
  for (const auto& c : kCases) {
    const RecordPrefix prefix = DecodeRecordPrefix(
        {reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()});
    EXPECT_EQ(prefix.status, c.status) << testing::PrintToString(c.data);
    // Size and length are compared only for prefixes that are not malformed.
    if (c.status != RecordPrefixStatus::kMalformed) {
      EXPECT_EQ(prefix.prefix_size, c.prefix_size);
      EXPECT_EQ(prefix.length, c.length);
    }
  }
}

// The values sit on both sides of each point where a varint grows by a byte: 2^7, 2^14, 2^21 and
// 2^28.
TEST(SnapshotRecords, ShortestPrefixAtEveryWidth) {
  const struct {
    std::uint32_t value;
    std::size_t size;
  } kCases[] = {{0, 1},       {127, 1},       {128, 2},        {16383, 2},         {16384, 3},
                {2097151, 3}, {2097152, 4},   {268435455, 4},  {268435456, 5},     {4294967295u, 5}};
  for (const auto& c : kCases) {
    std::uint8_t out[5];
    ASSERT_EQ(EncodeRecordPrefix(c.value, out), c.size) << c.value;
    std::vector<std::uint8_t> data(out, out + c.size);
    // Small values get their record's bytes as padding, so 128 decodes from 2 + 128 bytes. Larger
    // ones stay without a record, which is enough because length and prefix size are reported as
    // soon as the prefix is whole.
    data.resize(c.size + (c.value <= 300 ? c.value : 0));
    const RecordPrefix back = DecodeRecordPrefix(data);
    if (c.value <= kMaxSnapshotRecordSize) {
      EXPECT_EQ(back.length, c.value);
      EXPECT_EQ(back.prefix_size, c.size);
    } else {
      EXPECT_EQ(back.status, RecordPrefixStatus::kMalformed);
    }
  }
}

// Finish alone must supply the final record: no entity is written between it and the header.
TEST(BinarySnapshotWriter, EmptySnapshotIsHeaderAndFinalRecord) {
  std::ostringstream out;
  {
    BinarySnapshotWriter writer(out, 2048);
    ASSERT_TRUE(writer.WriteHeader().ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  EXPECT_EQ(Gunzip(out.str()), kHeader + kEnd);
}

// Pins the exact bytes of an entity with one component: id before state, and the component's
// fields under a key made from its id.
TEST(BinarySnapshotWriter, EntityRecordLayout) {
  EntityBuilder entity;
  entity.Add(kPosition, 7);
  std::ostringstream out;
  {
    BinarySnapshotWriter writer(out, 2048);
    ASSERT_TRUE(writer.WriteHeader().ok());
    qsl::vector<ComponentDataHandle> handles;
    handles.push_back(ComponentDataHandle::Borrow({kPosition, 0}, nullptr, entity.data(0), nullptr));
    ASSERT_TRUE(writer.WriteEntity(1, std::move(handles)).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  EXPECT_EQ(Gunzip(out.str()), kHeader + EntityRecord(1, kState54) + kEnd);
}

// The handles go in as 60 then 54, and the expected state has 54 first, so the order must come
// from the writer and not from the caller.
TEST(BinarySnapshotWriter, ComponentsComeOutInAscendingId) {
  EntityBuilder entity;
  entity.Add(60, 8).Add(kPosition, 7);
  std::ostringstream out;
  BinarySnapshotWriter writer(out, 2048);
  ASSERT_TRUE(writer.WriteHeader().ok());
  qsl::vector<ComponentDataHandle> handles;
  handles.push_back(ComponentDataHandle::Borrow({60, 0}, nullptr, entity.data(0), nullptr));
  handles.push_back(ComponentDataHandle::Borrow({kPosition, 0}, nullptr, entity.data(1), nullptr));
  ASSERT_TRUE(writer.WriteEntity(1, std::move(handles)).ok());
  ASSERT_TRUE(writer.Finish().ok());
  EXPECT_EQ(Gunzip(out.str()), kHeader + EntityRecord(1, kState54 + kState60) + kEnd);
}

// A handle whose schema data is null must give an error that names both component and entity. The
// negative id shows that entity ids are printed as signed numbers.
TEST(BinarySnapshotWriter, HandleWithoutSchemaDataIsRejected) {
  std::ostringstream out;
  BinarySnapshotWriter writer(out, 2048);
  ASSERT_TRUE(writer.WriteHeader().ok());
  qsl::vector<ComponentDataHandle> handles;
  handles.push_back(ComponentDataHandle::Borrow({kPosition, 0}, nullptr, nullptr, nullptr));
  auto written = writer.WriteEntity(-3, std::move(handles));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, SnapshotStateCode::kInvalidData);
  EXPECT_EQ(written.message(), "Failed to serialize component 54 in entity -3.");
}

// What a reader makes of a file: the header's outcome, then each ReadEntity
// while HasNext, as "id:components" or "code message".
std::vector<std::string> ReadAll(const Bytes& file, std::size_t buffer_size = 2048) {
  std::istringstream in(file);
  BinarySnapshotReader reader(in, buffer_size);
  std::vector<std::string> out;
  auto header = reader.ReadHeader();
  // A failed header does not end the function: the loop below still asks HasNext, so an expected
  // list holding just the header error also proves that HasNext is false afterwards.
  out.push_back(header.ok() ? "header" : std::to_string(int(header.error().code)) + " " +
                                             std::string(header.message()));
  // The guard turns a reader whose HasNext never becomes false into a failed comparison instead of
  // a hang. It also limits a file to ten entries here.
  for (int guard = 0; reader.HasNext() && guard < 10; ++guard) {
    auto entity = reader.ReadEntity();
    if (!entity.ok()) {
      out.push_back(std::to_string(int(entity.error().code)) + " " + std::string(entity.message()));
      // Reading goes on after an error: after code 2 the next entry must still arrive, and after
      // code 1 HasNext must end the loop.
      continue;
    }
    std::string text = std::to_string(entity->entity_id) + ":";
    for (auto& [id, data] : entity->components) {
      // Only field 1 is shown. It reads as 0 when absent, so an empty component prints as "54=0,".
      text += std::to_string(id) + "=" +
              std::to_string(Schema_GetInt64(Schema_GetComponentDataFields(data.get()), 1)) + ",";
    }
    out.push_back(text);
  }
  return out;
}

using Lines = std::vector<std::string>;
const std::string kNoHeader = "1 Unable to parse snapshot header from stream.";
// Also the header's outcome when the header record is fine but the first entry is not, because
// ReadHeader reads that entry too.
const std::string kNoNext = "1 Unable to parse the next SnapshotEntry.";
const std::string kNumberComponent =
    "2 Read invalid snapshot entry: component 54 in entity 1 is a number, not component data.";

TEST(BinarySnapshotReader, ReadsOrRefusesEveryShapeOfFile) {
  // Twelve bytes, the first being the one-byte prefix 0B. That is why substr(1) below yields the
  // bare message, to be put after an is_eof field.
  const Bytes one = EntityRecord(1, kState54);
  Bytes gzip_one = Gzip(kHeader + one + kEnd);
  Bytes bad_crc = gzip_one;
  // The gzip trailer is eight bytes, CRC first and then length, so this flips a bit in the third
  // CRC byte and leaves the length intact.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  // Where a rejected entry (code 2) is followed by `one`, "1:54=7," must still come after the
  // error. A code-1 failure ends the list, and it takes the place of the entity before it: with
  // the final record missing, entity 1 is not returned, since ReadEntity reports that the entry
  // after it could not be read.
  const struct {
    const char* name;
    Bytes file;
    Lines expected;
  } kCases[] = {
      {"empty snapshot", Gzip(kHeader + kEnd), {"header"}},
      {"one entity", gzip_one, {"header", "1:54=7,"}},
      {"empty file", "", {kNoHeader}},
      {"not gzip", "hello world", {kNoHeader}},
      {"content ends in the header", Gzip(Bytes("\x05\x01", 2)), {kNoHeader}},
      {"header only", Gzip(kHeader), {kNoNext}},
      {"final record missing", Gzip(kHeader + one), {"header", kNoNext}},
      {"entry with neither field is skipped",
       Gzip(kHeader + Prefixed("") + one + kEnd),
       {"header", "2 Read invalid snapshot entry: missing entity.", "1:54=7,"}},
      {"final record carrying an entity", Gzip(kHeader + Prefixed("\x08\x01" + one.substr(1)) + one),
       {"header"}},
      {"records after the final record", Gzip(kHeader + kEnd + one), {"header"}},
      {"data after the gzip member", gzip_one + "trailing garbage", {"header", "1:54=7,"}},
      {"components below 50 skipped", Gzip(kHeader + EntityRecord(1, "\x08\x05" + kState54) + kEnd),
       {"header", "1:54=7,"}},
      {"no entity id", Gzip(kHeader + Prefixed("\x12\x07\x1a\x05" + kState54) + kEnd),
       {"header", "0:54=7,"}},
      {"one component twice is merged",
       Gzip(kHeader + EntityRecord(1, kState54 + Bytes("\xb2\x03\x02\x08\x09", 5)) + kEnd),
       {"header", "1:54=9,"}},
      {"prefix beyond the data", Gzip(kHeader + "\x40\x01"), {kNoNext}},
      {"two-byte zero prefix", Gzip(Bytes("\x80\x00", 2) + kEnd), {"header"}},
      {"prefix that never ends", Gzip(kHeader + Bytes("\x80\x80\x80\x80\x80\x01", 6)), {kNoNext}},
      {"prefix over the record limit", Gzip(Bytes("\xff\xff\xff\xff\x0f", 5)), {kNoHeader}},
      {"bad entity state",
       Gzip(kHeader + EntityRecord(1, "\xb2\x03\x09") + one + kEnd),
       {"header", "2 Failed to deserialize entity state: ", "1:54=7,"}},
      {"checksum mismatch", bad_crc, {kNoHeader}},
      {"components out of order are sorted",
       Gzip(kHeader + EntityRecord(1, Bytes("\xba\x03\x02\x08\x03", 5) + kState54) + kEnd),
       {"header", "1:54=7,55=3,"}},
      {"empty component", Gzip(kHeader + EntityRecord(1, Bytes("\xb2\x03\x00", 3)) + kEnd),
       {"header", "1:54=0,"}},
      {"malformed component",
       Gzip(kHeader + EntityRecord(1, Bytes("\xb2\x03\x01\x08", 4)) + one + kEnd),
       {"header", "2 Failed to read component 54 in entity 1: ", "1:54=7,"}},
      // A number under a component id read as an empty component.
      {"component field as a varint",
       Gzip(kHeader + EntityRecord(1, Bytes("\xb0\x03\x05", 3) + Bytes("\xba\x03\x02\x08\x03", 5)) +
            one + kEnd),
       {"header", kNumberComponent, "1:54=7,"}},
      {"component field as a fixed32",
       Gzip(kHeader + EntityRecord(1, Bytes("\xb5\x03\x01\x00\x00\x00", 6)) + one + kEnd),
       {"header", kNumberComponent, "1:54=7,"}},
      {"component field as a fixed64",
       Gzip(kHeader + EntityRecord(1, Bytes("\xb1\x03\x01\x00\x00\x00\x00\x00\x00\x00", 10)) +
            one + kEnd),
       {"header", kNumberComponent, "1:54=7,"}},
      {"component field as data and as a number",
       Gzip(kHeader + EntityRecord(1, kState54 + Bytes("\xb0\x03\x05", 3)) + one + kEnd),
       {"header", kNumberComponent, "1:54=7,"}},
      // One bad tag byte in the entity record (entity_state with wire type
      // 6) read as entity 5 with no components.
      {"malformed entity record",
       Gzip(kHeader + Prefixed(Bytes("\x12\x09\x08\x05\x1e\x05", 6) + kState54) + one + kEnd),
       {"header",
        "2 Read invalid snapshot entry: its entity record is malformed (encountered invalid wire "
        "type while reading object).",
        "1:54=7,"}},
      {"entity record cut short inside",
       Gzip(kHeader + Prefixed(Bytes("\x12\x09\x08\x05\x1a\x09", 6) + kState54) + one + kEnd),
       {"header",
        "2 Read invalid snapshot entry: its entity record is malformed (encountered invalid length "
        "while reading object).",
        "1:54=7,"}},
  };
  for (const auto& c : kCases) {
    Lines got = ReadAll(c.file);
    // Texts of the object model are not part of what is checked.
    for (std::string& line : got) {
      for (const std::string prefix : {"2 Failed to deserialize entity state: ",
                                       "2 Failed to read component 54 in entity 1: "}) {
        // Cuts the line right after the fixed part, so the code and the component and entity ids
        // are still compared.
        if (line.rfind(prefix, 0) == 0) line.resize(prefix.size());
      }
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// With small chunks the final record is decoded before the gzip trailer has
// been read: the reader must still go on to the trailer and check it.
TEST(BinarySnapshotReader, ChecksumIsConfirmedAfterTheFinalRecord) {
  Bytes file = Gzip(kHeader + EntityRecord(1, kState54) + kEnd);
  // A buffer of 4 limits both the compressed input per read and the decompressed chunk to four
  // bytes. The larger default takes this whole file in one read, where a bad checksum already
  // fails the header.
  EXPECT_EQ(ReadAll(file, 4), (Lines{"header", "1:54=7,"}));
  file[file.size() - 6] ^= 0x01;
  // The header now succeeds, and the bad trailer is met while looking past entity 1, so the error
  // comes in place of that entity.
  EXPECT_EQ(ReadAll(file, 4), (Lines{"header", kNoNext}));
  file.resize(file.size() - 3);  // truncated inside the trailer
  EXPECT_EQ(ReadAll(file, 4), (Lines{"header", kNoNext}));
}

TEST(BinarySnapshotReader, ManyEntitiesAcrossChunks) {
  Bytes content = kHeader;
  // Ids up to 100 fit the one-byte id of EntityRecord. Each record is 12 bytes, so with 16-byte
  // chunks many of them straddle a chunk's edge and have to be joined.
  for (int i = 1; i <= 100; ++i) content += EntityRecord(static_cast<std::uint8_t>(i), kState54);
  content += kEnd;
  std::istringstream in(Gzip(content));
  BinarySnapshotReader reader(in, 16);
  ASSERT_TRUE(reader.ReadHeader().ok());
  int count = 0;
  while (reader.HasNext()) {
    auto entity = reader.ReadEntity();
    ASSERT_TRUE(entity.ok()) << entity.message();
    // Comparing with the running count proves the order as well as the number of entities.
    EXPECT_EQ(entity->entity_id, ++count);
  }
  EXPECT_EQ(count, 100);
}

// Low seven bits first, with the top bit set on all bytes but the last. The cast keeps the low
// eight bits: 434 gives B2, then 434 >> 7 = 3 gives 03. Zero still gives one byte.
Bytes Varint(std::uint64_t value) {
  Bytes out;
  for (; value >= 0x80; value >>= 7) out += static_cast<char>(value | 0x80);
  return out + static_cast<char>(value);
}

// Unlike EntityRecord this takes fields and lengths of any size; the field number is widened
// before the shift so that no high bits are lost. Field 54 with 08 07 gives B2 03 02 08 07, the
// same bytes as kState54.
Bytes LengthDelimited(std::uint32_t field, const Bytes& bytes) {
  return Varint((std::uint64_t{field} << 3) | 2) + Varint(bytes.size()) + bytes;
}

// Regression: each component given more than once in an entity was merged
// from a new parse of the whole entity state, so 8000 components given
// twice took seconds instead of milliseconds. Every occurrence still
// counts, in order: a later value of a field wins, other fields are kept.
TEST(BinarySnapshotReader, ManyRepeatedComponentsAreMergedInOnePass) {
  constexpr std::uint32_t kFirst = 1000;
  constexpr std::uint32_t kCount = 8000;
  Bytes state;
  // The rounds are the outer loop, so the two occurrences of an id lie 8000 components apart and
  // merging cannot rely on their being neighbours.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t id = kFirst; id < kFirst + kCount; ++id) {
      // Id 1000 is first {1: 1000, 2: 1} and then {1: 1001}. Merged it must be {1: 1001, 2: 1},
      // which shows both that the later value wins and that the untouched field survives.
      const Bytes fields = round == 0 ? Varint(1 << 3) + Varint(id) + Varint(2 << 3) + Varint(1)
                                      : Varint(1 << 3) + Varint(id + 1);
      state += LengthDelimited(id, fields);
    }
  }
  state += LengthDelimited(54, Varint(1 << 3) + Varint(7));  // given once
  // Built with LengthDelimited because the state is far too long for the single-byte lengths of
  // EntityRecord.
  const Bytes entity = Varint(1 << 3) + Varint(5) + LengthDelimited(3, state);
  std::istringstream in(Gzip(kHeader + Prefixed(LengthDelimited(2, entity)) + kEnd));
  BinarySnapshotReader reader(in, 4096);
  ASSERT_TRUE(reader.ReadHeader().ok());
  ASSERT_TRUE(reader.HasNext());
  auto read = reader.ReadEntity();
  ASSERT_TRUE(read.ok()) << read.message();
  // Each repeated id counts once, and component 54 is the one extra. It stands last in the state
  // but must come out first, as ids are ascending.
  ASSERT_EQ(read->components.size(), kCount + 1);
  EXPECT_EQ(read->components[0].first, 54u);
  EXPECT_EQ(Schema_GetInt64(Schema_GetComponentDataFields(read->components[0].second.get()), 1), 7);
  // Index 0 is component 54, so the component at index i has id 1000 + i - 1.
  for (std::uint32_t i = 1; i <= kCount; ++i) {
    const auto& [id, data] = read->components[i];
    ASSERT_EQ(id, kFirst + i - 1);
    Schema_Object* fields = Schema_GetComponentDataFields(data.get());
    ASSERT_EQ(Schema_GetInt64(fields, 1), static_cast<std::int64_t>(id) + 1) << id;
    ASSERT_EQ(Schema_GetInt64Count(fields, 2), 1u) << id;
  }
  EXPECT_FALSE(reader.HasNext());
}

}  // namespace
}  // namespace quendalith::snapshot_testing
