// The runtime-to-worker envelope and the member messages declared with it.
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/gen/to_worker.pbio.h"
#include "protocol/testing/message.h"

namespace {

using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Exercises the ToWorker envelope from both sides: messages built with setters and rendered, and
// wire bytes parsed and read through getters. Unlike a oneof, the envelope can hold several
// members at once, and a batch in op_codes holds further envelopes, so nesting can repeat. The
// tests pin down how members replace, clear and read when absent, and how nested data survives
// RoundTrip. Getter results are read while the root or Parsed object they came from is still in
// scope.
TEST(ToWorker, RendersEachPresentMemberUnderItsName) {
  struct Case {
    const char* name;
    std::function<void(const proto::ToWorker&)> build;
    const char* json;
  };
  // Presence decides what renders: a boundary without its flag gives null, while a flag set to
  // false is written out. Channel id 4294967295 is 2^32 - 1 and would show as -1 if it were
  // signed. The literal "\x00\xff\x10" has four chars with its terminator; Bytes drops that one
  // and keeps the leading zero, hence "00-ff-10".
  const Case cases[] = {
      {"nothing", [](const proto::ToWorker&) {}, "null"},
      {"ping", [](const proto::ToWorker& m) { m.add_ping().set_timestamp(-5); },
       R"({"ping":{"timestamp":-5}})"},
      {"two members both kept",
       [](const proto::ToWorker& m) {
         m.add_ping().set_timestamp(1);
         m.add_add_entity().set_entity_id(2);
       },
       R"({"add_entity":{"entity_id":2},"ping":{"timestamp":1}})"},
      {"marker", [](const proto::ToWorker& m) { m.add_last_msg_from_old_bridge(); },
       R"({"last_msg_from_old_bridge":null})"},
      {"boundary without its flag", [](const proto::ToWorker& m) { m.add_critical_section_boundary(); },
       R"({"critical_section_boundary":null})"},
      {"boundary with false",
       [](const proto::ToWorker& m) { m.add_critical_section_boundary().set_in_critical_section(false); },
       R"({"critical_section_boundary":{"in_critical_section":false}})"},
      {"channel id is unsigned", [](const proto::ToWorker& m) { m.set_channel_id(4294967295u); },
       R"({"channel_id":4294967295})"},
      {"custom message as hex",
       [](const proto::ToWorker& m) { m.set_application_custom_message(Bytes("\x00\xff\x10")); },
       R"({"application_custom_message":"00-ff-10"})"},
      {"layer states as hex each",
       [](const proto::ToWorker& m) {
         auto layer = m.add_delegate_layer();
         layer.set_layer_id(-3);
         layer.add_canonical_layer_state(Bytes("\x01"));
         // An empty state still takes its place in the list, as "" between "01" and "ff-fe", so
         // the positions of later states do not shift.
         layer.add_canonical_layer_state(ByteSpan());
         layer.add_canonical_layer_state(Bytes("\xff\xfe"));
       },
       R"({"delegate_layer":{"canonical_layer_state":["01","","ff-fe"],"layer_id":-3}})"},
      {"bridge",
       [](const proto::ToWorker& m) {
         auto bridge = m.add_change_bridge();
         bridge.set_external_host("ext");
         bridge.set_port(7777);
       },
       R"({"change_bridge":{"external_host":"ext","port":7777}})"},
      {"nested batches",
       [](const proto::ToWorker& m) {
         auto batch = m.add_op_codes();
         batch.append_code().add_ping().set_timestamp(1);
         // The second code is an envelope holding a batch of its own. The outer list therefore has
         // two items, and the removal of entity 3 appears only in the inner one.
         batch.append_code().add_op_codes().append_code().add_remove_entity().set_entity_id(3);
       },
       R"({"op_codes":{"code":[{"ping":{"timestamp":1}},{"op_codes":{"code":[{"remove_entity":{"entity_id":3}}]}}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbioRoot<proto::ToWorker> root;
    c.build(*root);
    EXPECT_EQ(Debug(*root), c.json);
    // The bytes parse back to the same message.
    EXPECT_EQ(Debug(*RoundTrip(*root)), c.json);
  }
}

TEST(ToWorker, FieldTenIsUnknown) {
  // The unknown field, bytes 50 05, comes before the ping, so this also shows that parsing carries
  // on past it.
  Parsed<proto::ToWorker> parsed(VarintField(10, 5) + LengthField(1, VarintField(1, 7)));
  EXPECT_EQ(parsed->UnknownFieldIds(), (FieldIds{10}));
  EXPECT_TRUE(parsed->has_ping());
  EXPECT_EQ(Debug(*parsed), R"({"10":5,"ping":{"timestamp":7}})");
}

TEST(ToWorker, AnAdderReplacesOnlyItsOwnMember) {
  PbioRoot<proto::ToWorker> root;
  root->add_ping().set_timestamp(1);
  root->add_add_entity().set_entity_id(2);
  root->add_ping().set_timestamp(3);
  // Counts the stored objects for field 1 directly. Reading the ping back could not tell a
  // replaced member from a second one stored behind it.
  EXPECT_EQ(Pbio_GetObjectCount(root->GetPbioObject(), 1), 1u);
  EXPECT_EQ(root->ping()->timestamp(), 3);
  EXPECT_EQ(root->add_entity()->entity_id(), 2);
  root->clear_ping();
  EXPECT_FALSE(root->has_ping());
  EXPECT_TRUE(root->has_add_entity());
}

TEST(ToWorker, ReadersSeeAbsentMembersAsEmpty) {
  PbioRoot<proto::ToWorker> root;
  EXPECT_FALSE(root->ping().has_value());
  EXPECT_FALSE(root->has_channel_id());
  // An absent id reads as 0, the same as one set to 0; only has_channel_id tells them apart.
  EXPECT_EQ(root->channel_id(), 0u);
  EXPECT_TRUE(root->application_custom_message().empty());
  // The bridge itself is now present, but its own fields are unset and read as 0 and the empty
  // string.
  auto bridge = root->add_change_bridge();
  EXPECT_EQ(bridge.port(), 0u);
  EXPECT_EQ(bridge.external_host(), "");
}

TEST(ToWorker, ChannelIdAccessorsReplaceAndClear) {
  // Field 16 appears twice, 80 01 01 then 80 01 02, and the later value is the one read.
  Parsed<proto::ToWorker> parsed(VarintField(16, 1) + VarintField(16, 2));
  EXPECT_EQ(parsed->channel_id(), 2u);
  parsed->set_channel_id(9);
  // The setter replaces both earlier occurrences, leaving just 80 01 09. Had it only appended, the
  // getter would still return 9, so the bytes are compared.
  EXPECT_EQ(Serialized(*parsed), VarintField(16, 9));
  parsed->clear_channel_id();
  EXPECT_FALSE(parsed->has_channel_id());
  EXPECT_EQ(Serialized(*parsed), "");
}

TEST(OpCodes, NestedBatchesParseAndTheGetterReturnsOnlyTheOuterLevel) {
  // Built from the inside out, since every length prefix needs its finished payload. Field 9 is
  // op_codes, each field 1 directly inside it is one code, and the codes hold remove_entity (field
  // 3) with entity id 3 and channel id (field 16) 4.
  const std::string inner = LengthField(9, LengthField(1, LengthField(3, VarintField(1, 3))) +
                                               LengthField(1, VarintField(16, 4)));
  // Field 1 means something different at each depth: a code in the batch, then the ping in that
  // envelope, then its timestamp.
  const std::string batch = LengthField(1, LengthField(1, VarintField(1, 1))) + LengthField(1, inner);
  Parsed<proto::ToWorker> parsed(LengthField(9, batch));
  auto codes = parsed->op_codes()->code();
  // Two codes, not three: the inner batch counts as one item and is not flattened into the outer
  // list. The assertion also guards the indexing below.
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].ping()->timestamp(), 1);
  ASSERT_TRUE(codes[1].has_op_codes());
  EXPECT_EQ(codes[1].op_codes()->code_size(), 2u);
  EXPECT_EQ(codes[1].op_codes()->code(0).remove_entity()->entity_id(), 3);
  EXPECT_EQ(codes[1].op_codes()->code(1).channel_id(), 4u);
  EXPECT_EQ(Debug(*parsed),
            R"({"op_codes":{"code":[{"ping":{"timestamp":1}},{"op_codes":{"code":[{"remove_entity":{"entity_id":3}},{"channel_id":4}]}}]}})");
}

TEST(OpCodes, IndexPastTheEndReadsAsEmptyAndChangesNothing) {
  PbioRoot<proto::ToWorker> root;
  auto batch = root->add_op_codes();
  batch.append_code().set_channel_id(1);
  // Taken before the reads, so that a getter which created the missing code would show up as
  // changed bytes.
  const std::string before = Serialized(*root);
  // Index 0 is the only valid one. Index 5 gives an empty message whose fields read as absent or
  // zero, not an error.
  EXPECT_FALSE(batch.code(5).has_ping());
  EXPECT_EQ(batch.code(5).channel_id(), 0u);
  EXPECT_EQ(batch.code_size(), 1u);
  EXPECT_EQ(Serialized(*root), before);
}

TEST(BeginCommandToCallee, MembersReadBackThroughTheirGetters) {
  PbioRoot<proto::ToWorker> root;
  auto begin = root->add_begin_command();
  // Above 2147483647, the signed 32-bit maximum, but within the unsigned range, so a signed step
  // on the way would be noticed.
  begin.set_request_id(4000000000u);
  auto request = begin.add_request().add_entity_command_request();
  request.add_endpoint().set_component_id(1000);
  request.set_payload(Bytes("\x0a\xff"));
  begin.add_deadline().set_deadline_ms(5000);
  auto caller = begin.add_caller_metadata();
  caller.set_worker_id("caller");
  caller.add_attribute_set().add_attribute("physics");

  auto parsed = RoundTrip(*root);
  // The optional holds a value because begin_command was added above. The message is read through
  // parsed, which keeps the wire bytes alive for the rest of the test.
  auto read = *parsed->begin_command();
  EXPECT_EQ(read.request_id(), 4000000000u);
  EXPECT_EQ(read.request()->entity_command_request()->endpoint()->component_id(), 1000u);
  auto payload = read.request()->entity_command_request()->payload();
  // The right side is a plain C string, which works because the payload has no zero byte; one
  // containing \x00 would be cut short there.
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "\x0a\xff");
  EXPECT_EQ(read.deadline()->deadline_ms(), 5000u);
  EXPECT_EQ(read.caller_metadata()->worker_id(), "caller");
  EXPECT_EQ(read.caller_metadata()->attribute_set()->attribute(0), "physics");
  EXPECT_EQ(Debug(*parsed),
            R"({"begin_command":{"caller_metadata":{"attribute_set":{"attribute":["physics"]},"worker_id":"caller"},)"
            R"("deadline":{"deadline_ms":5000},"request":{"entity_command_request":{"endpoint":{"component_id":1000},)"
            R"("payload":"0a-ff"}},"request_id":4000000000}})");
}

TEST(EndCommandToCaller, AbsentResponseAndStatusReadAsEmptyMessages) {
  PbioRoot<proto::ToWorker> root;
  // Only the request id is set. After the round trip the response has no value at all, and
  // has_status is false, rather than either turning up as a present but empty message.
  root->add_end_command().set_request_id(3);
  auto parsed = RoundTrip(*root);
  auto end = *parsed->end_command();
  EXPECT_FALSE(end.has_response());
  EXPECT_FALSE(end.has_status());
  EXPECT_FALSE(end.response().has_value());
  EXPECT_EQ(end.request_id(), 3u);
}

}  // namespace
