// System command requests and responses: reserve, create, delete, query and
// worker info.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "protocol/gen/system_command.pbio.h"
#include "protocol/testing/message.h"

namespace {

using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Checks system command messages mostly by feeding hand-made wire bytes or setter calls in and
// comparing the serialised bytes or JSON that come out. The first two tests start from input
// holding all five members of a oneof at once, then call an adder and expect the other members
// gone. The later ones cover presence of empty messages, raw component data merged into a
// template, repeated results and fields the schema does not know.
TEST(SystemCommandRequest, EveryOneofAdderClearsTheWholeGroupAndNothingElse) {
  struct Case {
    const char* name;
    proto::SystemCommandRequest (*add)(const proto::SystemCommandRequest&);
    // Number of the member the adder creates, and the only one of 1 to 5 that may remain
    // afterwards.
    std::uint32_t field;
  };
  const Case cases[] = {
      {"reserve", [](const proto::SystemCommandRequest& m) { m.add_reserve_entity_id_request(); return m; }, 1},
      {"create", [](const proto::SystemCommandRequest& m) { m.add_create_entity_request(); return m; }, 2},
      {"delete", [](const proto::SystemCommandRequest& m) { m.add_delete_entity_request(); return m; }, 3},
      {"query", [](const proto::SystemCommandRequest& m) { m.add_entity_query_request(); return m; }, 4},
      {"worker info", [](const proto::SystemCommandRequest& m) { m.add_worker_info_request(); return m; }, 5},
  };
  // Every member at once, as a peer may send, plus field 6 outside the group.
  std::string all;
  // An empty payload still makes a present member: for id 1 the tag is (1 << 3) | 2 = 10, so the
  // bytes are 0a 00.
  for (std::uint32_t id = 1; id <= 5; ++id) all += LengthField(id, "");
  all += VarintField(6, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed again for each case, because the adder removes members that the next case needs.
    Parsed<proto::SystemCommandRequest> parsed(all);
    // The first and last members are both present, so parsing does not itself reduce the group to
    // one. Without this the final check could pass with nothing cleared by the adder.
    EXPECT_TRUE(parsed->has_reserve_entity_id_request());
    EXPECT_TRUE(parsed->has_worker_info_request());
    c.add(*parsed);
    // For "delete" this is 1a 00 30 01: the new empty member 3, then the untouched field 6.
    EXPECT_EQ(Serialized(*parsed), LengthField(c.field, "") + VarintField(6, 1));
  }
}

TEST(SystemCommandResponse, EveryOneofAdderClearsTheWholeGroup) {
  std::string all;
  for (std::uint32_t id = 1; id <= 5; ++id) all += LengthField(id, "");
  Parsed<proto::SystemCommandResponse> parsed(all);
  parsed->add_entity_query_response();
  EXPECT_EQ(Serialized(*parsed), LengthField(4, ""));
  // Moves the same message from one member to another; the query response added just before has to
  // disappear.
  parsed->add_reserve_entity_id_response().add_entity_id().set_id(7);
  EXPECT_FALSE(parsed->has_entity_query_response());
  EXPECT_EQ(Debug(*parsed), R"({"reserve_entity_id_response":{"entity_id":{"id":7}}})");
}

TEST(SystemCommandResponse, EmptyDeleteResponseIsPresentAndRendersNull) {
  PbioRoot<proto::SystemCommandResponse> root;
  // Calling the adder is enough to make the member present, even though nothing is set on it.
  root->add_delete_entity_response();
  EXPECT_TRUE(root->has_delete_entity_response());
  EXPECT_EQ(Debug(*root), R"({"delete_entity_response":null})");
}

TEST(CreateEntityRequest, RendersTheTemplateAndTheIdOnlyWhenGiven) {
  PbioRoot<proto::CreateEntityRequest> root;
  auto state = root->add_template_().add_entity_state();
  // Component 54 holding field 1 = 150, copied into the message's arena.
  auto copy = state.Copy(std::string_view(LengthField(54, VarintField(1, 150))));
  ASSERT_TRUE(state.MergeFrom(copy).ok());
  // Merging into the nested state shows up in the root. Component 54 and its field have no names
  // here, so their numbers serve as keys.
  EXPECT_EQ(Debug(*root), R"({"template_":{"entity_state":{"54":{"1":150}}}})");
  root->add_entity_id().set_id(42);
  // The id was added after the template but renders first; the output does not follow the order of
  // the calls.
  EXPECT_EQ(Debug(*root), R"({"entity_id":{"id":42},"template_":{"entity_state":{"54":{"1":150}}}})");
  auto parsed = RoundTrip(*root);
  EXPECT_EQ(parsed->entity_id()->id(), 42);
  EXPECT_EQ(Debug(*parsed), Debug(*root));
}

TEST(EntityQueryResponse, ResultsRenderInFieldOrder) {
  PbioRoot<proto::EntityQueryResponse> root;
  EXPECT_EQ(root->result_size(), 0u);
  EXPECT_EQ(Debug(*root), "null");
  // Each append starts a new result, so the two fields land in two list items instead of being
  // combined in one.
  root->append_result().set_count(2);
  root->append_result().set_is_complete(true);
  EXPECT_EQ(root->result_size(), 2u);
  EXPECT_EQ(Debug(*root), R"({"result":[{"count":2},{"is_complete":true}]})");
}

TEST(ReserveEntityIdRequest, CountReadsBackWithItsBits) {
  PbioRoot<proto::ReserveEntityIdRequest> root;
  root->set_num_ids_to_reserve(5);
  EXPECT_EQ(Debug(*root), R"({"num_ids_to_reserve":5})");
  EXPECT_EQ(RoundTrip(*root)->num_ids_to_reserve(), 5);
}

TEST(WorkerInfo, RequestFieldsAreAllUnknownAndTheResponseRendersItsOwn) {
  Parsed<proto::WorkerInfoRequest> request(VarintField(1, 3));
  // Field 1 is not declared for this request, yet it is kept, listed as unknown and rendered under
  // its number.
  EXPECT_EQ(request->UnknownFieldIds(), (FieldIds{1}));
  EXPECT_EQ(Debug(*request), R"({"1":3})");

  PbioRoot<proto::WorkerInfoResponse> response;
  response->set_worker_id("w");
  response->add_attribute_set().add_attribute("x");
  EXPECT_EQ(Debug(*response), R"({"attribute_set":{"attribute":["x"]},"worker_id":"w"})");
}

}  // namespace
