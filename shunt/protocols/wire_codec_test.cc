/*
 * Pins the codec down from both sides: small structs list fields in wire order, and the tests
 * compare their serialized bytes with hand-written ones or parse bytes and check the values.
 * Writing goes through append or prepend into a byte buffer, reading through deserialize, which
 * leaves its input alone, or consume, which also drops the bytes it read. Failure cases check that
 * the buffer keeps its old contents. Parsed spans point into the bytes they came from, so those
 * stay alive while results are inspected.
 */
#include "shunt/protocols/wire_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendalith::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Buffer = qsl::small_devector<std::uint8_t>;

Bytes ToBytes(const Buffer& b) { return Bytes(b.begin(), b.end()); }

struct FlagAndWord {
  UnalignedBits<1, bool> flag;
  UnalignedBits<15, std::uint16_t> word;
  template <typename V>
  void take(V& v) {
    flag.take(v);
    word.take(v);
  }
};

struct FlagThenVarint {
  UnalignedBits<1, bool> flag;
  VarintU<std::uint64_t> number;
  template <typename V>
  void take(V& v) {
    flag.take(v);
    number.take(v);
  }
};

// Gives a single field kind the shape of a whole message, so each kind can be tested alone.
template <typename T>
struct One {
  T field;
  template <typename V>
  void take(V& v) {
    field.take(v);
  }
};

// Takes a copy because append needs a mutable lvalue: writing resets reserved members. A failed
// append is reported but does not stop the test, and the result is then empty.
template <typename T>
Bytes Encode(T value) {
  Buffer out;
  auto r = append(out, value);
  EXPECT_TRUE(r.ok()) << r.message();
  return ToBytes(out);
}

TEST(WireCodec, GoldenEncodings) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  FlagAndWord fw;
  fw.flag.value = true;
  fw.word.value = 0x1234;
  FlagThenVarint fv;
  fv.flag.value = true;
  fv.number.value = 100;
  auto v64 = [](std::uint64_t x) {
    One<VarintU<std::uint64_t>> o;
    o.field.value = x;
    return Encode(o);
  };
  One<FixedInt<std::uint16_t>> fixed16;
  fixed16.field.value = 0xABCD;
  One<ByteSpan<VarintU<std::uint32_t>>> span;
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  span.field.bytes = abc;
  const std::vector<Case> cases = {
      {"bits 1 + 15", Encode(fw)},
      {"varint 0", v64(0)},
      {"varint 127", v64(127)},
      {"varint 128", v64(128)},
      {"varint 300", v64(300)},
      {"varint max", v64(~std::uint64_t{0})},
      {"mid-byte varint", Encode(fv)},
      {"fixed 16", Encode(fixed16)},
      {"span", Encode(span)},
  };
  // Matched to the cases by index, so both lists must keep the same order. 300 splits into the low
  // group 0x2C, sent as AC with the continue bit, then 2. In the mid-byte case the flag leaves
  // seven bits: a continue bit and the low six bits of 100 (0x24), giving 80 + 40 + 24 = E4, then
  // the remaining 1.
  const std::vector<Bytes> expected = {
      {0x92, 0x34},
      {0x00},
      {0x7F},
      {0x80, 0x01},
      {0xAC, 0x02},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
      {0xE4, 0x01},
      {0xAB, 0xCD},
      {0x03, 'a', 'b', 'c'},
  };
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].bytes, expected[i]) << cases[i].name;
  }
}

TEST(WireCodec, ReadsBackBitFieldsAndMidByteVarints) {
  const Bytes a = {0x92, 0x34};
  auto fw = deserialize<FlagAndWord>(a);
  ASSERT_TRUE(fw.ok());
  EXPECT_TRUE(fw->flag.value);
  EXPECT_EQ(fw->word.value, 0x1234);

  // Every bit offset, values around each group boundary.
  for (std::uint64_t value : {0ull, 1ull, 63ull, 64ull, 127ull, 128ull, 300ull, 1ull << 35,
                              ~0ull}) {
    // The flag leaves six value bits in the first byte, so 63 still fits there while 64 needs a
    // second byte.
    FlagThenVarint in;
    in.flag.value = true;
    in.number.value = value;
    Buffer buf;
    ASSERT_TRUE(append(buf, in).ok());
    ASSERT_EQ(compute_size(in).value(), buf.size());
    auto out = deserialize<FlagThenVarint>(buf.span());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->number.value, value);
  }
}

// Three head bits leave a first group of four value bits; four more groups of seven then make
// exactly 32 bits, the largest mid-byte form.
struct ShiftedVarint {
  UnalignedBits<3, std::uint8_t> head;
  VarintU<std::uint32_t> number;
  template <typename V>
  void take(V& v) {
    head.take(v);
    number.take(v);
  }
};

TEST(WireCodec, VarintReadingRules) {
  struct Case {
    Bytes in;
    bool ok;
    std::uint64_t value;
    std::size_t consumed;
  };
  // In the last case the tenth byte supplies only bit 63 and its continue bit is ignored, so 0x01
  // stays in the buffer.
  const std::vector<Case> cases = {
      {{0x80, 0x00}, true, 0, 2},                                        // non-canonical
      {{0x80, 0x80}, false, 0, 0},                                       // ends early
      {{}, false, 0, 0},                                                 // empty
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, ~0ull, 10},
  };
  for (const auto& c : cases) {
    Buffer buf(c.in.data(), c.in.size());
    auto r = consume<One<VarintU<std::uint64_t>>>(buf);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.message(), kDeserializeError);
      // consume trims the buffer only after a successful parse, so a caller can retry with more
      // input.
      EXPECT_EQ(buf.size(), c.in.size());
      continue;
    }
    EXPECT_EQ(r->field.value, c.value);
    EXPECT_EQ(buf.size(), c.in.size() - c.consumed);
  }
}

TEST(WireCodec, Corrupt32BitVarintIsRefused) {
  const std::vector<Bytes> bad = {
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // still continues after five bytes
      {0xFF, 0xFF, 0xFF, 0xFF, 0x7F},        // 35 bits
  };
  for (const auto& in : bad) {
    EXPECT_FALSE(deserialize<One<VarintU<std::uint32_t>>>(in).ok());
  }
  // The fifth byte lands at bit 28, so 0x0F fills bits 28 to 31 exactly; 0x7F above would reach
  // bit 34.
  const Bytes max = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  auto ok = deserialize<One<VarintU<std::uint32_t>>>(max);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->field.value, 0xFFFFFFFFu);
  // Mid-byte 32-bit form round trips its largest value.
  ShiftedVarint sv;
  sv.head.value = 5;
  sv.number.value = 0xFFFFFFFFu;
  Buffer buf;
  ASSERT_TRUE(append(buf, sv).ok());
  auto back = deserialize<ShiftedVarint>(buf.span());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->number.value, 0xFFFFFFFFu);
}

enum class Alt : std::uint8_t { kA, kB, kC };

// Three alternatives behind a one-bit tag: index 2 can be held in memory but not encoded. The tag
// written is the variant index, not an Alt value.
struct Tagged {
  Oneof<UnalignedBits<1, Alt>, Empty, One<FixedInt<std::uint8_t>>, Empty> choice;
  template <typename V>
  void take(V& v) {
    choice.take(v);
  }
};

TEST(WireCodec, WriteFailuresLeaveBufferUnchanged) {
  Buffer buf{0x11, 0x22};
  One<UnalignedBits<4, std::uint8_t>> wide;
  // 16 needs five bits, so the sizing pass fails before the buffer grows.
  wide.field.value = 16;
  auto r = append(buf, wide);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), kSerializeError);
  EXPECT_EQ(ToBytes(buf), (Bytes{0x11, 0x22}));

  Tagged t;
  t.choice.value.emplace<2>();  // index 2 does not fit a 1-bit tag
  EXPECT_FALSE(prepend(buf, t).ok());
  EXPECT_EQ(ToBytes(buf), (Bytes{0x11, 0x22}));

  t.choice.value.emplace<1>();
  std::get<1>(t.choice.value).field.value = 0x7E;
  Buffer ok;
  ASSERT_TRUE(append(ok, t).ok());
  // Tag 1 takes the top bit (0x80); the fixed byte skips the other seven bits and starts the next
  // byte.
  EXPECT_EQ(ToBytes(ok), (Bytes{0x80, 0x7E}));
  auto back = deserialize<Tagged>(ok.span());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<1>(back->choice.value).field.value, 0x7E);
}

using Batch = Vector<Empty, ByteSpan<VarintU<std::uint64_t>>>;

TEST(WireCodec, VectorOfSpans) {
  struct Case {
    Bytes in;
    bool ok;
    std::vector<std::string> items;
  };
  // A count of 3 with two bytes left fails the whole vector. A zero count is a valid element,
  // since its count byte still moves the reader forward.
  const std::vector<Case> cases = {
      {{}, true, {}},
      {{0x03, 0x61, 0x62}, false, {}},
      {{0x00, 0x00}, true, {"", ""}},
      {{0x02, 0x61, 0x62, 0x01, 0x63}, true, {"ab", "c"}},
  };
  for (const auto& c : cases) {
    auto r = deserialize<One<Batch>>(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    std::vector<std::string> items;
    for (auto& s : r->field.values) items.emplace_back(s.bytes.begin(), s.bytes.end());
    EXPECT_EQ(items, c.items);
  }
}

// The vector has no count and runs to the end of the input, so a field after it could never be
// read back. Even an empty vector ends the value.
struct AfterVector {
  Batch batch;
  FixedInt<std::uint8_t> tail;
  template <typename V>
  void take(V& v) {
    batch.take(v);
    tail.take(v);
  }
};

TEST(WireCodec, FieldAfterOpenEndedVectorFailsToWrite) {
  AfterVector a;
  EXPECT_FALSE(compute_size(a).ok());
}

TEST(WireCodec, ConsumeDropsPartlyUsedByte) {
  // 3 bits, then the next value starts at the following byte.
  Buffer buf{0xA0, 0x55};
  auto r = consume<One<UnalignedBits<3, std::uint8_t>>>(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->field.value, 5);
  // 0xA0 starts with bits 101; the five unread bits go with their byte.
  EXPECT_EQ(ToBytes(buf), (Bytes{0x55}));
}

TEST(WireCodec, PrependUsesFrontRoomWithoutMoving) {
  Buffer buf(16, 8, qsl::initial_capacity_tag{});
  buf.append(Bytes{1, 2, 3});
  const std::uint8_t* before = buf.data();
  One<VarintU<std::uint64_t>> len;
  len.field.value = 300;
  ASSERT_TRUE(prepend(buf, len).ok());
  // The two bytes of 300 go directly before the payload, which keeps its address.
  EXPECT_EQ(buf.data() + 2, before);
  EXPECT_EQ(ToBytes(buf), (Bytes{0xAC, 0x02, 1, 2, 3}));
}

// rest must stay last: it takes all remaining bytes and ends the value.
struct Framed {
  LengthPrefixed<VarintU<std::uint32_t>, FlagAndWord> inner;
  ReservedBits<7> pad;
  ReservedByte reserved;
  FixedInt<std::uint64_t> big;
  ByteSpan<Empty> rest;
  template <typename V>
  void take(V& v) {
    inner.take(v);
    pad.take(v);
    reserved.take(v);
    big.take(v);
    rest.take(v);
  }
};

TEST(WireCodec, LengthPrefixedReservedFixedAndTail) {
  Framed f;
  f.inner.value.flag.value = true;
  f.inner.value.word.value = 0x1234;
  f.pad.value = 0x7F;  // written as zero
  f.reserved.value = true;
  f.big.value = 0x0102030405060708ull;
  const std::uint8_t tail[] = {9, 9};
  f.rest.bytes = tail;
  Buffer buf;
  ASSERT_TRUE(append(buf, f).ok());
  // Length 2, the two inner bytes, seven pad bits plus one skipped bit, the reserved byte, the
  // integer high byte first, then the tail without a count.
  EXPECT_EQ(ToBytes(buf), (Bytes{0x02, 0x92, 0x34, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9}));
  // append works on the caller's object, so the reset shows here too.
  EXPECT_EQ(f.pad.value, 0);
  auto back = deserialize<Framed>(buf.span());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->inner.value.word.value, 0x1234);
  EXPECT_EQ(back->big.value, 0x0102030405060708ull);
  EXPECT_EQ(back->rest.bytes.size(), 2u);
  // A prefix longer than the input fails.
  Bytes cut(buf.begin(), buf.begin() + 2);
  // Only 02 92 is left: the prefix asks for two bytes and finds one. The failure flag stays set
  // while later fields are still visited.
  EXPECT_FALSE(deserialize<Framed>(cut).ok());
}

}  // namespace
}  // namespace quendalith::wire
