/*
 * Runs the rotating sink against a real directory and compares the files on disk with an expected
 * map of names to contents. Each test creates a sink on Prefix(), writes records and then reads
 * everything back through Files(). MessageOnly keeps line lengths exact, so the rotation points
 * can be worked out by hand. Failures are provoked with a missing directory, a formatter that
 * breaks the stream and a link to a device that refuses writes.
 */
#include "foundations/rotating_file_logsink.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace quendalith::logging {
namespace {

// A fresh directory per test, removed with its files afterwards.
class RotatingFileLogsinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "rotating_sink_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty directory.
    for (const auto& [name, content] : Files()) std::remove((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }

  // Maps each file name to its whole content. The map is sorted, so comparisons do not depend on
  // the order readdir returns; a directory that cannot be opened gives an empty map.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return files;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::ifstream in(dir_ + name, std::ios::binary);
      std::stringstream content;
      // An empty file inserts nothing and sets failbit on content, but str() still returns an
      // empty string.
      content << in.rdbuf();
      files[name] = content.str();
    }
    closedir(d);
    return files;
  }

  qsl::string Prefix() const { return qsl::string(dir_.c_str()) + "worker-"; }

  std::string dir_;
};

// Writes the message alone: line lengths are then exact.
std::size_t MessageOnly(const LogData& r, std::ostream& s) {
  s << r.message;
  return r.message.size();
}

// All fields but the message are fixed, which makes the default formatter's output predictable
// too.
LogData Record(const std::string& message) {
  return LogData{qsl::string("T"), Category::kNet, Level::kInfo, qsl::string(message.c_str())};
}

std::string Line(char c) { return std::string(60, c); }  // 61 bytes with the newline

TEST_F(RotatingFileLogsinkTest, KeepsTheNewestFilesInTheirRotation) {
  // With a maximum of 100, a file stays open at 61 bytes and closes at 122, so it takes two lines.
  // In the first case lines a to f fill files 0 to 2 and g goes to file 3, whose opening removes
  // file 0. With size 0 each record closes its file and the next opens at once, which leaves a
  // last file holding only the header. A header "H" adds 2 bytes: 63 after one line, 124 after
  // two.
  struct Case {
    const char* what;
    std::uint32_t max_files;
    std::uint64_t max_size;
    const char* header;
    int records;
    std::map<std::string, std::string> expected;  // after `records` lines a, b, c...
  } cases[] = {
      {"two lines per file, three files kept", 3, 100, "", 7,
       {{"worker-1.log", Line('c') + "\n" + Line('d') + "\n"},
        {"worker-2.log", Line('e') + "\n" + Line('f') + "\n"},
        {"worker-3.log", Line('g') + "\n"}}},
      {"size 0 rotates after every record", 10, 0, "HEADER", 3,
       {{"worker-0.log", "HEADER\n" + Line('a') + "\n"},
        {"worker-1.log", "HEADER\n" + Line('b') + "\n"},
        {"worker-2.log", "HEADER\n" + Line('c') + "\n"},
        {"worker-3.log", "HEADER\n"}}},
      {"one file kept", 1, 100, "", 5,
       {{"worker-2.log", Line('e') + "\n"}}},
      {"the header counts towards the size", 5, 100, "H", 3,
       {{"worker-0.log", "H\n" + Line('a') + "\n" + Line('b') + "\n"},
        {"worker-1.log", "H\n" + Line('c') + "\n"}}},
      {"no record, no file", 3, 100, "HEADER", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto sink = RotatingFileLogsink::Create(Prefix(), c.max_files, c.max_size,
                                              qsl::string(c.header), &MessageOnly);
      ASSERT_TRUE(sink.ok()) << sink.message();
      // Record i is a line of one repeated letter, starting at 'a', so the content shows which
      // records survived.
      for (int i = 0; i < c.records; ++i) sink.value()->Write(Record(Line(char('a' + i))));
    }
    EXPECT_EQ(Files(), c.expected);
    // The fixture runs only once per test, so each case swaps the directory by hand. The SetUp
    // after the last case leaves a directory for the fixture's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(RotatingFileLogsinkTest, RefusesAMaximumOfZeroFiles) {
  auto sink = RotatingFileLogsink::Create(Prefix(), 0, 100);
  ASSERT_TRUE(sink.has_error());
  EXPECT_NE(sink.message().find("the maximum number of files must be at least 1"),
            std::string::npos)
      << sink.message();
  // The refusal comes before any sink exists, so nothing is created on disk.
  EXPECT_TRUE(Files().empty());
}

TEST_F(RotatingFileLogsinkTest, TruncatesAFileLeftByAnEarlierRun) {
  {
    // Opened without truncation, the file would keep the tail of this longer line after "new".
    std::ofstream old(dir_ + "worker-0.log");
    old << "an old line that is longer than the new content\n";
  }
  {
    auto sink = RotatingFileLogsink::Create(Prefix(), 3, 1000, {}, &MessageOnly);
    ASSERT_TRUE(sink.ok());
    sink.value()->Write(Record("new"));
  }
  EXPECT_EQ(Files()["worker-0.log"], "new\n");
}

TEST_F(RotatingFileLogsinkTest, UsesThePlainFormatterByDefault) {
  {
    // The omitted formatter is an empty one, which the constructor replaces with
    // DefaultLogFormatter.
    auto sink = RotatingFileLogsink::Create(Prefix(), 3, 1000);
    ASSERT_TRUE(sink.ok());
    sink.value()->Write(Record("text"));
  }
  EXPECT_EQ(Files()["worker-0.log"], "[T] [Info ] (Net) text\n");
}

TEST_F(RotatingFileLogsinkTest, AMissingDirectoryDisablesTheSinkWithOneMessage) {
  // Nothing creates "missing", so opening file 0 fails on the first record. That sets failed_, and
  // the other four writes return at once without a second message.
  const qsl::string prefix = qsl::string(dir_.c_str()) + "missing/worker-";
  auto sink = RotatingFileLogsink::Create(prefix, 3, 10, {}, &MessageOnly);
  ASSERT_TRUE(sink.ok());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) sink.value()->Write(Record("lost"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Could not open protocol log file for writing: " + dir_ + "missing/worker-0.log.\n");
}

// A record whose write fails leaves the stream failed: the same Write
// closes that file and the next record goes to a fresh one, whose open
// clears the failure.
TEST_F(RotatingFileLogsinkTest, AFailedWriteMovesOnToTheNextFile) {
  {
    auto sink = RotatingFileLogsink::Create(
        Prefix(), 5, 1000, qsl::string("H"), [](const LogData& r, std::ostream& s) -> std::size_t {
          if (r.message == "broken") {
            // On a bad stream the newline is not written either and tellp() gives -1, which Write
            // takes as a failed write. File 0 therefore ends after "one".
            s.setstate(std::ios_base::badbit);
            return 0;
          }
          return MessageOnly(r, s);
        });
    ASSERT_TRUE(sink.ok());
    for (const char* m : {"one", "broken", "two", "three"}) sink.value()->Write(Record(m));
  }
  // The broken record is not retried: file 1 goes straight from its header to "two".
  const std::map<std::string, std::string> expected = {
      {"worker-0.log", "H\none\n"}, {"worker-1.log", "H\ntwo\nthree\n"}};
  EXPECT_EQ(Files(), expected);
}

// Regression: a header that could not be written left the stream failed
// and silenced the sink for good. File 0 is a link to /dev/full, where
// every write fails.
TEST_F(RotatingFileLogsinkTest, AFailedHeaderIsReportedAndTheNextFileTakesOver) {
  // The link can be opened, so the sink is not disabled; the error appears only when the header is
  // flushed.
  ASSERT_EQ(symlink("/dev/full", (dir_ + "worker-0.log").c_str()), 0);
  {
    auto sink = RotatingFileLogsink::Create(Prefix(), 5, 1000, qsl::string("H"), &MessageOnly);
    ASSERT_TRUE(sink.ok());
    ::testing::internal::CaptureStderr();
    // The first Write opens file 0, reports its header and moves on to file 1 before formatting,
    // so "one" is not lost.
    for (const char* m : {"one", "two"}) sink.value()->Write(Record(m));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Could not write the header of protocol log file: " + dir_ + "worker-0.log.\n");
  }
  // Reading the link would never end: it goes first.
  ASSERT_EQ(std::remove((dir_ + "worker-0.log").c_str()), 0);
  const std::map<std::string, std::string> expected = {{"worker-1.log", "H\none\ntwo\n"}};
  EXPECT_EQ(Files(), expected);
}

TEST_F(RotatingFileLogsinkTest, FileNamesCountInDecimal) {
  // No record is written, so the "logs" directory need not exist.
  auto sink = RotatingFileLogsink::Create(qsl::string("logs/w-"), 2, 1);
  ASSERT_TRUE(sink.ok());
  EXPECT_EQ(sink.value()->FileName(0), "logs/w-0.log");
  // The largest 32-bit index; formatted as signed it would read -1.
  EXPECT_EQ(sink.value()->FileName(4294967295u), "logs/w-4294967295.log");
}

}  // namespace
}  // namespace quendalith::logging
