/*
 * Checks the narrowing and widening of ids both on their own and through the generated messages
 * whose int32 fields carry them. The first tests call the two helpers directly with values around
 * 2^31. The later ones cast instead of narrowing, on purpose, to pin down what happens to the bits
 * when the range check is bypassed: the field reads back negative, and widening recovers the id.
 * ThroughTheWire turns each field's setter and getter into a plain function, so one table of
 * values runs against all the listed fields.
 */
#include "protocol/int32_id_field.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/system_command.pbio.h"
#include "protocol/gen/to_worker.pbio.h"
#include "protocol/testing/message.h"

namespace quendalith::protocol {
namespace {

TEST(Int32IdField, NarrowsValuesBelowTwoToTheThirtyOneAndRefusesTheRest) {
  struct Case {
    std::uint32_t value;
    bool fits;
  };
  // 2147483647 and 2147483648 are the two sides of the limit, 2^31 - 1 and 2^31.
  const Case cases[] = {{0, true},           {1, true},           {54, true},
                        {2147483647u, true}, {2147483648u, false}, {3000000000u, false},
                        {4294967295u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto narrowed = NarrowToInt32Field(c.value, "component id");
    // Has to stop the test on a mismatch, because value() is read below on the strength of c.fits.
    ASSERT_EQ(narrowed.ok(), c.fits);
    if (c.fits) {
      EXPECT_EQ(narrowed.value(), static_cast<std::int32_t>(c.value));
      EXPECT_EQ(WidenInt32Field(narrowed.value()), c.value);
    }
  }
}

TEST(Int32IdField, RefusalNamesTheValueAndTheLimit) {
  auto narrowed = NarrowToInt32Field(3000000000u, "component id");
  ASSERT_TRUE(narrowed.has_error());
  EXPECT_EQ(narrowed.message(),
            "component id 3000000000 does not fit the protocol's int32 field (at most 2147483647)");
}

TEST(Int32IdField, WideningRecoversTheBitsOfACastValue) {
  // The conversion to unsigned works modulo 2^32: -1294967296 + 4294967296 = 3000000000.
  EXPECT_EQ(WidenInt32Field(-1294967296), 3000000000u);
  EXPECT_EQ(WidenInt32Field(-1), 4294967295u);
  EXPECT_EQ(WidenInt32Field(INT32_MIN), 2147483648u);
}

namespace proto = ::pbio_temporary::quendalith::protocol;
using ::quendalith::pbio::lib::PbioRoot;

// Sets the field through its generated setter (with the value's bits as an
// int32), serialises, parses into a fresh root and reads it back.
template <typename M, void (M::*Set)(std::int32_t) const, std::int32_t (M::*Get)() const>
std::int32_t ThroughTheWire(std::int32_t value) {
  PbioRoot<M> root;
  (root.message().*Set)(value);
  // Parsing into a separate root makes the getter read what went over the wire, not the value
  // still held by the object that was set.
  auto parsed = testing::RoundTrip(root.message());
  return ((*parsed).*Get)();
}

TEST(Int32IdField, GeneratedFieldsKeepTheBitsOfIdsOfTwoToTheThirtyOneAndAbove) {
  struct Field {
    const char* name;
    // Every instantiation of ThroughTheWire has this signature whatever its message type, which
    // lets different messages share one table.
    std::int32_t (*through)(std::int32_t);
  };
  const Field fields[] = {
      {"RemoveComponent.component_id",
       ThroughTheWire<proto::RemoveComponent, &proto::RemoveComponent::set_component_id,
                      &proto::RemoveComponent::component_id>},
      {"UndelegateComponentImminent.component_id",
       ThroughTheWire<proto::UndelegateComponentImminent, &proto::UndelegateComponentImminent::set_component_id,
                      &proto::UndelegateComponentImminent::component_id>},
      {"UndelegateComponentImminentAck.component_id",
       ThroughTheWire<proto::UndelegateComponentImminentAck,
                      &proto::UndelegateComponentImminentAck::set_component_id,
                      &proto::UndelegateComponentImminentAck::component_id>},
      {"ReserveEntityIdRequest.num_ids_to_reserve",
       ThroughTheWire<proto::ReserveEntityIdRequest, &proto::ReserveEntityIdRequest::set_num_ids_to_reserve,
                      &proto::ReserveEntityIdRequest::num_ids_to_reserve>},
  };
  struct Value {
    std::uint32_t id;
    std::int32_t reads_as;
  };
  const Value values[] = {{0, 0},
                          {54, 54},
                          {2147483647u, 2147483647},
                          {2147483648u, INT32_MIN},
                          {3000000000u, -1294967296},
                          {4294967295u, -1}};
  for (const Field& f : fields) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(v.id));
      // The cast keeps the 32 bits, so ids from 2^31 up enter the setter as negative numbers; the
      // two checks then compare the signed reading and the recovered id.
      const std::int32_t read = f.through(static_cast<std::int32_t>(v.id));
      EXPECT_EQ(read, v.reads_as);
      EXPECT_EQ(WidenInt32Field(read), v.id);
    }
  }
}

TEST(Int32IdField, NegativeComponentIdsTravelAsFiveByteVarintsAndRenderSigned) {
  PbioRoot<proto::RemoveComponent> root;
  // Tag 10 is field 2 as a varint. The next five bytes carry seven bits each, lowest first: 0, 60,
  // 65, 22 and 11, and 60 * 2^7 + 65 * 2^14 + 22 * 2^21 + 11 * 2^28 = 3000000000.
  root->set_component_id(static_cast<std::int32_t>(3000000000u));
  // Tag, then the varint of the 32-bit two's complement (at most 5 bytes).
  EXPECT_EQ(testing::Serialized(*root), std::string("\x10\x80\xbc\xc1\x96\x0b", 6));
  EXPECT_EQ(std::string(root->DebugString()), R"({"component_id":-1294967296})");
  // A reader that sign-extends to ten bytes, as other encoders write int32,
  // reads the same value.
  testing::Parsed<proto::RemoveComponent> ten(testing::VarintField(2, static_cast<std::uint64_t>(-1294967296ll)));
  // The getter keeps the low 32 bits of the ten-byte varint, and these are the same in both
  // encodings.
  EXPECT_EQ(ten->component_id(), -1294967296);
}

}  // namespace
}  // namespace quendalith::protocol
