// A loaded bundle is read by several threads at once: look-ups and the
// texts of what they find, with no lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "schema/bundle.h"
#include "schema/testing/bundle.h"

namespace quendalith::schema {
namespace {

using namespace bundle_testing;

TEST(BundleThreads, ConcurrentLookUps) {
  BundleBuilder b;
  Pbio_Object* file = b.File("f.schema", "pkg");
  for (std::uint32_t i = 0; i < 50; ++i) {
    const std::string name = "C" + std::to_string(i);
    Pbio_Object* data = Type(file, "pkg." + name + "Data", name + "Data");
    TypeField(data, "x", 1, Ty::P("int32"));
    // The list field is also a field array of 3, so each data type has two fields but four once
    // expanded.
    FieldArray(TypeField(data, "arr", 2, Ty::P("float"), FieldKind::kList), "arr", 3);
    Component(file, "pkg." + name, name, 1000 + i, "pkg." + name + "Data");
  }
  std::optional<Bundle> bundle;
  ASSERT_EQ(LoadText(b, &bundle), "loaded");
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The threads share the bundle, which they only read, and the counter, which is atomic because
    // all of them add to it.
    readers.emplace_back([&bundle, &found] {
      for (std::uint32_t i = 0; i < 50; ++i) {
        auto component = bundle->FindComponentById(1000 + i);
        // A failed look-up is not reported here; it leaves the final count short.
        if (!component) continue;
        const ComponentDefinition& c = component->get();
        // The expansion gives x once and arr three times, hence 4.
        if (bundle->FindComponentByQualifiedName(c.qualified_name) &&
            bundle->FindTypeByQualifiedName(c.data_type.Str()) &&
            ExpandFieldArrays(c.data_fields()).size() == 4 &&
            c.data_fields()[1].Str() == "'list<float> arr = 2'") {
          ++found;
        }
      }
    });
  }
  // Joining comes first, so that the count is final and no thread outlives the bundle.
  for (std::thread& reader : readers) reader.join();
  // Four threads with 50 components each.
  EXPECT_EQ(found.load(), 200);
}

}  // namespace
}  // namespace quendalith::schema
