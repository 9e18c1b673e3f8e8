/*
 * Runs ReadWireRecord on byte strings written as hex. A table pairs each input with the record it
 * must yield, or with nothing for a refusal, and one loop compares the result, the cursor and the
 * member that belongs to the wire type. A second test reads records back to back, relying on each
 * call leaving the cursor where the next record starts.
 */
#include "pipeline/wire_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "pipeline/testing/pipeline.h"

namespace quendalith::message_pipeline {
namespace {

using pipeline_testing::Bytes;
using pipeline_testing::FromHex;

struct Expected {
  std::uint64_t field;
  std::uint32_t type;
  std::uint64_t varint;
  // Counted from the start of the input: in 1a 02 08 05 the tag and the length take one byte each,
  // so the offset is 2.
  std::size_t offset;  // where the bytes of a length-delimited record start
  std::size_t length;
};

struct Case {
  const char* name;
  const char* hex;
  std::optional<Expected> record;  // nothing: refused
};

// Varints of one and two bytes are read inline, longer ones (and any that
// reaches the last byte) out of line: the cases cross both ways.
const Case kCases[] = {
    {"one-byte varint", "08 05", Expected{1, 0, 5, 0, 0}},
    {"two-byte varint", "08 96 01", Expected{1, 0, 150, 0, 0}},
    {"three-byte varint", "08 80 80 01", Expected{1, 0, 16384, 0, 0}},
    {"ten-byte varint", "08 ff ff ff ff ff ff ff ff ff 01",
     Expected{1, 0, UINT64_MAX, 0, 0}},
    {"eleven-byte varint", "08 ff ff ff ff ff ff ff ff ff ff 01", std::nullopt},
    {"varint cut short", "08 80", std::nullopt},
    {"varint value missing", "08", std::nullopt},
    {"two-byte tag", "c0 3e 01", Expected{1000, 0, 1, 0, 0}},
    {"tag cut short", "c2", std::nullopt},
    {"field 0", "00 01", std::nullopt},
    {"largest field", "f8 ff ff ff 0f 07", Expected{(1u << 29) - 1, 0, 7, 0, 0}},
    {"field past the largest", "80 80 80 80 10 07", std::nullopt},
    {"fixed64 refused", "09 01 02 03 04 05 06 07 08", std::nullopt},
    {"fixed32 refused", "0d 01 02 03 04", std::nullopt},
    {"bytes", "1a 02 08 05", Expected{3, 2, 0, 2, 2}},
    {"empty bytes", "1a 00", Expected{3, 2, 0, 2, 0}},
    {"two-byte length past the end", "1a 80 01 08 05", std::nullopt},
    {"length past the end", "1a 03 08 05", std::nullopt},
    {"length missing", "1a", std::nullopt},
};

TEST(WireRecord, ReadsOneRecordOrRefuses) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = FromHex(c.hex);
    const std::uint8_t* cursor = bytes.data();
    WireRecord record;
    const bool read = ReadWireRecord(cursor, bytes.data() + bytes.size(), record);
    // This must be an ASSERT: the checks below dereference c.record, which is empty for a refused
    // case.
    ASSERT_EQ(read, c.record.has_value());
    if (!read) continue;
    EXPECT_EQ(record.field, c.record->field);
    EXPECT_EQ(record.type, c.record->type);
    EXPECT_EQ(cursor, bytes.data() + bytes.size());  // each case is one whole record
    if (record.type == WireRecord::kVarint) {
      EXPECT_EQ(record.varint, c.record->varint);
    } else {
      // Comparing addresses, not contents, shows that the span points into the input and owns no
      // copy.
      EXPECT_EQ(record.bytes.data(), bytes.data() + c.record->offset);
      EXPECT_EQ(record.bytes.size(), c.record->length);
    }
  }
}

// A record of many bytes behind a two-byte length, and records read one
// after another up to the end.
TEST(WireRecord, ReadsLongRecordsAndSequences) {
  // 08 07 is field 1 with value 7. 1a opens field 3 and 90 01 is its length, 16 + 1 * 128 = 144,
  // so its bytes start at offset 5.
  Bytes bytes = FromHex("08 07 1a 90 01");
  bytes.insert(bytes.end(), 144, 0xab);
  // Field 2 with value 54 + 1 * 128 = 182.
  const Bytes tail = FromHex("10 b6 01");
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  // Taken only after the last insert, which may move the buffer.
  const std::uint8_t* cursor = bytes.data();
  const std::uint8_t* const end = bytes.data() + bytes.size();
  std::vector<std::uint64_t> fields;
  WireRecord record;
  while (cursor != end && ReadWireRecord(cursor, end, record)) {
    fields.push_back(record.field);
    if (record.field == 3) {
      EXPECT_EQ(record.bytes.size(), 144u);
      EXPECT_EQ(record.bytes.data(), bytes.data() + 5);
    }
    if (record.field == 2) {
      EXPECT_EQ(record.varint, 182u);
    }
  }
  EXPECT_EQ(fields, (std::vector<std::uint64_t>{1, 3, 2}));
  // The loop also stops on a refusal, so this tells a full read from an early stop.
  EXPECT_EQ(cursor, end);
}

}  // namespace
}  // namespace quendalith::message_pipeline
