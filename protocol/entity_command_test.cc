// Command requests and responses with their oneof groups, endpoints,
// payloads, deadlines, caller metadata and statuses.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "protocol/gen/entity_command.pbio.h"
#include "protocol/testing/message.h"

namespace {

using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Switches the group twice, from entity to system and back, so that both directions of clearing
// are covered.
TEST(CommandRequest, EachOneofAdderLeavesOnlyItsOwnMember) {
  PbioRoot<proto::CommandRequest> root;
  // Gives the first member some content, so that the last check can tell a new member from the old
  // one brought back.
  root->add_entity_command_request().set_payload(ByteSpan());
  root->add_system_command_request();
  EXPECT_FALSE(root->has_entity_command_request());
  EXPECT_TRUE(root->has_system_command_request());
  EXPECT_EQ(Debug(*root), R"({"system_command_request":null})");
  root->add_entity_command_request();
  EXPECT_FALSE(root->has_system_command_request());
  // The re-added member is empty: the payload set at the start was dropped when the system request
  // replaced it.
  EXPECT_EQ(Serialized(*root), LengthField(1, ""));
}

TEST(CommandResponse, EachOneofAdderLeavesOnlyItsOwnMember) {
  // Starts from parsed bytes, where the system response holds an empty field 3, so clearing is
  // checked on received data too.
  Parsed<proto::CommandResponse> parsed(LengthField(2, LengthField(3, "")) + VarintField(9, 1));
  parsed->add_entity_command_response();
  EXPECT_TRUE(parsed->has_entity_command_response());
  EXPECT_FALSE(parsed->has_system_command_response());
  // Field 9 belongs to no group and stays.
  EXPECT_EQ(Debug(*parsed), R"({"9":1,"entity_command_response":null})");
}

// Only the adders keep the group exclusive. Parsing keeps what was on the wire, so code that reads
// a received request can find both members present.
TEST(CommandRequest, ParsedWithBothMembersReportsAndRendersBoth) {
  Parsed<proto::CommandRequest> parsed(LengthField(1, LengthField(2, "")) +
                                       LengthField(2, LengthField(3, "")));
  EXPECT_TRUE(parsed->has_entity_command_request());
  EXPECT_TRUE(parsed->has_system_command_request());
  EXPECT_TRUE(parsed->entity_command_request().has_value());
  EXPECT_TRUE(parsed->system_command_request()->has_delete_entity_request());
  EXPECT_EQ(Debug(*parsed),
            R"({"entity_command_request":{"payload":""},"system_command_request":{"delete_entity_request":null}})");
}

TEST(EntityCommandRequest, PayloadRendersAsHexOnlyWhenPresent) {
  struct Case {
    const char* name;
    std::string wire;
    const char* json;
  };
  // An empty payload and an absent one must stay distinct: the first renders as an empty string,
  // the second leaves the whole message without fields, which renders as null.
  const Case cases[] = {
      {"two bytes", LengthField(2, std::string("\x0a\xff", 2)), R"({"payload":"0a-ff"})"},
      {"present and empty", LengthField(2, ""), R"({"payload":""})"},
      {"absent", "", "null"},
      {"endpoint only", LengthField(1, VarintField(1, 8) + VarintField(2, 4294967295u)),
       R"({"endpoint":{"component_id":4294967295,"entity_id":8}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed<proto::EntityCommandRequest> parsed(c.wire);
    EXPECT_EQ(Debug(*parsed), c.json);
  }
}

// The getter alone can't tell an absent deadline from one of zero; has_deadline_ms can.
TEST(CommandDeadline, AbsentValueReadsZeroAndAnEmptyDeadlineRendersNull) {
  PbioRoot<proto::CommandDeadline> root;
  EXPECT_EQ(root->deadline_ms(), 0u);
  EXPECT_FALSE(root->has_deadline_ms());
  EXPECT_EQ(Debug(*root), "null");
  // The largest 32-bit value shows that the number is printed unsigned, not as -1.
  root->set_deadline_ms(4294967295u);
  EXPECT_EQ(Debug(*root), R"({"deadline_ms":4294967295})");
}

TEST(CommandStatus, UnknownFieldRendersBesideTheKnownOnes) {
  Parsed<proto::CommandStatus> parsed(VarintField(1, 5) + LengthField(2, "timeout") + VarintField(3, 1));
  EXPECT_EQ(parsed->UnknownFieldIds(), (FieldIds{3}));
  EXPECT_EQ(parsed->status_code(), 5);
  EXPECT_EQ(parsed->message(), "timeout");
  // Keys are sorted by name, not by field number: message is field 2 but comes before status_code,
  // field 1.
  EXPECT_EQ(Debug(*parsed), R"({"3":1,"message":"timeout","status_code":5})");
}

TEST(CommandStatus, AbsentCodeReadsZero) {
  PbioRoot<proto::CommandStatus> root;
  EXPECT_EQ(root->status_code(), 0);
  // Unlike the deadline, the code is signed and keeps its minus sign.
  root->set_status_code(-1);
  EXPECT_EQ(Debug(*root), R"({"status_code":-1})");
}

TEST(CommandWorkerMetadata, CarriesTheCallersIdAndAttributes) {
  PbioRoot<proto::CommandWorkerMetadata> root;
  root->set_worker_id("w1");
  // The returned handle writes into the root, so both attributes are there when the root is
  // serialised below.
  auto attributes = root->add_attribute_set();
  attributes.add_attribute("a");
  attributes.add_attribute("b");
  // Read back from the bytes, so the checks cover the written form and not just the objects built
  // above.
  Parsed<proto::CommandWorkerMetadata> parsed(Serialized(*root));
  EXPECT_EQ(parsed->worker_id(), "w1");
  EXPECT_EQ(parsed->attribute_set()->attribute_size(), 2u);
  EXPECT_EQ(Debug(*parsed), R"({"attribute_set":{"attribute":["a","b"]},"worker_id":"w1"})");
}

}  // namespace
