// Snapshot files of the library checked by other tools, and files of other
// tools read by the library.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using ::testing::HasSubstr;

// Runs a shell command; its standard output, and its exit status in `status`.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // `status` is left untouched when the command can't be started, so a caller that sets it to -1
  // beforehand doesn't mistake this for success.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose returns a wait status, not the bare exit code: on Linux, exit code 1 arrives as 256.
  // Zero still means a normal exit with code 0, the only value the tests compare with.
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// Works only for text without a single quote, which would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

class SnapshotToolsTest : public ::testing::Test {
 protected:
  Worker_SnapshotParameters Parameters() {
    Worker_SnapshotParameters p{};
    p.snapshot_type = WORKER_SNAPSHOT_TYPE_BINARY;
    // Points into the fixture, so the parameters must not be used after the test object is gone.
    p.default_component_vtable = &vtable_;
    return p;
  }

  void Write(const std::string& path, int entities) {
    Worker_SnapshotParameters p = Parameters();
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    for (int id = 1; id <= entities; ++id) {
      EntityBuilder entity;
      entity.AddRequired().Add(kHealth, 1000 + id);
      Worker_Entity e = entity.Entity(id);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
    }
    // ASSERT_EQ returns from the function it stands in, so this helper has to return void. The
    // state must be read before Destroy ends the stream.
    ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    Worker_SnapshotOutputStream_Destroy(out);
  }

  // Entity ids read, then the final state code, joined by blanks.
  std::string ReadIds(const std::string& path) {
    Worker_SnapshotParameters p = Parameters();
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
    std::string out;
    // The bound keeps a stream that never returns null from hanging the test.
    for (int guard = 0; guard < 1000; ++guard) {
      const Worker_Entity* e = Worker_SnapshotInputStream_ReadEntity(in);
      if (e == nullptr) break;
      out += std::to_string(e->entity_id) + " ";
    }
    // Two entities followed by state code 1 give "1 2 1": the last number is always the code, and
    // a file without entities gives the code alone.
    out += std::to_string(Worker_SnapshotInputStream_GetState(in).state_code);
    Worker_SnapshotInputStream_Destroy(in);
    return out;
  }

  VtableCalls calls_;
  // Holds the address of `calls_`, where the callbacks count, so both live in the fixture for the
  // whole test.
  Worker_ComponentVtable vtable_ = UserVtable(0, &calls_);
  TempDir dir_;
};

TEST_F(SnapshotToolsTest, GzipAcceptsWrittenFilesAndEmptySnapshotContentIsExact) {
  const std::string empty = dir_.File("empty.snapshot");
  Write(empty, 0);
  int status = -1;
  Shell(std::string(QW_GZIP) + " -t < " + Quote(empty), &status);
  EXPECT_EQ(status, 0);
  // The explicit length 4 is needed because the content starts with a zero byte; built from the
  // bare literal, the expected string would be empty. Shell appends by byte count, so zeros in the
  // output survive too.
  EXPECT_EQ(Shell(std::string(QW_GZIP) + " -dc < " + Quote(empty)), std::string("\x00\x02\x08\x01", 4));

  const std::string full = dir_.File("full.snapshot");
  Write(full, 500);
  Shell(std::string(QW_GZIP) + " -t < " + Quote(full), &status);
  EXPECT_EQ(status, 0);
}

TEST_F(SnapshotToolsTest, EveryRecordDecodesWithProtoc) {
  const std::string path = dir_.File("three.snapshot");
  Write(path, 3);
  const std::string raw = dir_.File("raw");
  Shell(std::string(QW_GZIP) + " -dc < " + Quote(path) + " > " + Quote(raw));
  const std::string count = Shell(std::string("/usr/bin/python3 ") + QW_SNAPSHOT_TOOL + " split " +
                                Quote(raw) + " " + Quote(dir_.File("")));
  // Checked first because the decoding below opens record_0.bin to record_4.bin by number.
  ASSERT_EQ(count, "5\n");  // header, three entities, final record
  auto decode = [&](int n) {
    int status = -1;
    std::string text = Shell(std::string(QW_PROTOC) + " --decode_raw < " +
                               Quote(dir_.File("record_" + std::to_string(n) + ".bin")),
                           &status);
    EXPECT_EQ(status, 0) << n;
    return text;
  };
  EXPECT_EQ(decode(0), "");
  EXPECT_EQ(decode(4), "1: 1\n");
  for (int n = 1; n <= 3; ++n) {
    const std::string text = decode(n);
    // protoc decodes the entity state as a nested message: component ids
    // as field numbers, each holding its fields.
    EXPECT_THAT(text, HasSubstr("2 {\n  1: " + std::to_string(n) + "\n  3 {\n")) << text;
    // The value in component 1000 follows the entity id as Write set it: for n = 2 the expected
    // text holds 1002.
    EXPECT_THAT(text, HasSubstr("    50 {\n      1: 2\n    }\n    54 {\n      1: 1\n    }\n"
                                "    55 {\n      1: 3\n    }\n    1000 {\n      1: " +
                                std::to_string(1000 + n) + "\n    }\n"))
        << text;
  }
}

TEST_F(SnapshotToolsTest, ReadsOrRefusesFilesMadeByPython) {
  const std::string cases = dir_.File("cases");
  const std::string made =
      Shell(std::string("/usr/bin/python3 ") + QW_SNAPSHOT_TOOL + " make " + Quote(cases));
  // The script prints how many cases it made. Without this check, a case it failed to make would
  // simply go untested in the loop.
  ASSERT_EQ(made, "12\n");
  for (const auto& entry : std::filesystem::directory_iterator(cases)) {
    if (entry.path().extension() != ".gz") continue;
    std::string expect = ReadFile(std::filesystem::path(entry.path()).replace_extension(".expect"));
    // Drops the final newline of the .expect file, which the text from ReadIds doesn't have. The
    // file must not be empty, as pop_back needs at least one character.
    expect.pop_back();
    const std::string got = ReadIds(entry.path());
    if (expect == "prefix 1") {
      // Some entities from the start, in order, then the stream stops.
      std::istringstream in(got);
      std::vector<int> values;
      for (int v; in >> v;) values.push_back(v);
      // Must stop the test here, because back() on an empty vector is undefined.
      ASSERT_FALSE(values.empty());
      // The last number is the state code and the ones before it are ids, which must count up from
      // 1 without gaps: "1 2 3 1" passes as three entities and code 1.
      EXPECT_EQ(values.back(), 1) << entry.path();
      for (std::size_t i = 0; i + 1 < values.size(); ++i) EXPECT_EQ(values[i], int(i) + 1);
      // The code takes one place, so at most 298 ids may have been read.
      EXPECT_LT(values.size(), 300u);
    } else {
      EXPECT_EQ(got, expect) << entry.path();
    }
  }
  // Holds over all the cases together: handles made while reading a file that was later refused
  // must have been freed as well.
  EXPECT_EQ(calls_.deserialized, calls_.freed);
}

}  // namespace
}  // namespace quendalith::snapshot_testing
