// Entity queries: the constraint tree, result types and results.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/gen/entity_query.pbio.h"
#include "protocol/testing/message.h"

namespace {

using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Each case starts with all ten members and field 3 present, calls one adder, and expects just
// that member and field 3 to remain.
TEST(EntityQueryConstraint, EveryOneofAdderClearsTheWholeGroupButNotFieldThree) {
  // Number 3 is left out because it is not a member of the group.
  const std::uint32_t kMembers[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11};
  struct Case {
    const char* name;
    // The adders can be called through a const reference, which is why the cases can change the
    // message they are handed.
    void (*add)(const proto::EntityQueryConstraint&);
    std::uint32_t field;
  };
  const Case cases[] = {
      {"sphere", [](const proto::EntityQueryConstraint& m) { m.add_sphere_constraint(); }, 1},
      {"cylinder", [](const proto::EntityQueryConstraint& m) { m.add_cylinder_constraint(); }, 2},
      {"entity id", [](const proto::EntityQueryConstraint& m) { m.add_entity_id_constraint(); }, 4},
      {"component", [](const proto::EntityQueryConstraint& m) { m.add_component_constraint(); }, 5},
      {"and", [](const proto::EntityQueryConstraint& m) { m.add_and_constraint(); }, 6},
      {"or", [](const proto::EntityQueryConstraint& m) { m.add_or_constraint(); }, 7},
      {"not", [](const proto::EntityQueryConstraint& m) { m.add_not_constraint(); }, 8},
      {"true", [](const proto::EntityQueryConstraint& m) { m.add_true_constraint(); }, 9},
      {"false", [](const proto::EntityQueryConstraint& m) { m.add_false_constraint(); }, 10},
      {"box", [](const proto::EntityQueryConstraint& m) { m.add_box_constraint(); }, 11},
  };
  // Field 3 goes in ahead of 1 and 2, so the sphere and cylinder cases also show that writing does
  // not keep the input order.
  std::string all = VarintField(3, 1);
  for (std::uint32_t id : kMembers) all += LengthField(id, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed<proto::EntityQueryConstraint> parsed(all);
    c.add(*parsed);
    // Fields are written in ascending number order.
    const std::string member = LengthField(c.field, "");
    // Only sphere (1) and cylinder (2) sort before field 3; the other members follow it.
    EXPECT_EQ(Serialized(*parsed), c.field < 3 ? member + VarintField(3, 1) : VarintField(3, 1) + member);
  }
}

// Although 3 lies between members 2 and 4, it is kept as an unknown field and rendered under its
// number.
TEST(EntityQueryConstraint, FieldThreeIsUnknown) {
  Parsed<proto::EntityQueryConstraint> parsed(VarintField(3, 2) + LengthField(9, ""));
  EXPECT_EQ(parsed->UnknownFieldIds(), (FieldIds{3}));
  EXPECT_EQ(Debug(*parsed), R"({"3":2,"true_constraint":null})");
}

// Compares each tree twice, once as built and once after a trip through its bytes, so an error in
// writing or parsing shows up apart from one in rendering.
TEST(EntityQuery, RendersTheTree) {
  struct Case {
    const char* name;
    void (*build)(const proto::EntityQuery&);
    const char* json;
  };
  const Case cases[] = {
      {"count of everything",
       [](const proto::EntityQuery& q) {
         q.add_constraint().add_true_constraint();
         q.add_result_type().add_count();
       },
       R"({"constraint":{"true_constraint":null},"result_type":{"count":null}})"},
      {"conjuncts in order of appending",
       [](const proto::EntityQuery& q) {
         // The handle stays usable between appends, and each append adds a new element at the end,
         // so the conjuncts render as component, false, entity id.
         auto all = q.add_constraint().add_and_constraint();
         all.append_conjunct().add_component_constraint().set_component(3);
         all.append_conjunct().add_false_constraint();
         all.append_conjunct().add_entity_id_constraint().add_entity_id().set_id(-1);
       },
       R"({"constraint":{"and_constraint":{"conjunct":[{"component_constraint":{"component":3}},)"
       R"({"false_constraint":null},{"entity_id_constraint":{"entity_id":{"id":-1}}}]}}})"},
      {"and without conjuncts", [](const proto::EntityQuery& q) { q.add_constraint().add_and_constraint(); },
       R"({"constraint":{"and_constraint":null}})"},
      {"sphere",
       [](const proto::EntityQuery& q) {
         auto sphere = q.add_constraint().add_sphere_constraint();
         sphere.add_centre().set_x(1.0);
         sphere.set_radius(2.5);
       },
       R"({"constraint":{"sphere_constraint":{"centre":{"x":1.0},"radius":2.5}}})"},
      {"box and cylinder",
       [](const proto::EntityQuery& q) {
         auto any = q.add_constraint().add_or_constraint();
         auto box = any.append_disjunct().add_box_constraint();
         // Set before max but rendered after it, since keys are sorted by name.
         box.add_min().set_y(-1.0);
         box.add_max().set_z(1.0);
         any.append_disjunct().add_cylinder_constraint().set_radius(0.5);
       },
       R"({"constraint":{"or_constraint":{"disjunct":[{"box_constraint":{"max":{"z":1.0},"min":{"y":-1.0}}},)"
       R"({"cylinder_constraint":{"radius":0.5}}]}}})"},
      {"negation", [](const proto::EntityQuery& q) {
         // Above 2147483647, so a component id handled as a signed 32-bit number would come out
         // negative.
         q.add_constraint().add_not_constraint().add_negated().add_component_constraint().set_component(4000000000u);
       },
       R"({"constraint":{"not_constraint":{"negated":{"component_constraint":{"component":4000000000}}}}})"},
      {"full snapshot",
       [](const proto::EntityQuery& q) { q.add_result_type().add_snapshot().set_full_snapshot(true); },
       R"({"result_type":{"snapshot":{"full_snapshot":true}}})"},
      {"listed components in the caller's order",
       [](const proto::EntityQuery& q) {
         auto snapshot = q.add_result_type().add_snapshot();
         // Appended as 3 then 1 to show that a repeated field keeps its order and is not sorted.
         snapshot.add_component_id(3);
         snapshot.add_component_id(1);
       },
       R"({"result_type":{"snapshot":{"component_id":[3,1]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbioRoot<proto::EntityQuery> root;
    c.build(*root);
    EXPECT_EQ(Debug(*root), c.json);
    EXPECT_EQ(Debug(*RoundTrip(*root)), c.json);
  }
}

TEST(QueryResultType, SnapshotAndCountReplaceEachOther) {
  PbioRoot<proto::QueryResultType> root;
  root->add_snapshot().set_full_snapshot(true);
  root->add_count();
  EXPECT_FALSE(root->has_snapshot());
  EXPECT_EQ(Serialized(*root), LengthField(2, ""));
  // The new snapshot serialises as empty, so the full_snapshot flag set earlier does not survive
  // the switch to count.
  root->add_snapshot();
  EXPECT_FALSE(root->has_count());
  EXPECT_EQ(Serialized(*root), LengthField(1, ""));
}

TEST(EntityQueryResult, ReadsCountCompletenessAndSnapshots) {
  // Field 54 precedes 49 on the wire, while GetUniqueFieldIds and the rendering below give 49
  // first.
  const std::string state = LengthField(54, VarintField(1, 1)) + LengthField(49, "");
  Parsed<proto::EntityQueryResult> parsed(
      VarintField(1, 3) + VarintField(2, 0) +
      LengthField(3, LengthField(1, VarintField(1, 77)) + LengthField(2, state)) + LengthField(3, ""));
  EXPECT_EQ(parsed->count(), 3u);
  // The flag was sent as 0, so it is present and false, which differs from being absent.
  EXPECT_TRUE(parsed->has_is_complete());
  EXPECT_FALSE(parsed->is_complete());
  auto snapshots = parsed->snapshot();
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].id()->id(), 77);
  EXPECT_EQ(snapshots[0].state()->GetUniqueFieldIds(), (FieldIds{49, 54}));
  // The second snapshot was sent with no content: it still counts as an element, has no id and
  // renders as null.
  EXPECT_FALSE(snapshots[1].has_id());
  EXPECT_EQ(Debug(*parsed),
            R"({"count":3,"is_complete":false,"snapshot":[{"id":{"id":77},"state":{"49":null,"54":{"1":1}}},null]})");
}

// Depth of a JSON value, measured without recursion.
std::size_t JsonDepth(const Json& value) {
  // A lone scalar has depth 1, and {"a":[1]} has depth 3: object, array, number.
  std::size_t deepest = 0;
  // Holds the nodes still to visit, each with its depth. An explicit stack keeps the measurement
  // itself from overflowing the call stack on deep input.
  std::vector<std::pair<const Json*, std::size_t>> stack = {{&value, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (node->is_object() || node->is_array()) {
      for (const auto& child : *node) stack.push_back({&child, depth + 1});
    }
  }
  return deepest;
}

TEST(EntityQueryConstraint, HostileNestingRendersWithinTheDepthCap) {
  // not(not(not(... component 5 ...))) 20000 levels deep: two objects per
  // level, far past any stack a recursive renderer could afford.
  constexpr int kLevels = 20000;
  // A length can be written only once its content is known, so the message grows from the inside
  // out. Appending reversed bytes avoids shifting the whole content for each of the 40000
  // wrappers.
  std::string reversed;  // built back to front, then reversed once
  auto prepend = [&reversed](const std::string& bytes) { reversed.append(bytes.rbegin(), bytes.rend()); };
  // The innermost node is 2a 02 08 05: field 5, length 2, component 5.
  prepend(LengthField(5, VarintField(1, 5)));
  for (int i = 0; i < kLevels; ++i) {
    // Field 1 wraps first, being the inner one. The first level turns 2a 02 08 05 into 0a 04 2a 02
    // 08 05 and then into 42 06 0a 04 2a 02 08 05.
    for (std::uint32_t field : {1u, 8u}) {  // negated inside not_constraint inside a node
      // The length goes in before the tag because the bytes are built backwards, and also because
      // reversed must still hold just the content when its size is taken.
      prepend(Varint(reversed.size()));
      prepend(Varint((std::uint64_t{field} << 3) | 2));
    }
  }
  std::string wire(reversed.rbegin(), reversed.rend());

  Parsed<proto::EntityQueryConstraint> parsed(wire);
  // The getters read the top of the tree as usual.
  auto node = *parsed;
  for (int i = 0; i < 40; ++i) {
    // An ASSERT, so that the next line does not dereference an absent constraint.
    ASSERT_TRUE(node.has_not_constraint()) << "level " << i;
    node = *node.not_constraint()->negated();
  }

  // Parsed anew so that rendering starts from a message whose nested records the getters above
  // have not yet read.
  Parsed<proto::EntityQueryConstraint> fresh(wire);
  const std::string text = Debug(*fresh);
  // Parsing the text back also checks that output cut off at the cap is still well-formed JSON.
  const Json rendered = Json::parse(text);
  // The factor 2 matches the two objects per level; without the cap the depth would exceed 40000.
  EXPECT_LE(JsonDepth(rendered), 2 * ::quendalith::pbio::lib::kMaxJsonDepth + 4);
  // The cap must trim only the deep part, so the top of the tree still has to be there.
  EXPECT_TRUE(rendered.contains("not_constraint"));
}

}  // namespace
