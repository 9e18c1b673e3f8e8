/*
 * Pins the wire format of connection messages byte for byte and exercises the fragmenter and
 * defragmenter that feed it. The message tests encode through Prepend and parse the result, then
 * try headers that must not be written and buffers that must not be read. The fragment tests check
 * how a message is cut, then send the pieces through the real encoding, shuffled and duplicated,
 * before joining them again. The last tests cover the end marker and the memory limit of
 * reassembly.
 */
#include "shunt/runtime/connection_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "shunt/runtime/simple_fragmenter.h"

namespace quendalith::shunt::connection {
namespace {

using Bytes = std::vector<std::uint8_t>;
using datagram::SimpleDefragmenter;
using datagram::SimpleFragment;
using datagram::SimpleFragmenterSplitFragments;

const std::uint8_t kData[] = {0xaa, 0xbb};
const std::uint8_t kText[] = {'b', 'y', 'e'};

// The body goes into the buffer first because Prepend writes in front of existing content, as
// happens with a real payload.
Bytes Encode(const ConnectionMessage& m, std::span<const std::uint8_t> body = {}) {
  qsl::small_devector<std::uint8_t> buffer(body);
  EXPECT_TRUE(Prepend(buffer, m).ok());
  return Bytes(buffer.begin(), buffer.end());
}

struct GoldenCase {
  const char* name;
  ConnectionMessage message;
  Bytes body;  // payload behind a kPayload header
  Bytes wire;
};

// The spans in these messages view kData and kText, which live at namespace scope, so the cases
// stay valid after the return. In the maximum index case the low six bits give 0x7f with the
// continuation bit; the other 58 bits fill eight bytes of 0xff and leave two bits, 0x03.
std::vector<GoldenCase> GoldenCases() {
  return {
      {"heartbeat", ConnectionMessage::Heartbeat(), {}, {0x01}},
      {"shutdown ack", ConnectionMessage::GracefulShutdownAck(), {}, {0x03}},
      {"shutdown", ConnectionMessage::GracefulShutdown(kText), {}, {0x02, 0x00, 'b', 'y', 'e'}},
      {"shutdown, empty text", ConnectionMessage::GracefulShutdown({}), {}, {0x02, 0x00}},
      {"payload type 3", ConnectionMessage::Payload(3), {0x10, 0x20}, {0x34, 0x10, 0x20}},
      {"payload type 15", ConnectionMessage::Payload(15), {}, {0xf4}},
      {"fragment 2, last", ConnectionMessage::Fragment({true, 2, kData}), {}, {0x00, 0x82, 0xaa, 0xbb}},
      {"fragment 70", ConnectionMessage::Fragment({false, 70, kData}), {},
       {0x00, 0x46, 0x01, 0xaa, 0xbb}},
      {"fragment 63", ConnectionMessage::Fragment({false, 63, {}}), {}, {0x00, 0x3f}},
      {"fragment 64, last", ConnectionMessage::Fragment({true, 64, {}}), {}, {0x00, 0xc0, 0x01}},
      {"fragment 2^13 (two LEB128 bytes)", ConnectionMessage::Fragment({false, 8192, {}}), {},
       {0x00, 0x40, 0x80, 0x01}},
      {"fragment max index", ConnectionMessage::Fragment({false, UINT64_MAX, {}}), {},
       {0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x03}},
  };
}

TEST(ConnectionMessage, WritesGoldenBytesAndReadsThemBack) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    const Bytes wire = Encode(c.message, c.body);
    EXPECT_EQ(wire, c.wire);
    // EncodedSize leaves out the payload, so for payload type 3 the 3 wire bytes minus 2 body
    // bytes must give 1.
    ASSERT_EQ(EncodedSize(c.message).value(), c.wire.size() - c.body.size());

    Result<ParsedConnectionMessage> parsed = ParseConnectionMessage(wire);
    ASSERT_TRUE(parsed.ok());
    const ConnectionMessage& m = parsed->message;
    EXPECT_EQ(m.type, c.message.type);
    EXPECT_EQ(m.payload_type, c.message.payload_type);
    if (*m.type == ConnectionMessage::Type::kPayload) {
      EXPECT_EQ(parsed->header_size, 1u);
    } else {
      // Fragment and shutdown bodies run to the end of the buffer, and heartbeat and
      // acknowledgement are one byte in all, so the header size covers the whole message.
      EXPECT_EQ(parsed->header_size, wire.size());
    }
    if (*m.type == ConnectionMessage::Type::kNegotiationFragment) {
      EXPECT_EQ(m.fragment.index, c.message.fragment.index);
      EXPECT_EQ(m.fragment.last, c.message.fragment.last);
      EXPECT_EQ(Bytes(m.fragment.data.begin(), m.fragment.data.end()),
                Bytes(c.message.fragment.data.begin(), c.message.fragment.data.end()));
    }
    if (*m.type == ConnectionMessage::Type::kGracefulShutdown) {
      EXPECT_EQ(Bytes(m.shutdown.message.begin(), m.shutdown.message.end()),
                Bytes(c.message.shutdown.message.begin(), c.message.shutdown.message.end()));
    }
  }
}

TEST(ConnectionMessage, RefusesToWriteInvalidHeaders) {
  ConnectionMessage no_type;
  // 16 is the first value that does not fit the header's four bits.
  ConnectionMessage big_payload_type = ConnectionMessage::Payload(16);
  ConnectionMessage type_five = ConnectionMessage::Heartbeat();
  // The enum has a fixed underlying type, so the cast to a value without an enumerator is well
  // defined and reaches the range check.
  type_five.type = static_cast<ConnectionMessage::Type>(5);
  for (const ConnectionMessage* m : {&no_type, &big_payload_type, &type_five}) {
    // One byte of earlier content lets the size check below show that a refused write leaves the
    // buffer's length alone.
    qsl::small_devector<std::uint8_t> buffer{0x11};
    Result<> written = Prepend(buffer, *m);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.message(), "failed to serialize: invalid data");
    EXPECT_EQ(buffer.size(), 1u);  // nothing written
  }
}

TEST(ConnectionMessage, ReadsOrRefusesReceivedBuffers) {
  struct Case {
    const char* name;
    Bytes wire;
    bool ok;
  };
  // The two nine-byte continuations differ only in their last byte, which starts at bit 56 of the
  // shifted index. 0x03 sets bits 56 and 57, the highest that fit; 0x04 sets bit 58, which would
  // land on bit 64 of the index. In 0x0a the type is 2 and the reserved bit is set.
  const Case cases[] = {
      {"empty buffer", {}, false},
      {"type 5", {0x05}, false},
      {"type 6", {0x06}, false},
      {"type 7 with payload bits", {0xf7, 0x00}, false},
      {"shutdown without reserved byte", {0x02}, false},
      {"shutdown with empty text", {0x02, 0x00}, true},
      {"reserved bit and reserved byte ignored", {0x0a, 0xff, 'x'}, true},
      {"reserved bit on heartbeat", {0x09}, true},
      {"fragment without index byte", {0x00}, false},
      {"fragment continuation runs past the end", {0x00, 0x40}, false},
      {"fragment continuation byte without end", {0x00, 0x40, 0x80}, false},
      {"fragment continuation of 9 bytes", {0x00, 0x40, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x03}, true},
      {"fragment continuation of 10 bytes",
       {0x00, 0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false},
      {"fragment index beyond 64 bits", {0x00, 0x40, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x04}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ParsedConnectionMessage> parsed = ParseConnectionMessage(c.wire);
    EXPECT_EQ(parsed.ok(), c.ok);
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.message(), "failed to deserialize: invalid data");
    }
  }
  // The parsed text views a temporary vector that is gone after this statement, so only its size
  // is read below, never its bytes.
  Result<ParsedConnectionMessage> odd = ParseConnectionMessage(Bytes{0x0a, 0xff, 'x'});
  EXPECT_EQ(odd->message.shutdown.message.size(), 1u);
}

// --- fragmenter and defragmenter

Bytes Join(const qsl::vector<SimpleFragment>& fragments) {
  Bytes out;
  // Joins in vector order without looking at the indices, so a match with the input also proves
  // that the pieces are returned in order.
  for (const SimpleFragment& f : fragments) out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

TEST(SimpleFragmenter, CutsToTheRoomLeftByEachHeader) {
  Bytes ten(10);
  std::iota(ten.begin(), ten.end(), 0);
  // Each piece spends one of its 4 bytes on the index and carries 3, so ten bytes become 3 + 3 + 3
  // + 1.
  auto four = SimpleFragmenterSplitFragments(ten, 4);
  ASSERT_EQ(four.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(four[i].index, i);
    EXPECT_EQ(four[i].data.size(), i < 3 ? 3u : 1u);
    EXPECT_EQ(four[i].last, i == 3);
  }
  EXPECT_EQ(Join(four), ten);

  // Fragment 64 has a two-byte header, so it carries max_size - 2.
  Bytes big(65 * 9 + 5, 0x5a);
  // Of the 590 bytes, fragments 0 to 63 carry 64 * 9 = 576, and the remaining 14 have to start at
  // index 64, where the longer header begins.
  auto pieces = SimpleFragmenterSplitFragments(big, 10);
  ASSERT_GT(pieces.size(), 64u);
  EXPECT_EQ(pieces[63].data.size(), 9u);
  EXPECT_EQ(pieces[64].data.size(), 8u);
  EXPECT_EQ(Join(pieces), big);
  for (const SimpleFragment& f : pieces) {
    EXPECT_LE(EncodedSize(ConnectionMessage::Fragment(f)).value(), 11u);  // header + max_size
  }

  // With one byte the header leaves no room for data, and an empty result reports that the message
  // cannot be cut.
  EXPECT_TRUE(SimpleFragmenterSplitFragments(ten, 1).empty());
  EXPECT_TRUE(SimpleFragmenterSplitFragments(ten, 0).empty());
  // An empty message still needs one fragment to mark its end; that fragment is header only, so a
  // size of 1 is enough for it.
  auto empty = SimpleFragmenterSplitFragments({}, 1);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].last);
  EXPECT_EQ(empty[0].index, 0u);
  EXPECT_TRUE(SimpleFragmenterSplitFragments({}, 0).empty());
  // Index 64 needs two header bytes: at max_size 2 a 65th fragment cannot
  // carry data.
  EXPECT_TRUE(SimpleFragmenterSplitFragments(Bytes(65, 1), 2).empty());
}

// Every fragment goes through the wire encoding, as it would on a transport.
qsl::vector<Bytes> Wire(const qsl::vector<SimpleFragment>& fragments) {
  qsl::vector<Bytes> out;
  for (const SimpleFragment& f : fragments) out.push_back(Encode(ConnectionMessage::Fragment(f)));
  return out;
}

TEST(SimpleDefragmenter, ReassemblesExactlyOnceFromAnyOrderWithDuplicates) {
  // The fixed seed repeats the same contents and order on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  for (std::size_t size : {0u, 1u, 9u, 300u, 5000u}) {
    for (std::uint64_t mtu : {2u, 3u, 40u, 1199u}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " mtu " << mtu);
      Bytes message(size);
      for (auto& b : message) b = static_cast<std::uint8_t>(rng());
      auto fragments = SimpleFragmenterSplitFragments(message, mtu);
      // This skips 300 and 5000 bytes at mtu 2, where one data byte per fragment runs out at index
      // 64.
      if (fragments.empty()) continue;  // too small a room for this size
      qsl::vector<Bytes> wire = Wire(fragments);
      // Duplicate a third of them, then shuffle.
      const std::size_t n = wire.size();
      for (std::size_t i = 0; i < n; i += 3) wire.push_back(wire[i]);
      std::shuffle(wire.begin(), wire.end(), rng);

      SimpleDefragmenter defragmenter;
      std::set<std::uint64_t> seen;
      bool completed = false;
      for (const Bytes& w : wire) {
        auto parsed = ParseConnectionMessage(w);
        ASSERT_TRUE(parsed.ok());
        ASSERT_TRUE(defragmenter.InputFragment(parsed->message.fragment).ok());
        // A set ignores duplicates, so its size counts distinct indices and reaches n only when
        // every fragment has arrived.
        seen.insert(parsed->message.fragment.index);
        auto joined = defragmenter.GetDefragmentedMessage();
        // Complete exactly when the last missing index arrived, not before.
        ASSERT_EQ(joined.has_value(), seen.size() == n);
        // A completed message is handed out once: its memory is no longer counted and a second
        // call returns nothing. The loop stops here, so leftover duplicates are not fed to the
        // emptied defragmenter.
        if (joined) {
          EXPECT_EQ(Bytes(joined->begin(), joined->end()), message);
          EXPECT_EQ(defragmenter.current_allocated_size(), 0u);
          EXPECT_FALSE(defragmenter.GetDefragmentedMessage());
          completed = true;
          break;
        }
      }
      // Guards against a loop that ends without ever completing, which the checks inside it would
      // not report on their own.
      EXPECT_TRUE(completed);
    }
  }
}

TEST(SimpleDefragmenter, LastFragmentBoundsTheMessage) {
  const std::uint8_t a[] = {'a'}, b[] = {'b'}, c[] = {'c'};
  SimpleDefragmenter d;
  ASSERT_TRUE(d.InputFragment({false, 2, c}).ok());
  // A single data byte is counted as 33, so the accounting covers more than the data itself.
  EXPECT_EQ(d.current_allocated_size(), 33u);
  ASSERT_TRUE(d.InputFragment({true, 1, b}).ok());  // drops index 2
  ASSERT_TRUE(d.InputFragment({false, 5, c}).ok());  // above the last: ignored
  EXPECT_FALSE(d.GetDefragmentedMessage());
  // With the last index fixed at 1, index 0 is the only piece still missing, and the message is
  // "ab" without either "c".
  ASSERT_TRUE(d.InputFragment({false, 0, a}).ok());
  auto joined = d.GetDefragmentedMessage();
  ASSERT_TRUE(joined);
  EXPECT_EQ(Bytes(joined->begin(), joined->end()), (Bytes{'a', 'b'}));
  EXPECT_FALSE(d.GetDefragmentedMessage());
}

TEST(SimpleDefragmenter, RefusesWhatWouldExceedItsLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<SimpleFragment> accepted;
    SimpleFragment refused;
  };
  static const std::uint8_t kTen[10] = {};
  // With a limit of 16, a second ten-byte piece would make 20. Index 16 cannot occur either:
  // sixteen earlier fragments of at least one byte plus its own byte make 17. The one-byte case
  // shows that small pieces are refused well before their data alone reaches 64 bytes.
  const Case cases[] = {
      {"data beyond the limit", 16, {{false, 0, kTen}}, {false, 1, kTen}},
      {"index no message of the limit can reach", 16, {}, {false, 16, std::span(kTen, 1)}},
      {"huge index from the wire", SimpleDefragmenter::kDefaultMaxMessageSize, {},
       {true, UINT64_MAX - 1, std::span(kTen, 1)}},
      {"empty fragment that is not the whole message", 16, {}, {false, 3, {}}},
      {"many one-byte fragments", 64,
       {{false, 0, std::span(kTen, 1)},
        {false, 1, std::span(kTen, 1)},
        {false, 2, std::span(kTen, 1)},
        {false, 3, std::span(kTen, 1)}},
       {false, 4, std::span(kTen, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleDefragmenter d(c.limit);
    for (const SimpleFragment& f : c.accepted) ASSERT_TRUE(d.InputFragment(f).ok());
    // The refusal also discards the pieces accepted earlier, so the allocated size falls to zero
    // and no message can complete from them.
    auto refused = d.InputFragment(c.refused);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(d.current_allocated_size(), 0u);  // dropped, not grown
    EXPECT_FALSE(d.GetDefragmentedMessage());
  }
  // A message of exactly the limit still passes.
  Bytes full(SimpleDefragmenter::kDefaultMaxMessageSize, 1);
  SimpleDefragmenter d;
  for (const SimpleFragment& f : SimpleFragmenterSplitFragments(full, 1199)) {
    ASSERT_TRUE(d.InputFragment(f).ok());
  }
  auto joined = d.GetDefragmentedMessage();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->size(), full.size());
}

}  // namespace
}  // namespace quendalith::shunt::connection
