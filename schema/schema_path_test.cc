/*
 * Checks the text of whole paths, from an empty chain to mixed fields, indices and components.
 * Text links one node per step under a root and prints the last one.
 */
#include "schema/schema_path.h"

#include <gtest/gtest.h>

#include "schema/testing/printing.h"

#include <vector>

namespace quendalith::schema {
namespace {

// Builds the chain on the stack, root first, and returns the leaf's text.
std::string Text(const std::vector<SchemaPathNode::Location>& steps) {
  // Each node is allocated separately because its child keeps a pointer to it; nodes held by value
  // would move when the vector grows.
  std::vector<std::unique_ptr<SchemaPathNode>> nodes;
  nodes.push_back(std::make_unique<SchemaPathNode>());
  for (const auto& step : steps) {
    nodes.push_back(std::make_unique<SchemaPathNode>(nodes.back()->Next(step)));
  }
  return std::string(nodes.back()->Str());
}

TEST(SchemaPath, Texts) {
  struct Case {
    std::vector<SchemaPathNode::Location> steps;
    const char* want;
  };
  // Steps without a location vanish wherever they stand. A field with an empty name still counts
  // as a first step, hence the leading dot in ".b".
  const Case cases[] = {
      {{}, ""},
      {{std::monostate{}, std::monostate{}}, ""},
      {{FieldLocation{"coords"}, FieldLocation{"x"}}, "coords.x"},
      {{FieldLocation{"points"}, ArrayIndexLocation{3}, FieldLocation{"y"}}, "points[3].y"},
      {{ComponentSetLocation{"quendalith.Position"}, FieldLocation{"coords"}},
       "[quendalith.Position].coords"},
      {{FieldLocation{"scores"}, ArrayIndexLocation{0}, FieldLocation{"key"}}, "scores[0].key"},
      {{FieldLocation{"child"}, ComponentSetLocation{"quendalith.Position"}},
       "child[quendalith.Position]"},
      {{ArrayIndexLocation{2}}, "[2]"},
      {{FieldLocation{"a"}, std::monostate{}, FieldLocation{"b"}, ArrayIndexLocation{3},
        ComponentSetLocation{"pkg.C"}},
       "a.b[3][pkg.C]"},
      {{ArrayIndexLocation{18446744073709551615u}}, "[18446744073709551615]"},
      {{FieldLocation{""}, FieldLocation{"b"}}, ".b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.steps), c.want);
}

}  // namespace
}  // namespace quendalith::schema
