/*
 * Checks loggers built from C sink descriptions by logging through them and looking at what comes
 * out: in a recording callback, on the captured standard streams, or in files read back from disk.
 * Each test logs from a single thread, so a record has reached its sinks when Log returns and can
 * be checked at once. The fixture gives every test a temporary working directory, which is where
 * relative file prefixes end up.
 */
#include "connection/logsink_parameters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quendalith {
namespace {

using namespace worker::c;
using logging::Categories;
using logging::Category;
using logging::Level;

// The four vectors grow together, so one index describes the same record in each. Tests declare it
// before the logger, so it is destroyed after the sink that points to it.
struct Captured {
  std::vector<std::string> contents;
  std::vector<std::string> timestamps;
  std::vector<std::uint32_t> categories;
  std::vector<std::uint8_t> levels;
};

void Record(void* user_data, const Worker_LogRecord* record) {
  auto* captured = static_cast<Captured*>(user_data);
  // Pushing into std::string copies the text, which is needed because the record's pointers are
  // borrowed for the call.
  captured->contents.push_back(record->content);
  captured->timestamps.push_back(record->timestamp);
  captured->categories.push_back(record->categories);
  captured->levels.push_back(record->level);
}

Worker_LogsinkParameters CallbackSink(Captured* captured, std::uint32_t categories,
                                      std::uint32_t level) {
  // Zero-initialising leaves filter.callback null, so the numeric categories and level decide
  // unless a test sets a callback.
  Worker_LogsinkParameters p{};
  p.kind = WORKER_LOGSINK_TYPE_CALLBACK;
  p.filter.categories = categories;
  p.filter.level = level;
  p.callback_sink = {&Record, captured};
  return p;
}

// Runs each test in a fresh directory so relative file prefixes land there.
class LogsinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/qw_logsink_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Saved before chdir, since TearDown needs it to get back.
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // The process leaves the directory before it is removed; otherwise the next test would start
    // in a working directory that no longer exists.
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // content check.
  static std::string Read(const std::string& name) {
    std::ifstream in(name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
  std::string old_cwd_;
};

TEST_F(LogsinkTest, DefaultFilterPassesLevelAndCategory) {
  Captured captured;
  const Worker_LogsinkParameters sink = CallbackSink(&captured, 0x120, 0x103);  // low bytes 32, 3
  auto logger = CreateLoggerFromParameters(&sink, 1);
  ASSERT_TRUE(logger.ok()) << logger.message();
  // With the filter reduced to category 32 and level 3, kApi passes at kWarn and above. kInfo
  // fails on level, and kNet and kLogin fail on category whatever their level.
  const struct {
    Category category;
    Level level;
    bool passes;
  } cases[] = {{Category::kApi, Level::kWarn, true},    {Category::kApi, Level::kError, true},
               {Category::kApi, Level::kInfo, false},   {Category::kNet, Level::kError, false},
               {Category::kLogin, Level::kWarn, false}};
  std::vector<std::string> expected;
  int i = 0;
  for (const auto& c : cases) {
    // Numbered texts tell the records apart, so the comparison below also checks their order: "m0"
    // and "m1" are expected.
    const std::string text = "m" + std::to_string(i++);
    (*logger)->Log(Categories(c.category) | Category::kSent, c.level, text.c_str());
    if (c.passes) expected.push_back(text);
  }
  EXPECT_EQ(captured.contents, expected);
  ASSERT_EQ(captured.levels.size(), 2u);
  EXPECT_EQ(captured.levels[0], 3);
  // The extra kSent bit neither blocks the record nor gets masked off: one matching category is
  // enough, and the callback sees the full set, 32 + 2 = 34.
  EXPECT_EQ(captured.categories[0], 32u | 2u);
  // "YYYY-MM-DD hh:mm:ss.mmm": digits everywhere but the separators.
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
  for (const std::string& t : captured.timestamps) {
    // The size must match first, because the loop uses positions in t to index shape.
    ASSERT_EQ(t.size(), shape.size()) << t;
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(t[i])) != 0
                                  : t[i] == shape[i])
          << t;
    }
  }
}

// Accepts a single combination, category 8 at level 1, and counts its calls through user_data.
std::uint8_t OnlyNet(void* calls, std::uint32_t categories, std::uint32_t level) {
  ++*static_cast<int*>(calls);
  return categories == 8 && level == 1;
}

TEST_F(LogsinkTest, FilterCallbackDecidesAlone) {
  Captured captured;
  int calls = 0;
  // These settings ask for category 32, yet the kApi record is dropped and the kNet one arrives,
  // which shows that they are ignored once a callback is set.
  Worker_LogsinkParameters sink = CallbackSink(&captured, 32, 4);
  sink.filter.callback = &OnlyNet;
  sink.filter.user_data = &calls;
  auto logger = CreateLoggerFromParameters(&sink, 1);
  ASSERT_TRUE(logger.ok());
  (*logger)->Log(Category::kNet, Level::kDebug, "net debug");
  (*logger)->Log(Category::kApi, Level::kError, "api error");
  EXPECT_EQ(captured.contents, std::vector<std::string>{"net debug"});
  // A lower bound, so the test does not depend on how often the logger consults the filter for one
  // record.
  EXPECT_GE(calls, 2);
}

TEST_F(LogsinkTest, SinksThatWriteNothing) {
  Captured captured;
  // 127 and level 1 would let the record through, so the silence must come from how the sink was
  // built.
  Worker_LogsinkParameters no_callback = CallbackSink(&captured, 127, 1);
  no_callback.callback_sink.callback = nullptr;
  // None of these values names a sink type. Stdout is captured because the fallback sink is a
  // stdout stream that only its filter holds back.
  for (std::uint8_t kind : {0, 7, 255}) {
    Worker_LogsinkParameters unknown = CallbackSink(&captured, 127, 1);
    unknown.kind = kind;
    const Worker_LogsinkParameters sinks[] = {no_callback, unknown};
    auto logger = CreateLoggerFromParameters(sinks, 2);
    ASSERT_TRUE(logger.ok());
    ::testing::internal::CaptureStdout();
    (*logger)->Log(Category::kApi, Level::kError, "dropped");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << int(kind);
  }
  EXPECT_TRUE(captured.contents.empty());
}

TEST_F(LogsinkTest, StandardOutputAndErrorBothReceiveEachRecord) {
  Worker_LogsinkParameters out{};
  out.kind = WORKER_LOGSINK_TYPE_STDOUT;
  // The order is categories, level, callback, user_data; the null callback selects the numeric
  // filter.
  out.filter = {127, 1, nullptr, nullptr};
  Worker_LogsinkParameters err = out;
  err.kind = WORKER_LOGSINK_TYPE_STDERR;
  const Worker_LogsinkParameters sinks[] = {out, err};
  auto logger = CreateLoggerFromParameters(sinks, 2);
  ASSERT_TRUE(logger.ok());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  (*logger)->Log(Category::kApi, Level::kWarn, "both streams");
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stdout_text.find("both streams"), std::string::npos);
  EXPECT_NE(stderr_text.find("both streams"), std::string::npos);
}

TEST_F(LogsinkTest, RotatingFileWithZeroSettingsUsesTheDefaults) {
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_ROTATING_FILE;
  sink.filter = {127, 1, nullptr, nullptr};
  auto logger = CreateLoggerFromParameters(&sink, 1);
  ASSERT_TRUE(logger.ok()) << logger.message();
  (*logger)->Log(Category::kApi, Level::kInfo, "into the file");
  // The name is the default prefix followed by index 0, relative to the test's directory.
  const std::string text = Read("protocol-log-0.log");
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // header comes first.
  EXPECT_EQ(text.rfind("API Version: 14.6.1\n", 0), 0u) << text;
  EXPECT_NE(text.find("into the file"), std::string::npos);
}

TEST_F(LogsinkTest, RotatingFileInAMissingDirectoryIsReported) {
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_ROTATING_FILE;
  sink.rotating_log_file.log_prefix = "no/such/dir/log-";
  // The failure has to appear here, before anything is logged, and still name the directory after
  // the outer contexts are added.
  auto logger = CreateLoggerFromParameters(&sink, 1);
  ASSERT_FALSE(logger.ok());
  EXPECT_NE(logger.message().find("no/such/dir"), std::string::npos) << logger.message();
}

TEST_F(LogsinkTest, NullArrayWithCountIsRefusedAndEmptyGivesNoSinks) {
  EXPECT_FALSE(CreateLoggerFromParameters(nullptr, 2).ok());
  auto logger = CreateLoggerFromParameters(nullptr, 0);
  ASSERT_TRUE(logger.ok());
  // With no sinks, nothing wants even an error record.
  EXPECT_FALSE((*logger)->IsEnabled(Category::kApi, Level::kError));
}

TEST_F(LogsinkTest, ProtocolLogSinkTakesInfoAndAboveOfEveryCategory) {
  // A null logger succeeds and adds nothing.
  EXPECT_TRUE(AddLegacyProtocolLoggingLogsink(nullptr, "x-", {"x-", 10, 1000}).ok());
  auto logger = CreateLoggerFromParameters(nullptr, 0);
  ASSERT_TRUE(logger.ok());
  // The file is named after the prefix argument, "proto-", and not after the "ignored" one inside
  // the parameters.
  ASSERT_TRUE(AddLegacyProtocolLoggingLogsink(*logger, "proto-", {"ignored", 10, 1 << 20}).ok());
  (*logger)->Log(Category::kProtocolTrace, Level::kInfo, "trace info");
  (*logger)->Log(Category::kNet, Level::kDebug, "net debug");
  (*logger)->Log(Category::kReceived, Level::kError, "received error");
  const std::string text = Read("proto-0.log");
  EXPECT_EQ(text.rfind("API Version: 14.6.1\n", 0), 0u);
  EXPECT_NE(text.find("trace info"), std::string::npos);
  EXPECT_NE(text.find("received error"), std::string::npos);
  EXPECT_EQ(text.find("net debug"), std::string::npos);
  // The directory check also applies when the logger is already running.
  EXPECT_FALSE(AddLegacyProtocolLoggingLogsink(*logger, "missing/dir/p-", {"", 10, 100}).ok());
}

}  // namespace
}  // namespace quendalith
