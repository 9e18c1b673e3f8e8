/*
 * Drives the file set with a fake loader that builds raw trees on request and counts its calls,
 * then compares returned entries, states and error texts. The cases cover reuse from the cache,
 * import cycles, failed and missing files, copies from several origins and the import depth limit.
 * Chained messages list the innermost failure first, then one line per importer.
 */
#include "schema/fileset.h"

#include <gtest/gtest.h>

#include "schema/testing/raw.h"

namespace quendalith::schema {
namespace {

using namespace raw_testing;
using State = Fileset::CacheEntry::State;

// The error text, or "loaded".
std::string ErrorText(const Fileset::LoadResult& result) {
  return result.ok() ? "loaded" : std::string(result.message());
}

// A file that passes every check: one enum with a zero value.
RawSchemaFile Good(const std::string& path, const char* package,
                   const std::vector<std::string>& imports = {}, const char* value = "ZERO") {
  RawSchemaFile file = File(path, package, imports);
  // Passing another value name changes the structural hash, which is how a test below makes an
  // unequal copy.
  AddEnum(file, "E", {{value, 0}});
  return file;
}

TEST(Fileset, LoadsOncePerPathAndOrigin) {
  FakeLoader loader;
  loader.Set("a.schema", [] { return Good("a.schema", "a"); });
  Fileset fileset;
  auto first = fileset.LoadInputFile(loader, "a.schema");
  auto second = fileset.LoadInputFile(loader, "a.schema");
  ASSERT_TRUE(first.ok()) << first.message();
  // Compares pointers, not contents: the second call returns the entry already in the cache, so
  // the loader count stays at 1.
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(loader.calls(), 1);
  EXPECT_EQ(first.value()->file.canonical_path, "a.schema");
  EXPECT_EQ(first.value()->file.load_path, "a.schema");
  EXPECT_EQ(first.value()->state, State::kLoaded);
}

TEST(Fileset, ImportCycleIsReportedAtTheImport) {
  FakeLoader loader;
  loader.Set("a.schema", [] { return Good("a.schema", "a", {"b.schema"}); });
  loader.Set("b.schema", [] { return Good("b.schema", "b", {"a.schema"}); });
  Fileset fileset;
  auto loaded = fileset.LoadInputFile(loader, "a.schema");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().code, FilesetErrorCode::kAnalysisFailed);
  // File a is still loading when b asks for it, so the inner request fails, and b and then a add
  // their import's position on the way out.
  EXPECT_EQ(ErrorText(loaded),
            "a.schema:0:0: error: File imported recursively.\n"
            "b.schema:2:1: error: ...while processing imported file 'a.schema'.\n"
            "a.schema:2:1: error: ...while processing imported file 'b.schema'.");
  // The cycle left a in the failed state; a repeat gets the short text instead of the whole chain.
  EXPECT_EQ(ErrorText(fileset.LoadInputFile(loader, "a.schema")),
            "a.schema:0:0: error: Analysis aborted due to preceding errors.");
}

TEST(Fileset, SecondImporterOfAFailedFileSeesTheAbort) {
  FakeLoader loader;
  loader.Set("bad.schema", [] { return File("bad.schema", nullptr); });
  loader.Set("x.schema", [] { return Good("x.schema", "x", {"bad.schema"}); });
  loader.Set("y.schema", [] { return Good("y.schema", "y", {"bad.schema"}); });
  Fileset fileset;
  EXPECT_EQ(ErrorText(fileset.LoadInputFile(loader, "x.schema")),
            "bad.schema:0:0: error: No package definition in this file. Add a line of the form: "
            "'package \"example.package\";'.\n"
            "x.schema:2:1: error: ...while processing imported file 'bad.schema'.")
      << "the package check is first";
  // The bad file was cached as failed while x loaded, so y's import gets the abort text and not
  // the package error again.
  EXPECT_EQ(ErrorText(fileset.LoadInputFile(loader, "y.schema")),
            "bad.schema:0:0: error: Analysis aborted due to preceding errors.\n"
            "y.schema:2:1: error: ...while processing imported file 'bad.schema'.");
}

TEST(Fileset, MissingFilesAreAskedForAgain) {
  FakeLoader loader;
  Fileset fileset;
  for (int i = 1; i <= 2; ++i) {
    auto loaded = fileset.LoadInputFile(loader, "none.schema");
    EXPECT_EQ(loaded.error().code, FilesetErrorCode::kFileNotFound);
    EXPECT_EQ(ErrorText(loaded), "none.schema:0:0: error: file not contained within schema bundle.");
    // The entry is created only after a successful load, so a miss leaves no trace and the loader
    // is asked on each pass.
    EXPECT_TRUE(fileset.Cache().empty());
    EXPECT_EQ(loader.calls(), i);
  }
}

TEST(Fileset, OriginsCompareCopies) {
  FakeLoader same;
  same.Set("f.schema", [] { return Good("f.schema", "f"); });
  FakeLoader moved;  // the same file at other positions
  moved.Set("f.schema", [] {
    RawSchemaFile file = Good("f.schema", "f");
    // Lines of enum nodes are not hashed, so this copy still counts as equal.
    file.enums[0]->line = 99;
    return file;
  });
  FakeLoader different;
  different.Set("f.schema", [] { return Good("f.schema", "f", {}, "OTHER"); });

  Fileset fileset;
  auto first = fileset.LoadInputFile(same, "f.schema", "one");
  ASSERT_TRUE(first.ok());
  auto second = fileset.LoadInputFile(moved, "f.schema", "two");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  // The first result points at the live cache entry, so it shows the origin added by the later
  // call.
  EXPECT_EQ(first.value()->origins, (qsl::vector<qsl::string>{"one", "two"}));

  auto third = fileset.LoadInputFile(different, "f.schema", "");
  EXPECT_EQ(third.error().code, FilesetErrorCode::kUnequalCopies);
  EXPECT_EQ(ErrorText(third),
            "f.schema:0:0: error: Two unequal copies of this file exist in the included schema "
            "files and bundles, in one, two, and .");
  // Origin "one" is already listed, so the loader is not asked; the entry that once loaded now
  // reports failure.
  EXPECT_EQ(ErrorText(fileset.LoadInputFile(same, "f.schema", "one")),
            "f.schema:0:0: error: Analysis aborted due to preceding errors.");
}

TEST(Fileset, ImportChainsAreBoundedInDepth) {
  FakeLoader loader;
  const int files = Fileset::kMaxImportDepth + 20;
  for (int i = 0; i < files; ++i) {
    const std::string path = "f" + std::to_string(i) + ".schema";
    std::vector<std::string> imports;
    if (i + 1 < files) imports.push_back("f" + std::to_string(i + 1) + ".schema");
    loader.Set(path, [path, imports] { return Good(path, "p", imports); });
  }
  Fileset fileset;
  auto loaded = fileset.LoadInputFile(loader, "f0.schema");
  ASSERT_FALSE(loaded.ok());
  // Files f0 to f99 are open at once, which uses up the limit of 100, so f100 is refused. The
  // first message line takes 75 characters with its newline, and 42 of the next complete the 117
  // compared.
  EXPECT_EQ(loaded.message().substr(0, 117),
            "f100.schema:0:0: error: Imports nest deeper than the maximum of 100 files.\n"
            "f99.schema:2:1: error: ...while processing");
}

}  // namespace
}  // namespace quendalith::schema
