/*
 * Pins down the byte-level rules of the gRPC framing helpers with tables of inputs and expected
 * results. The framing, timeout, status and metadata helpers are called directly, each on its own.
 * The reader tests push response bytes through Append in chosen chunk sizes, then ask Finish
 * whether the message is whole. An error may come from either step, so the table of bad responses
 * records which one must report it, with its code and text.
 */
#include "ngrpc/grpc_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendalith::ngrpc {
namespace {

std::string Str(const qsl::string& s) { return std::string(s.c_str(), s.size()); }

TEST(GrpcWire, FramesWithPlainFlagAndBigEndianLength) {
  const std::uint8_t message[] = {0x0a, 0x01, 0x78};
  EXPECT_EQ(FrameMessage(message, 3), (qsl::vector<std::uint8_t>{0, 0, 0, 0, 3, 0x0a, 0x01, 0x78}));
  // An empty message needs no buffer, yet still produces the five prefix bytes.
  EXPECT_EQ(FrameMessage(nullptr, 0), (qsl::vector<std::uint8_t>{0, 0, 0, 0, 0}));
}

TEST(GrpcWire, TimeoutKeepsAtMostEightDigits) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  // 99999999 is the last value that fits eight digits in milliseconds. 100000001 ms rounds up to
  // 100001 s, so the deadline sent is not shorter than the one asked for. The largest uint64 is
  // too long even in hours and is capped at eight nines.
  for (const Case& c : {Case{0, "0m"}, Case{1500, "1500m"}, Case{99999999, "99999999m"},
                        Case{100000000, "100000S"}, Case{100000001, "100001S"},
                        Case{604800000, "604800S"}, Case{~0ull, "99999999H"}}) {
    EXPECT_EQ(Str(FormatGrpcTimeout(c.ms)), c.text) << c.ms;
  }
}

TEST(GrpcWire, StatusMustBePlainDecimal) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  // 4294967296 is 2^32, which would wrap to 0 (OK) if cut to 32 bits. The eleven zeros are refused
  // although their value would fit.
  for (const Case& c : {Case{"0", 0}, Case{"5", 5}, Case{"42", 42}, Case{"2147483647", INT32_MAX},
                        Case{"", std::nullopt}, Case{"abc", std::nullopt},
                        Case{" 5", std::nullopt}, Case{"+5", std::nullopt},
                        Case{"-1", std::nullopt}, Case{"5x", std::nullopt},
                        Case{"2147483648", std::nullopt}, Case{"4294967296", std::nullopt},
                        Case{"00000000000", std::nullopt}}) {
    EXPECT_EQ(ParseGrpcStatus(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(GrpcWire, MetadataKeysAreLowerCasedTokens) {
  struct Case {
    const char* key;
    bool valid;
    const char* normalised;
  };
  for (const Case& c : {Case{"x-Trace-ID", true, "x-trace-id"}, Case{"a.b_c-1", true, "a.b_c-1"},
                        Case{"", false, ""}, Case{"bad key", false, nullptr},
                        Case{":path", false, nullptr}, Case{"k\xc3\xa9", false, nullptr}}) {
    qsl::string key(c.key);
    EXPECT_EQ(NormaliseMetadataKey(key), c.valid) << c.key;
    // Refused keys may carry a null expected text, so it is read for valid keys only.
    if (c.valid) {
      EXPECT_EQ(Str(key), c.normalised);
    }
  }
  EXPECT_TRUE(IsValidMetadataValue("any text: ok"));
  EXPECT_FALSE(IsValidMetadataValue("a\r\nb"));
  // The explicit length keeps the NUL inside the view; built from the bare literal, it would end
  // after "a".
  EXPECT_FALSE(IsValidMetadataValue(std::string_view("a\0b", 3)));
}

// Feeds the bytes in chunks of the given sizes (the rest in one chunk).
std::optional<Status> Feed(ResponseMessageReader& reader, const std::vector<std::uint8_t>& bytes,
                           std::vector<std::size_t> sizes) {
  // The sizes must not add up to more than the bytes held. Feeding stops at the first error, and
  // no empty tail is appended.
  std::size_t offset = 0;
  for (std::size_t size : sizes) {
    if (auto error = reader.Append(bytes.data() + offset, size)) return error;
    offset += size;
  }
  if (offset < bytes.size()) return reader.Append(bytes.data() + offset, bytes.size() - offset);
  return std::nullopt;
}

TEST(ResponseMessageReader, ReassemblesAcrossAnySplit) {
  const std::vector<std::uint8_t> bytes{0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  // {4, 2} puts the last prefix byte and the first body byte in one chunk; {6, 0, 1} has an empty
  // chunk in mid-body.
  for (auto sizes : std::vector<std::vector<std::size_t>>{
           {}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {3}, {5}, {4, 2}, {6, 0, 1}}) {
    ResponseMessageReader reader;
    ASSERT_FALSE(Feed(reader, bytes, sizes));
    EXPECT_FALSE(reader.Finish());
    EXPECT_EQ(std::string(reader.message().begin(), reader.message().end()), "hello");
  }
}

TEST(ResponseMessageReader, RefusesWhatIsNotOneWholeMessage) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int append_code;  // 0: Append accepts, Finish decides
    // Checked only when append_code is 0.
    int finish_code;
    const char* message;
  };
  const Case cases[] = {
      {"cut prefix", {0, 0, 0}, 0, 13, "malformed response message: incomplete length prefix"},
      {"short body", {0, 0, 0, 0, 4, 'a'}, 0, 13,
       "malformed response message: stream ended after 1 of 4 message bytes"},
      {"second message", {0, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 1, 'b'}, 13, 0,
       "more response data received than expected"},
      {"data after empty message", {0, 0, 0, 0, 0, 0}, 13, 0,
       "more response data received than expected"},
      {"compressed", {1, 0, 0, 0, 1, 'a'}, 13, 0,
       "compressed response message received, but no compression was requested"},
      {"bad flag", {7, 0, 0, 0, 1, 'a'}, 13, 0, "malformed response message: invalid compression flag"},
      {"huge", {0, 0xff, 0xff, 0xff, 0xff}, 8, 0,
       "response message of 4294967295 bytes exceeds the limit of 268435456 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseMessageReader reader;
    // Both cuts fall inside the five-byte prefix; whatever is left arrives as one chunk, so the
    // second message starts in the middle of a chunk.
    auto error = Feed(reader, c.bytes, {1, 2});
    if (c.append_code != 0) {
      ASSERT_TRUE(error);
      EXPECT_EQ(static_cast<int>(error->code), c.append_code);
      EXPECT_EQ(Str(error->message), c.message);
      continue;
    }
    ASSERT_FALSE(error);
    auto finish = reader.Finish();
    ASSERT_TRUE(finish);
    EXPECT_EQ(static_cast<int>(finish->code), c.finish_code);
    EXPECT_EQ(Str(finish->message), c.message);
  }
}

TEST(ResponseMessageReader, MemoryFollowsArrivedBytesNotTheDeclaredLength) {
  ResponseMessageReader reader;
  const std::uint8_t prefix[] = {0, 0x0f, 0xff, 0xff, 0xff};  // 256 MiB - 1
  ASSERT_FALSE(reader.Append(prefix, sizeof prefix));
  // The declared length is just under the limit and so accepted, but must not be reserved up
  // front.
  EXPECT_LE(reader.message().capacity(), 64u * 1024);
  const std::uint8_t byte = 'x';
  ASSERT_FALSE(reader.Append(&byte, 1));
  EXPECT_TRUE(reader.Finish());
}

}  // namespace
}  // namespace quendalith::ngrpc
