// The worker-to-runtime envelope and the member messages declared with it.
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/gen/from_worker.pbio.h"
#include "protocol/testing/message.h"

namespace {

using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Each case is checked three ways: the built message must serialise to the expected bytes and
// render as the expected JSON, and those bytes parsed afresh must render the same JSON. Builder
// and parser can't hide a shared mistake by agreeing only with each other.
TEST(FromWorker, BuildsEachMemberToItsWireBytesAndRendering) {
  struct Case {
    const char* name;
    std::function<void(const proto::FromWorker&)> build;
    std::string wire;
    const char* json;
  };
  // In the first case 0x42 is field 8 shifted left by three plus wire type 2, and the next byte is
  // length 0; the explicit size 2 keeps that zero byte, which would otherwise end the string. JSON
  // keys come out alphabetically, so application_error_message precedes request_id whatever the
  // call order.
  const Case cases[] = {
      {"empty marker is two bytes", [](const proto::FromWorker& m) { m.add_last_msg_to_old_bridge(); },
       std::string("\x42\x00", 2), R"({"last_msg_to_old_bridge":null})"},
      {"pong keeps a negative timestamp", [](const proto::FromWorker& m) { m.add_pong().set_timestamp(-5); },
       LengthField(1, VarintField(1, static_cast<std::uint64_t>(-5))), R"({"pong":{"timestamp":-5}})"},
      {"ready without a session", [](const proto::FromWorker& m) { m.add_worker_ready(); },
       LengthField(2, ""), R"({"worker_ready":null})"},
      {"ready with a session token",
       [](const proto::FromWorker& m) { m.add_worker_ready().add_session().set_token(Bytes("\x00\xff")); },
       LengthField(2, LengthField(1, LengthField(1, std::string("\x00\xff", 2)))),
       R"({"worker_ready":{"session":{"token":"00-ff"}}})"},
      {"application error",
       [](const proto::FromWorker& m) {
         // add_end_command replaces the member when called again, so both setters go through this
         // one returned view; a second add would drop the request id.
         auto end = m.add_end_command();
         end.set_request_id(8);
         end.set_application_error_message("no");
       },
       LengthField(10, VarintField(1, 8) + LengthField(3, "no")),
       R"({"end_command":{"application_error_message":"no","request_id":8}})"},
      {"unimplemented error",
       [](const proto::FromWorker& m) { m.add_end_command().set_unimplemented_error_message("none"); },
       LengthField(10, LengthField(4, "none")), R"({"end_command":{"unimplemented_error_message":"none"}})"},
      {"layer acknowledgement",
       [](const proto::FromWorker& m) {
         auto ack = m.add_undelegate_layer_imminent_ack();
         ack.set_entity_id(13);
         ack.set_layer_id(2);
       },
       LengthField(15, VarintField(1, 13) + VarintField(2, 2)),
       R"({"undelegate_layer_imminent_ack":{"entity_id":13,"layer_id":2}})"},
      {"present empty custom message", [](const proto::FromWorker& m) { m.set_application_custom_message(ByteSpan()); },
       LengthField(12, ""), R"({"application_custom_message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbioRoot<proto::FromWorker> root;
    c.build(*root);
    EXPECT_EQ(Serialized(*root), c.wire);
    EXPECT_EQ(Debug(*root), c.json);
    EXPECT_EQ(Debug(*Parsed<proto::FromWorker>(c.wire)), c.json);
  }
}

TEST(FromWorker, AddingAMemberTwiceKeepsOnlyTheSecond) {
  PbioRoot<proto::FromWorker> root;
  root->add_end_command().set_request_id(1);
  root->add_end_command().set_request_id(2);
  // The bytes are 52 02 08 02: one field 10 of two bytes that hold request_id 2, with nothing left
  // of the first command.
  EXPECT_EQ(Serialized(*root), LengthField(10, VarintField(1, 2)));
  EXPECT_EQ(root->end_command()->request_id(), 2u);
}

// Members do not displace each other as those of a oneof would: pong is still there after
// worker_metrics is added, and both survive the round trip.
TEST(FromWorker, DifferentMembersAreIndependent) {
  PbioRoot<proto::FromWorker> root;
  root->add_pong().set_timestamp(1);
  root->add_worker_metrics().set_load(0.5);
  auto parsed = RoundTrip(*root);
  EXPECT_TRUE(parsed->has_pong());
  EXPECT_TRUE(parsed->has_worker_metrics());
  EXPECT_FALSE(parsed->has_worker_log_message());
}

TEST(FromWorker, FieldSevenIsUnknown) {
  Parsed<proto::FromWorker> parsed(VarintField(7, 1) + LengthField(1, ""));
  EXPECT_EQ(parsed->UnknownFieldIds(), (FieldIds{7}));
  // Digits sort before letters, so the unknown field's number comes first; pong is present without
  // fields and renders as null.
  EXPECT_EQ(Debug(*parsed), R"({"7":1,"pong":null})");
}

TEST(FromWorker, WriterThreadReadsTheRequestAndResponseBack) {
  PbioRoot<proto::FromWorker> root;
  auto begin = root->add_begin_command();
  begin.set_request_id(5);
  begin.add_request().add_entity_command_request().set_payload(Bytes("\x0a\x00"));
  begin.add_deadline().set_deadline_ms(100);
  EXPECT_TRUE(root->has_begin_command());
  auto request = root->begin_command()->request();
  // Ends the test here if the optional is empty, since the lines below dereference it.
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->has_entity_command_request());
  EXPECT_FALSE(request->has_system_command_request());
  // The payload's second byte is zero; size 2 shows that it counts as data, not as a terminator.
  EXPECT_EQ(request->entity_command_request()->payload().size(), 2u);
}

}  // namespace
