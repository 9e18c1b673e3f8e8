/*
 * Writes real files in the test's temporary directory with ofstream and reads them back with
 * ifstream, covering spill, truncation, reopening and failed opens. Contents are read only after
 * the writer was closed or destroyed, since text may sit in its buffer until then.
 */
#include "foundations/file_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quendalith::qsl {
namespace {

// The stem keeps the tests' files apart and the process id those of concurrent runs.
qsl::string TempFile(const char* stem) {
  return qsl::string(::testing::TempDir().c_str()) + stem + std::to_string(getpid()).c_str();
}

std::string ReadAll(const qsl::string& path) {
  ifstream in(path, std::ios_base::binary);
  // A failed open is reported but does not stop the test; the result is then empty.
  EXPECT_TRUE(in.is_open());
  std::string out;
  char c;
  while (in.get(c)) out += c;
  return out;
}

TEST(FileStream, WritesReadsAndClosesOnDestruction) {
  const qsl::string path = TempFile("file_stream_a");
  {
    ofstream out(path);
    ASSERT_TRUE(out.is_open());
    // Larger than the stream's buffer, so the buffer must spill correctly.
    for (int i = 0; i < 2000; ++i) out << "line " << i << '\n';
  }
  // The text is 10 * 7 + 90 * 8 + 900 * 9 + 1000 * 10 = 18890 characters, more than four times the
  // 4096 the buffer holds.
  std::string text = ReadAll(path);
  EXPECT_EQ(text.substr(0, 14), "line 0\nline 1\n");
  EXPECT_EQ(text.substr(text.size() - 10), "line 1999\n");

  // Reopening for writing truncates.
  {
    ofstream out(path);
    out << "short";
  }
  EXPECT_EQ(ReadAll(path), "short");
  std::remove(path.c_str());
}

TEST(FileStream, ReopenAfterCloseUsesAFreshFile) {
  const qsl::string first = TempFile("file_stream_b");
  const qsl::string second = TempFile("file_stream_c");
  ofstream out(first);
  out << "one";
  out.close();
  EXPECT_FALSE(out.is_open());
  out.open(second);
  ASSERT_TRUE(out.good());
  out << "two";
  out.flush();
  // The position counts from the start of the second file; the first file's characters do not
  // carry over.
  EXPECT_EQ(out.tellp(), 3);
  out.close();
  EXPECT_EQ(ReadAll(first), "one");
  EXPECT_EQ(ReadAll(second), "two");
  std::remove(first.c_str());
  std::remove(second.c_str());
}

TEST(FileStream, OpenFailureSetsFailState) {
  ofstream out(qsl::string("/nonexistent-directory/x.log"));
  EXPECT_FALSE(out.is_open());
  EXPECT_TRUE(out.fail());
  ifstream in(qsl::string("/nonexistent-directory/x.log"));
  EXPECT_TRUE(in.fail());

  // A stream that failed once opens cleanly afterwards.
  const qsl::string path = TempFile("file_stream_d");
  // A successful open clears the fail state left by the first attempt.
  out.open(path);
  EXPECT_TRUE(out.good());
  out.close();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quendalith::qsl
