/*
 * Tests the length prefix against fixed byte sequences in both directions, and its incomplete and
 * refused inputs. It also pins the codes and texts of the transport errors, the conversion of
 * socket errors, and the insert function that leaves a message as it is.
 */
#include "shunt/legacy/leb128.h"

#include <gtest/gtest.h>

#include <vector>

#include "shunt/legacy/transport.h"
#include "shunt/tcp/convert_socket_error_code.h"

namespace quendalith::shunt::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Leb128, KnownVectorsRoundTrip) {
  // The values sit where the length changes or a group is full: 127 is the last to fit one byte
  // and 128 the first to need two. 8388608 is 4 << 21, hence three empty groups and then 04.
  const struct {
    std::uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {8388608, {0x80, 0x80, 0x80, 0x04}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::uint8_t out[kMaxLeb128Size];
    const std::size_t size = EncodeLeb128(c.value, out);
    EXPECT_EQ(Bytes(out, out + size), c.bytes);
    Bytes with_tail = c.bytes;
    with_tail.push_back(0xEE);  // the payload that follows is not read
    const Leb128Prefix prefix = DecodeLeb128(with_tail);
    // Stops the whole test, later cases included, since value and size mean nothing unless the
    // prefix is complete.
    ASSERT_EQ(prefix.state, Leb128Prefix::State::kComplete);
    EXPECT_EQ(prefix.value, c.value);
    EXPECT_EQ(prefix.size, c.bytes.size());
  }
}

TEST(Leb128, IncompleteUntilFiveBytesAndRefusesAnOverlongFifth) {
  // With no bytes the decoder returns on its first step, leaving the default state.
  EXPECT_EQ(DecodeLeb128(Bytes{}).state, Leb128Prefix::State::kIncomplete);
  // Four continuation bytes are the longest input that can still be incomplete; the fifth byte
  // always decides.
  EXPECT_EQ(DecodeLeb128(Bytes{0x80, 0x80, 0x80, 0x80}).state, Leb128Prefix::State::kIncomplete);
  // A continuation bit on the fifth byte, and a fifth byte above 0x0F (a
  // length of 2^32 or more, which taken mod 2^32 would desynchronise the
  // stream), are both refused.
  EXPECT_EQ(DecodeLeb128(Bytes{0x80, 0x80, 0x80, 0x80, 0x80}).state,
            Leb128Prefix::State::kTooLarge);
  EXPECT_EQ(DecodeLeb128(Bytes{0x80, 0x80, 0x80, 0x80, 0x10}).state,
            Leb128Prefix::State::kTooLarge);
  // The largest fifth byte allowed: 0x0F << 28 joined to the 28 bits below gives 4294967295.
  EXPECT_EQ(DecodeLeb128(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).state,
            Leb128Prefix::State::kComplete);
}

TEST(TransportErrors, FixedCodesAndTexts) {
  const struct {
    ErrorT<ErrorCode> error;
    ErrorCode code;
    const char* text;
  } cases[] = {
      {KInvalidMultiplexLevel(), ErrorCode::INVALID_ARGUMENT, "invalid multiplex level"},
      {KMessageTooLarge(), ErrorCode::PAYLOAD, "message too large"},
      {KTransportAlreadyInUse(), ErrorCode::INVALID_ARGUMENT, "transport already in use"},
      {KTransportAlreadyListening(), ErrorCode::INVALID_ARGUMENT, "transport already listening"},
      {KTransportNotConnected(), ErrorCode::INVALID_ARGUMENT, "transport not connected"},
      {KTransportNotListening(), ErrorCode::INVALID_ARGUMENT, "transport not listening"},
      {KTransportRemotePeerShutdown(), ErrorCode::REMOTE_SHUTDOWN,
       "transport remote peer closed the connection"},
      {KTransportWasShutdown(), ErrorCode::LOCAL_SHUTDOWN, "transport was shut down locally"},
      {KTransportRemotePeerTimedOut(), ErrorCode::TRANSPORT, "transport remote peer timed out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.text;
    EXPECT_EQ(c.error.message, c.text);
  }
  EXPECT_STREQ(ShutdownTypeName(ShutdownType::kSend), "send");
  EXPECT_STREQ(ShutdownTypeName(ShutdownType::kBoth), "both");
  // A value outside the named ones must still yield a printable text.
  EXPECT_STREQ(ShutdownTypeName(static_cast<ShutdownType>(3)), "unknown");
  // A socket that would block is expected to count as misuse, not as a time-out.
  EXPECT_EQ(ConvertSocketErrorCode(netcore::ErrorCode::WOULD_BLOCK), ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(ConvertSocketErrorCode(netcore::ErrorCode::TIMED_OUT), ErrorCode::TIMEOUT);
  EXPECT_EQ(ConvertSocketErrorCode(netcore::ErrorCode::SHUT_DOWN), ErrorCode::LOCAL_SHUTDOWN);
  // The number is cast so as to reach the fallback, which is expected to be TRANSPORT.
  EXPECT_EQ(ConvertSocketErrorCode(static_cast<netcore::ErrorCode>(10)), ErrorCode::TRANSPORT);
}

TEST(TransportErrors, NoOpInsertIgnoresTheStream) {
  const std::uint8_t byte = 7;
  // Two different streams must give the same result, as the stream number leaves no trace in the
  // output.
  for (std::uint8_t stream : {0, 9}) {
    InsertResult empty = NoOpInsertFunction(&byte, 0, stream);
    EXPECT_TRUE(empty.storage.empty());
    // An empty message is still one piece of length 0, not an empty list. The size is asserted
    // first because the next lines index it.
    ASSERT_EQ(empty.lengths.size(), 1u);
    EXPECT_EQ(empty.lengths[0], 0u);
    // The piece points at the caller's own byte, and storage is empty: nothing was copied, so the
    // result is usable only while that buffer lives.
    EXPECT_EQ(empty.pointers[0], &byte);
  }
}

}  // namespace
}  // namespace quendalith::shunt::transport
