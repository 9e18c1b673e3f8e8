/*
 * Checks the session header codec in both directions, plus the texts made from session ids,
 * security layers and errors. Tables of raw bytes go through the parser and are compared field by
 * field; headers built in code go through Write and are compared byte by byte. From the expected
 * bytes, the first byte holds the id length in its low two bits, the requested length in the next
 * two, then 0x10 for a rejection and 0x20 for the security layer.
 */
#include "shunt/datagram/session_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace quendalith::shunt::datagram {
namespace {

using Bytes = std::vector<std::uint8_t>;
using IdLength = SessionHeader::IdLength;

// Sizes the buffer with HeaderSize and expects WriteHeader to fill exactly that many bytes, so
// each test that writes through here also checks that the two agree.
Bytes Write(const SessionHeader& header) {
  Bytes out(HeaderSize(header));
  EXPECT_EQ(WriteHeader(header, out), out.size());
  return out;
}

TEST(SessionHeader, ParsesTheWireLayout) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    SecurityLayer security;
    IdLength requested;
    IdLength length;
    std::uint64_t id;
    std::size_t consumed;
    bool reserved;
  };
  const Case cases[] = {
      {"empty datagram", {}, false, 0, IdLength::kNone, IdLength::kNone, 0, 0, false},
      {"single zero byte", {0x00}, true, 0, IdLength::kNone, IdLength::kNone, 0, 1, false},
      {"8-bit id", {0x25, 0x34, 0xAA}, true, 1, IdLength::k8, IdLength::k8, 0x34, 2, false},
      {"16-bit id", {0x0A, 0x12, 0x34}, true, 0, IdLength::k16, IdLength::k16, 0x1234, 3, false},
      {"16-bit id short", {0x0A, 0x12}, false, 0, IdLength::kNone, IdLength::kNone, 0, 0, false},
      {"64-bit id",
       {0x2F, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE},
       true, 1, IdLength::k64, IdLength::k64, 0x0102030405060708, 9, false},
      {"64-bit id short", {0x0F, 1, 2, 3, 4, 5, 6, 7}, false, 0, IdLength::kNone, IdLength::kNone, 0, 0,
       false},
      {"reserved bits set", {0xC3, 0, 0, 0, 0, 0, 0, 0, 9}, true, 0, IdLength::kNone,
       IdLength::k64, 9, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // consume takes the header off the front of this buffer and leaves the rest, which the size
    // check at the end of the loop relies on: {0x25, 0x34, 0xAA} loses 2 bytes and keeps 0xAA.
    qsl::small_devector<std::uint8_t> buffer(c.bytes.data(), c.bytes.size());
    auto header = wire::consume<SessionHeader>(buffer);
    ASSERT_EQ(header.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(header.message(), "failed to deserialize: invalid data");
      // A failed parse has no header to look at, so the remaining columns of a failing row are
      // only placeholders.
      continue;
    }
    EXPECT_EQ(header->security_layer, c.security);
    EXPECT_EQ(header->requested_id_length, c.requested);
    EXPECT_EQ(header->id_length(), c.length);
    EXPECT_EQ(header->id_value(), c.id);
    EXPECT_EQ(header->reserved, c.reserved);
    EXPECT_FALSE(header->rejection.has_value());
    EXPECT_EQ(buffer.size(), c.bytes.size() - c.consumed);
  }
}

TEST(SessionHeader, ParsesRejectionTrailers) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    bool trailer_reserved;
    std::string reason;
  };
  // A rejection needs at least its reserved byte after the id, and whatever follows that byte is
  // the reason, which may be empty. The id can be absent: in {0x10, 0x00, 'a'} the length bits are
  // 0, so 0x00 is already the trailer's reserved byte.
  const Case cases[] = {
      {"nothing after the id", {0x1F, 0, 0, 0, 0, 0, 0, 0, 7}, false, false, ""},
      {"reserved byte only", {0x1F, 0, 0, 0, 0, 0, 0, 0, 7, 0x00}, true, false, ""},
      {"reason", {0x1F, 0, 0, 0, 0, 0, 0, 0, 7, 0x00, 'n', 'o'}, true, false, "no"},
      {"non-zero reserved byte", {0x1F, 0, 0, 0, 0, 0, 0, 0, 7, 0x05, 'x'}, true, true, "x"},
      {"truncated id and trailer", {0x10, 0x00, 'a'}, true, false, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = wire::deserialize<SessionHeader>(c.bytes);
    ASSERT_EQ(header.ok(), c.ok);
    if (!c.ok) continue;
    ASSERT_TRUE(header->rejection.has_value());
    EXPECT_EQ(header->rejection->reserved, c.trailer_reserved);
    EXPECT_EQ(std::string(header->rejection->reason.begin(), header->rejection->reason.end()),
              c.reason);
  }
}

TEST(SessionHeader, WritesTruncatedAndFullIds) {
  struct Case {
    IdLength length;
    SecurityLayer security;
    IdLength requested;
    Bytes expected;
  };
  // The low-order bytes survive truncation, in big-endian order: 8 bits of this id give 0x34 and
  // 16 bits give 0x12, 0x34. The first byte for the k8 row is 0x20 (security 1) + 0x04 (requested
  // k8) + 0x01 (length k8) = 0x25.
  const std::uint64_t id = 0xA1B2C3D4E5F61234;
  const Case cases[] = {
      {IdLength::kNone, 0, IdLength::kNone, {0x00}},
      {IdLength::k8, 1, IdLength::k8, {0x25, 0x34}},
      {IdLength::k16, 0, IdLength::k16, {0x0A, 0x12, 0x34}},
      {IdLength::k64, 1, IdLength::k64, {0x2F, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x12, 0x34}},
  };
  for (const Case& c : cases) {
    SessionHeader header;
    header.security_layer = c.security;
    header.requested_id_length = c.requested;
    header.SetId(c.length, id);
    EXPECT_EQ(Write(header), c.expected);
    auto back = wire::deserialize<SessionHeader>(c.expected);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->id_length(), c.length);
    EXPECT_EQ(back->requested_id_length, c.requested);
  }
}

TEST(SessionHeader, ReservedBitsAreWrittenAsZero) {
  SessionHeader header;
  header.reserved = true;
  header.SetId(IdLength::k8, 0x42);
  header.rejection.emplace();
  header.rejection->reserved = true;
  // Both reserved flags are set, yet neither reaches the wire. 0x1D is 0x10 (rejection) + 0x0C
  // (requested k64, which the test never sets and so comes from the default) + 0x01 (k8 id).
  EXPECT_EQ(Write(header), (Bytes{0x1D, 0x42, 0x00}));
}

TEST(SessionHeader, SpecialDatagrams) {
  EXPECT_EQ(Bytes(kTruncationResetRequest.begin(), kTruncationResetRequest.end()),
            (Bytes{0x0F, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto reset = wire::deserialize<SessionHeader>(kTruncationResetRequest);
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->id_length(), IdLength::k64);
  EXPECT_EQ(reset->id_value(), 0u);

  const SessionHeader rejection = MakeRejectionHeader(0x0102030405060708, "session limit exceeded");
  // One flag byte, eight id bytes, one reserved byte and 22 characters of reason make 32 bytes,
  // with no terminator after the text.
  Bytes expected = {0x1F, 1, 2, 3, 4, 5, 6, 7, 8, 0x00};
  for (char c : std::string("session limit exceeded")) expected.push_back(c);
  EXPECT_EQ(HeaderSize(rejection), expected.size());
  EXPECT_EQ(Write(rejection), expected);
}

TEST(SessionHeader, IdTexts) {
  // Id 0 prints without digits; other ids are padded to 16 hex digits, so log lines keep one
  // width.
  EXPECT_EQ(SessionIdToString(0), "session");
  EXPECT_EQ(SessionIdToString(1), "session 0000000000000001");
  EXPECT_EQ(SessionIdToString(~std::uint64_t{0}), "session ffffffffffffffff");
  EXPECT_EQ(SessionIdToString(0xAB), "session 00000000000000ab");
  EXPECT_STREQ(SecurityLayerToString(0), "insecure");
  EXPECT_STREQ(SecurityLayerToString(1), "DTLS");
  EXPECT_STREQ(SecurityLayerToString(2), "insecure");
  EXPECT_EQ(FormatLog(0xAB, "cleaned up"), "session 00000000000000ab cleaned up");
  EXPECT_EQ(FormatLog(0, "establishment failed", MakeError(ErrorCode::TIMEOUT, "late")),
            "session establishment failed: TIMEOUT: late");
  // An error code with no name of its own must still give a readable line.
  EXPECT_EQ(FormatLog(1, "x", MakeError(static_cast<ErrorCode>(42), "y")),
            "session 0000000000000001 x: UNKNOWN: y");
}

}  // namespace
}  // namespace quendalith::shunt::datagram
