// Tests only: a table of one-file bundles (package "pkg" unless the case
// names another, at f.schema), each loaded whole and held to the load's
// exact error text.
#ifndef QUENDALITH_SCHEMA_TESTING_LOAD_CASES_H_
#define QUENDALITH_SCHEMA_TESTING_LOAD_CASES_H_

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "schema/testing/bundle.h"

namespace quendalith::schema::bundle_testing {

struct LoadCase {
  const char* name;
  std::function<void(Pbio_Object* file)> build;
  const char* want;  // "loaded" when the bundle loads
  const char* package = "pkg";
};

inline void RunLoadCases(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    BundleBuilder b;
    c.build(b.File("f.schema", c.package));
    EXPECT_EQ(LoadText(b), c.want) << c.name;
  }
}

}  // namespace quendalith::schema::bundle_testing

#endif  // QUENDALITH_SCHEMA_TESTING_LOAD_CASES_H_
