/*
 * Checks the wire format against literal byte sequences, so that an encoder and a parser sharing
 * the same mistake would still be caught. Most tests walk a table of cases and, where rows are
 * named, print the name on a mismatch. Handshake tests cover the encoded bytes, a parse of the
 * encoder's own output and the inputs that must be refused or waited for. Frame tests do the same
 * for the varint and for the two ways of putting a length before a payload.
 */
#include "shunt/tcp/tcp_wire_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendalith::shunt::connection {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies into a vector so that EXPECT_EQ can compare whole records with the literals.
Bytes ToBytes(const ByteBuffer& buffer) { return Bytes(buffer.begin(), buffer.end()); }

// The identifiers with distinct bytes fix the big-endian order; a reversed loop would fail on
// them, while 0 and ~0 would pass either way.
TEST(TcpHandshakeRequest, EncodesTheElevenBytes) {
  struct Case {
    TcpHandshakeRequest request;
    Bytes expected;
  };
  const Case cases[] = {
      {{false, 1, 0x0102030405060708ULL},
       {0x0A, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {{true, 1, 0}, {0x0A, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{true, 255, ~0ULL}, {0x0A, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{false, 3, 0xA1B2C3D4E5F60718ULL},
       {0x0A, 0x00, 0x03, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}},
  };
  for (const Case& c : cases) {
    ByteBuffer out;
    AppendTcpHandshakeRequest(out, c.request);
    EXPECT_EQ(ToBytes(out), c.expected);
    // Parsing the same buffer closes the round trip, and record_length must come out as the full
    // 11 bytes, varint included.
    const ParsedRequest parsed = ParseTcpHandshakeRequest(out.span(), 1024);
    ASSERT_EQ(parsed.status, ReadStatus::kOk);
    EXPECT_EQ(parsed.record_length, kTcpHandshakeRequestSize);
    EXPECT_EQ(parsed.request.security, c.request.security);
    EXPECT_EQ(parsed.request.socket_count, c.request.socket_count);
    EXPECT_EQ(parsed.request.identifier, c.request.identifier);
  }
}

TEST(TcpHandshakeRequest, ParsingRefusesAnyOtherLengthAndZeroSockets) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t max;
    ReadStatus status;
  };
  // Rows pair input with a size limit. "over the maximum" is a well-formed record whose length 10
  // exceeds a limit of 9. In "non-canonical length", 0x8A gives 10 with the flag set and 0x00 adds
  // an empty group, so the length is still 10 and the header takes two bytes.
  const Case cases[] = {
      {"empty", {}, 1024, ReadStatus::kIncomplete},
      {"varint cut", {0x8A}, 1024, ReadStatus::kIncomplete},
      {"body cut", {0x0A, 0x00, 0x01, 1, 2, 3}, 1024, ReadStatus::kIncomplete},
      {"zero sockets", {0x0A, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 1024, ReadStatus::kInvalid},
      // A longer body is judged at once: the server must not wait for it.
      {"body one longer", {0x0B, 0x00, 0x01}, 1024, ReadStatus::kInvalid},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, ~0ULL, ReadStatus::kInvalid},
      {"over the maximum", {0x0A, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 9, ReadStatus::kInvalid},
      {"reserved bits ignored", {0x0A, 0xFE, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, 1024, ReadStatus::kOk},
      {"non-canonical length", {0x8A, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 1024,
       ReadStatus::kOk},
  };
  for (const Case& c : cases) {
    const ParsedRequest parsed = ParseTcpHandshakeRequest(c.bytes, c.max);
    EXPECT_EQ(parsed.status, c.status) << c.name;
  }
  // The table compares only the status, so the ignored bits are checked here: 0xFE has bit 0 clear
  // and must read as insecure. The temporary vector may end with this statement because
  // ParsedRequest holds values, not views.
  const ParsedRequest reserved =
      ParseTcpHandshakeRequest(Bytes{0x0A, 0xFE, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, 1024);
  EXPECT_FALSE(reserved.request.security);
  EXPECT_EQ(reserved.request.socket_count, 2);
}

TEST(TcpHandshakeResponse, ParsesThePartsTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    ReadStatus status;
    bool refused;
    std::string text;
    std::size_t record_length;
  };
  // All rows run with a limit of 100. In "over the maximum", 0x81 0x01 decodes to 1 + 128 = 129,
  // which is refused although no body byte has arrived. "trailing bytes stay" expects a record
  // length of 2, leaving the next four bytes to the caller.
  const Case cases[] = {
      {"accept", {0x01, 0x00}, ReadStatus::kOk, false, "", 2},
      {"reserved bits set", {0x01, 0xFE}, ReadStatus::kOk, false, "", 2},
      {"refusal without reserved byte", {0x01, 0x01}, ReadStatus::kInvalid, false, "", 0},
      {"byte left over", {0x02, 0x00, 0x00}, ReadStatus::kInvalid, false, "", 0},
      {"empty refusal", {0x02, 0x01, 0x00}, ReadStatus::kOk, true, "", 3},
      {"refusal text", {0x05, 0x01, 0x00, 'b', 'a', 'd'}, ReadStatus::kOk, true, "bad", 6},
      {"empty body", {0x00}, ReadStatus::kInvalid, false, "", 0},
      {"nothing yet", {}, ReadStatus::kIncomplete, false, "", 0},
      {"split", {0x05, 0x01, 0x00, 'b'}, ReadStatus::kIncomplete, false, "", 0},
      {"trailing bytes stay", {0x01, 0x00, 0x03, 'a', 'b', 'c'}, ReadStatus::kOk, false, "", 2},
      {"over the maximum", {0x81, 0x01}, ReadStatus::kInvalid, false, "", 0},
  };
  for (const Case& c : cases) {
    const ParsedResponse parsed = ParseTcpHandshakeResponse(c.bytes, 100);
    EXPECT_EQ(parsed.status, c.status) << c.name;
    // Other fields are compared only on kOk. The row {0x01, 0x01} shows why: the parser sets
    // `refused` before it finds the reserved byte absent.
    if (c.status != ReadStatus::kOk) continue;
    EXPECT_EQ(parsed.refused, c.refused) << c.name;
    EXPECT_EQ(std::string(parsed.error_text), c.text) << c.name;
    EXPECT_EQ(parsed.record_length, c.record_length) << c.name;
  }
}

TEST(TcpHandshakeResponse, EncodesAcceptanceAndRefusal) {
  ByteBuffer out;
  ASSERT_TRUE(AppendTcpHandshakeResponse(out, nullptr).ok());
  EXPECT_EQ(ToBytes(out), (Bytes{0x01, 0x00}));
  // The encoder appends, so the buffer is emptied to make the next record start at index 0.
  out.clear();
  // A pointer to an empty view still means a refusal; only a null pointer means acceptance.
  const std::string_view empty;
  ASSERT_TRUE(AppendTcpHandshakeResponse(out, &empty).ok());
  EXPECT_EQ(ToBytes(out), (Bytes{0x02, 0x01, 0x00}));
  out.clear();
  const std::string text(200, 'x');
  const std::string_view view(text);
  ASSERT_TRUE(AppendTcpHandshakeResponse(out, &view).ok());
  // The body is 2 + 200 = 202 bytes, past 127, so its varint takes two bytes and the text starts
  // at offset 4.
  ASSERT_EQ(out.size(), 2u + 2u + 200u);
  EXPECT_EQ(out[0], 0xCA);  // 202 = 0x4A | 0x80, then 1
  EXPECT_EQ(out[1], 0x01);
  const ParsedResponse parsed = ParseTcpHandshakeResponse(out.span(), 1000);
  ASSERT_EQ(parsed.status, ReadStatus::kOk);
  EXPECT_EQ(std::string(parsed.error_text), text);
}

TEST(TcpFrame, CutsFramesAndReportsTheDeclaredLength) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t max;
    CutFrame::Status status;
    std::uint32_t length;
    std::size_t header;
  };
  // The limit is inclusive: 10 passes with a maximum of 10, while 11 is too large even with no
  // payload present. For the five 0xFF bytes the declared length is cut to 32 bits, and the limit
  // of ~0 keeps the row from ending as kTooLarge.
  const Case cases[] = {
      {"empty message", {0x00}, 10, CutFrame::Status::kOk, 0, 1},
      {"three bytes", {0x03, 'a', 'b', 'c', 0x01}, 10, CutFrame::Status::kOk, 3, 1},
      {"half", {0x03, 'a'}, 10, CutFrame::Status::kIncomplete, 3, 1},
      {"inside the varint", {0x80, 0x80}, ~0ULL, CutFrame::Status::kIncomplete, 0, 0},
      {"exactly the maximum", {0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, CutFrame::Status::kOk,
       10, 1},
      {"one over the maximum", {0x0B}, 10, CutFrame::Status::kTooLarge, 11, 1},
      {"300 bytes declared", {0xAC, 0x02}, 1000, CutFrame::Status::kIncomplete, 300, 2},
      // The fifth byte ends a 32-bit varint whatever its flag says.
      {"five bytes, flag set", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ~0ULL,
       CutFrame::Status::kIncomplete, 0xFFFFFFFF, 5},
  };
  for (const Case& c : cases) {
    const CutFrame cut = CutFrameAtFront(c.bytes, c.max);
    EXPECT_EQ(cut.status, c.status) << c.name;
    // A complete varint takes at least one byte, so a header of 0 marks the row that was cut
    // inside the varint and has no declared length to compare.
    if (c.status == CutFrame::Status::kIncomplete && c.header == 0) continue;
    EXPECT_EQ(cut.payload_length, c.length) << c.name;
    EXPECT_EQ(cut.header_length, c.header) << c.name;
  }
}

TEST(TcpFrame, LengthVarintsMatchTheCodecExamples) {
  struct Case {
    std::uint32_t value;
    Bytes bytes;
  };
  // 127 and 128 sit on either side of the step from one byte to two, and 0xFFFFFFFF is the largest
  // value, with 0x0F carrying its top four bits.
  const Case cases[] = {{0, {0x00}},
                        {127, {0x7F}},
                        {128, {0x80, 0x01}},
                        {300, {0xAC, 0x02}},
                        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}};
  for (const Case& c : cases) {
    ByteBuffer payload(std::size_t{8}, std::size_t{0}, qsl::initial_capacity_tag{});
    payload.resize(0);
    ByteBuffer out;
    // Sizing the vector with Varint32Size puts that function under test too: a wrong size makes
    // the comparison below fail.
    Bytes encoded(Varint32Size(c.value));
    WriteVarint32(c.value, encoded.data());
    EXPECT_EQ(encoded, c.bytes) << c.value;
    std::uint32_t value = 0;
    std::size_t length = 0;
    ASSERT_EQ(ReadVarint32(c.bytes, value, length), ReadStatus::kOk);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(length, c.bytes.size());
  }
  // Non-canonical forms are accepted.
  std::uint32_t value = 1;
  std::size_t length = 0;
  // `value` starts at 1 so that reading 0 proves it was written. Two bytes are consumed although
  // zero needs one.
  ASSERT_EQ(ReadVarint32(Bytes{0x80, 0x00}, value, length), ReadStatus::kOk);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(length, 2u);
}

TEST(TcpFrame, PrependAndAppendGiveTheSameFrame) {
  const std::string text(130, 'q');
  ByteBuffer payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ByteBuffer appended;
  // The append must come first, because PrependFrameLength changes `payload` itself and the frame
  // would then carry two lengths.
  AppendFrame(appended, payload.span());
  PrependFrameLength(payload);
  EXPECT_EQ(ToBytes(payload), ToBytes(appended));
  // 130 is 2 + 128, so the low group gives 0x02 with the flag set and the next byte is 1.
  EXPECT_EQ(payload[0], 0x82);
  EXPECT_EQ(payload[1], 0x01);
  ByteBuffer empty;
  // An empty payload still gets its length byte, which is how an empty message appears on the
  // wire.
  PrependFrameLength(empty);
  EXPECT_EQ(ToBytes(empty), Bytes{0x00});
}

}  // namespace
}  // namespace quendalith::shunt::connection
