/*
 * Runs the protocol logger against real files in a temporary directory and reads the records back.
 * Because a writer thread does the file work, most tests close the logger's scope first: its
 * destructor drains the queue and closes the file, which makes the contents final. Tests that look
 * while the logger is alive poll instead. The constructor writes a clock record before anything
 * else, so in a first file that has not been reused, the payload of call n is in record n,
 * counting from 0.
 */
#include "shunt/negotiation/binary_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "foundations/callback_logsink.h"
#include "foundations/log_filter.h"
#include "shunt/negotiation/testing/binary_logger.h"
#include "shunt/negotiation/testing/diff.h"
#include "shunt/negotiation/record_file.h"

namespace quendalith::shunt::replay {
namespace {

using namespace testing;  // NOLINT: the logger's test helpers
using diff::testing::RunWithInput;

// Returns a view, not a copy. Passing a temporary string is fine in the calls below, because it
// lives to the end of the full expression and the logger copies the payload before returning.
std::span<const std::uint8_t> Text(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

BinaryLoggerParameters Parameters(const std::string& prefix, std::uint32_t files,
                                  std::uint64_t size) {
  return BinaryLoggerParameters{qsl::string(prefix), files, size};
}

std::vector<Bytes> Records(const TempDirectory& dir, std::uint32_t index) {
  return SplitRecords(ReadFile(dir.prefix() + std::to_string(index) + ".log"));
}

// Without the variable the reader script is looked up from the current directory, so the test must
// then run from the source root.
std::string SourceDir() {
  const char* dir = std::getenv("QW_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

TEST(RecordFile, WritesBigEndianLengthThenBytes) {
  std::ostringstream out;
  const Bytes bytes{0x08, 0x96, 0x01};
  ASSERT_TRUE(WriteRecordToFile(out, bytes).ok());
  // The explicit 11 is 8 length bytes plus 3 payload bytes. Without it the string would end at the
  // first zero byte and compare as empty.
  EXPECT_EQ(out.str(), std::string("\0\0\0\0\0\0\0\3\x08\x96\x01", 11));
  out.setstate(std::ios::badbit);
  Result<> failed = WriteRecordToFile(out, bytes);
  ASSERT_TRUE(failed.has_error());
  EXPECT_EQ(failed.message(), "I/O error");
}

TEST(BinaryLogger, IncompleteParametersCreateNoFileAndIgnoreCalls) {
  TempDirectory dir;
  // Each case breaks one of the three conditions for being enabled and keeps the other two valid.
  const BinaryLoggerParameters cases[] = {
      Parameters("", 10, 1024), Parameters(dir.prefix(), 0, 1024), Parameters(dir.prefix(), 10, 0)};
  for (const BinaryLoggerParameters& parameters : cases) {
    BinaryLogger logger(parameters);
    EXPECT_FALSE(logger.enabled());
    logger.LogSent(Text("x"), 1, RawMessageType::kClientToServer);
    logger.LogFlush();
    // A disabled logger returns before it builds an entry, so ignored calls do not count as drops.
    EXPECT_EQ(logger.entries_dropped_count(), 0u);
  }
  EXPECT_EQ(dir.file_count(), 0u);
}

// Every kind of entry, read back by splitting the records here and by the
// Python reader with protoc.
TEST(BinaryLogger, WritesEveryKindOfEntryReadableByProtoc) {
  TempDirectory dir;
  // A fixed time allows an exact comparison below; the other calls take the current time.
  const auto stamp = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(123456789));
  {
    BinaryLogger logger(Parameters(dir.prefix(), 10, 1 << 20));
    logger.LogSent(Text("hello"), 7, RawMessageType::kClientToServer, stamp);
    logger.LogReceived(Text(""), RawMessageType::kServerToClient);
    logger.LogFlush();
    logger.LogReceived(Text("\x01\x02"), RawMessageType::kClientToServer);
  }
  EXPECT_EQ(dir.file_count(), 1u);
  const std::vector<Bytes> records = Records(dir, 0);
  // The clock record plus the four calls.
  ASSERT_EQ(records.size(), 5u);

  ParsedEntry clock(records[0]);
  // Fields 1 and 4 are the two timestamps. The clock record does not set the dropped flag, field
  // 5, which the logged entries below carry even when it is false.
  EXPECT_EQ(clock->GetUniqueFieldIds(), (qsl::vector<std::uint32_t>{1, 4}));
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  EXPECT_LE(clock->unix_timestamp_ns(), wall_ns);
  // Allows 60 seconds between writing the record and this check.
  EXPECT_GT(clock->unix_timestamp_ns(), wall_ns - 60'000'000'000);

  ParsedEntry sent(records[1]);
  EXPECT_EQ(sent->GetUniqueFieldIds(), (qsl::vector<std::uint32_t>{1, 2, 5}));
  EXPECT_EQ(sent->timestamp_ns(), 123456789);
  EXPECT_EQ(sent.payload(), "hello");
  EXPECT_EQ(sent->sent()->raw()->stream(), 7u);
  EXPECT_EQ(sent->sent()->raw()->raw_message_type(),
            ::pbio_temporary::quendalith::replay::CLIENT_TO_SERVER);
  EXPECT_EQ(sent->sent()->raw()->GetUniqueFieldIds(), (qsl::vector<std::uint32_t>{1, 2, 3}));

  ParsedEntry received(records[2]);
  // The payload is empty and the stream is 0, yet the raw message still lists all three fields:
  // setting a field to its default value keeps it present.
  EXPECT_EQ(received->GetUniqueFieldIds(), (qsl::vector<std::uint32_t>{1, 3, 5}));
  EXPECT_EQ(received->received()->raw()->GetUniqueFieldIds(),
            (qsl::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(received.payload(), "");
  // Both times come from the steady clock, which does not go back. The sent entry is left out of
  // this comparison because its time was made up.
  EXPECT_GE(received->timestamp_ns(), clock->timestamp_ns());

  ParsedEntry flush(records[3]);
  EXPECT_EQ(flush->GetUniqueFieldIds(), (qsl::vector<std::uint32_t>{1, 5, 6}));
  EXPECT_FALSE(flush->entries_dropped());

  // The Python reader splits by the length prefix; protoc decodes each
  // entry against the schema. Timestamps vary: drop their lines.
  const std::string script = SourceDir() + "/tools/protocol_log/read_protocol_log.py";
  const std::string text =
      RunWithInput("/usr/bin/python3 " + script + " --proto_path " + SourceDir() +
                       "/shunt/negotiation/proto " + dir.prefix() + "0.log",
                   std::string());
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The substring also matches unix_timestamp_ns, so nothing but the header line is left of
    // record 0.
    if (line.find("timestamp_ns") == std::string::npos) kept += line + "\n";
  }
  // The sizes come from the records as split above, so both readers must agree on where each
  // record ends.
  EXPECT_EQ(kept, "record 0: " + std::to_string(records[0].size()) + " bytes\n" +
                      "record 1: " + std::to_string(records[1].size()) +
                      " bytes\n"
                      "sent {\n  raw {\n    payload: \"hello\"\n    stream: 7\n"
                      "    raw_message_type: CLIENT_TO_SERVER\n  }\n}\nentries_dropped: false\n"
                      "record 2: " +
                      std::to_string(records[2].size()) +
                      " bytes\n"
                      "received {\n  raw {\n    payload: \"\"\n    stream: 0\n"
                      "    raw_message_type: SERVER_TO_CLIENT\n  }\n}\nentries_dropped: false\n"
                      "record 3: " +
                      std::to_string(records[3].size()) +
                      " bytes\n"
                      "entries_dropped: false\nflush_requested {\n}\n"
                      "record 4: " +
                      std::to_string(records[4].size()) +
                      " bytes\n"
                      "received {\n  raw {\n    payload: \"\\001\\002\"\n    stream: 0\n"
                      "    raw_message_type: CLIENT_TO_SERVER\n  }\n}\nentries_dropped: false\n");
}

struct RotationCase {
  const char* name;
  std::uint32_t files;
  std::uint64_t size;
  int logged;
  // Payloads per file index after destruction.
  std::vector<std::vector<std::string>> expected;
};

TEST(BinaryLogger, RotatesFilesAndReusesNames) {
  // With 3 files of size 1, the clock record fills file 0, "1" and "2" go to files 1 and 2, and
  // "3" truncates file 0, followed by "4" and "5" in files 1 and 2. With size 30, the clock and
  // "1" fill file 0 at about 39 bytes; "2" leaves file 1 at about 21, so "3" still fits there, and
  // "4" reuses file 0. File 0 is overwritten in each case, so no clock record is expected.
  const RotationCase cases[] = {
      // Size 1: every record in a file of its own, names cycling.
      {"one record per file", 3, 1, 5, {{"3"}, {"4"}, {"5"}}},
      {"one file reused", 1, 1, 3, {{"3"}}},
      // A file ends with the record that reaches the size: the clock entry
      // (about 18 bytes) and a sent entry (about 21) together exceed 30.
      {"size reached", 2, 30, 4, {{"4"}, {"2", "3"}}},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    {
      BinaryLogger logger(Parameters(dir.prefix(), c.files, c.size));
      for (int i = 1; i <= c.logged; ++i) {
        logger.LogSent(Text(std::to_string(i)), 0, RawMessageType::kClientToServer);
      }
    }
    EXPECT_EQ(dir.file_count(), c.expected.size());
    for (std::uint32_t index = 0; index < c.expected.size(); ++index) {
      std::vector<std::string> payloads;
      for (const Bytes& record : Records(dir, index))
        payloads.push_back(ParsedEntry(record).payload());
      EXPECT_EQ(payloads, c.expected[index]) << "file " << index;
    }
  }
}

TEST(BinaryLogger, DestructorWritesEverythingQueued) {
  TempDirectory dir;
  {
    // The size limit is far out of reach, so nothing rotates. The 1500 entries stay below the
    // queue's capacity of 2048, so none is dropped even if the writer has not taken one before
    // destruction.
    BinaryLogger logger(Parameters(dir.prefix(), 1, 1ull << 40));
    for (int i = 0; i < 1500; ++i) {
      logger.LogSent(Text(std::to_string(i)), 0, RawMessageType::kClientToServer);
    }
  }
  const std::vector<Bytes> records = Records(dir, 0);
  ASSERT_EQ(records.size(), 1501u);
  // Entries from one producing thread keep their order, so the last record holds the last number
  // logged.
  EXPECT_EQ(ParsedEntry(records[1500]).payload(), "1499");
}

TEST(BinaryLogger, LogFlushFlushesTheFile) {
  TempDirectory dir;
  // The logger stays alive until the checks are done, so the records must reach the file through
  // the flush and not through the destructor's close.
  BinaryLogger logger(Parameters(dir.prefix(), 1, 1 << 20));
  logger.LogSent(Text("before the flush"), 1, RawMessageType::kClientToServer);
  const std::string path = dir.prefix() + "0.log";
  logger.LogFlush();
  // Three small records sit in the stream's buffer until flushed.
  ASSERT_TRUE(Eventually([&] { return SplitRecords(ReadFile(path)).size() == 3; }));
  EXPECT_EQ(ParsedEntry(SplitRecords(ReadFile(path))[1]).payload(), "before the flush");
}

// A file that cannot be opened is reported once, its entries are dropped
// and flagged, and the next rotation opens the next file once the
// directory is usable.
TEST(BinaryLogger, FailedOpenIsReportedAndRetriedAtTheNextRotation) {
  TempDirectory dir;
  // Opening a file does not create its directory, so opens fail until the test makes this one.
  const std::string missing = dir.path() + "/later";
  std::mutex mutex;
  std::vector<std::pair<logging::Level, std::string>> lines;
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      logging::LogFilterDefault(logging::Categories(logging::Category::kNetStatus),
                                logging::Level::kDebug),
      qsl::make_unique<logging::CallbackLogsink>([&](const logging::LogData& record) {
        // The warning is logged on this thread, inside the constructor, while the later line comes
        // from the writer thread.
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(record.level, std::string(record.message));
      })));
  logging::Logger text_log(std::move(configs));
  {
    // Each entry is more than 10 bytes: every entry is a rotation point.
    BinaryLogger logger(Parameters(missing + "/protocol-log-", 3, 10), &text_log);
    // A failed open does not disable the logger; entries are still accepted and dropped by the
    // writer.
    EXPECT_TRUE(logger.enabled());
    logger.LogSent(Text("lost"), 1, RawMessageType::kClientToServer);
    // The two drops are the clock record, meant for file 0, and "lost", meant for file 1. An entry
    // is counted after its open attempt, so at 2 the attempt on file 1 is over. Creating the
    // directory earlier could let file 1 open and take "lost".
    ASSERT_TRUE(Eventually([&] { return logger.entries_dropped_count() == 2; }));
    std::filesystem::create_directory(missing);
    logger.LogSent(Text("kept"), 1, RawMessageType::kClientToServer);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, logging::Level::kWarn);
  EXPECT_EQ(lines[0].second, "protocol log: cannot open \"" + missing +
                                 "/protocol-log-0.log\": No such file or directory; entries are "
                                 "dropped until the next file opens");
  EXPECT_EQ(lines[1].first, logging::Level::kInfo);
  EXPECT_EQ(lines[1].second,
            "protocol log: writing to \"" + missing + "/protocol-log-2.log\" again");
  // Index 1 failed silently (same run of failures), index 2 opened.
  const auto records = SplitRecords(ReadFile(missing + "/protocol-log-2.log"));
  // The clock record was dropped with file 0 and is not written again, so "kept" stands alone.
  ASSERT_EQ(records.size(), 1u);
  ParsedEntry kept(records[0]);
  EXPECT_EQ(kept.payload(), "kept");
  // The flag is read when the entry is built, and both drops had happened by then.
  EXPECT_TRUE(kept->entries_dropped());
}

}  // namespace
}  // namespace quendalith::shunt::replay
