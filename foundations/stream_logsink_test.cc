/*
 * Feeds the sinks records that differ only in their message, so the expected output can be spelled
 * out in full. The stream cases compare the whole text of a string stream, the callback case
 * collects messages in a vector, and the last case checks that the allocator's outstanding bytes
 * return to zero.
 */
#include "foundations/stream_logsink.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/testing/counting_allocator.h"
#include "foundations/qsl_memory.h"

namespace quendalith::logging {
namespace {

LogData Record(const char* message) {
  return LogData{qsl::string("T"), Category::kApi, Level::kWarn, qsl::string(message)};
}

TEST(StreamLogsink, WritesOneFlushedLinePerRecord) {
  std::ostringstream out;
  StreamLogsink sink(out, {});  // empty: the plain formatter
  sink.Write(Record("one"));
  sink.Write(Record("two"));
  EXPECT_EQ(out.str(), "[T] [Warn ] (API) one\n[T] [Warn ] (API) two\n");
}

TEST(StreamLogsink, UsesTheGivenFormatter) {
  std::ostringstream out;
  StreamLogsink sink(out, [](const LogData& r, std::ostream& s) -> std::size_t {
    s << r.message;
    // The sink drops this count and adds the newline itself, which is why the expected text ends
    // in one.
    return r.message.size();
  });
  sink.Write(Record("bare"));
  EXPECT_EQ(out.str(), "bare\n");
}

TEST(CallbackLogsink, HandsEveryRecordOver) {
  std::vector<std::string> seen;
  CallbackLogsink sink([&seen](const LogData& r) { seen.emplace_back(r.message); });
  sink.Write(Record("a"));
  sink.Write(Record("b"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Deleting a sink through the base returns its exact size to the allocator.
TEST(Logsink, OwnedSinksReturnTheirMemoryThroughTheBase) {
  // Declared before the sink, so it outlives both the allocation and the release.
  testing_support::CountingAllocator counter;
  std::ostringstream out;
  {
    qsl::unique_ptr<Logsink> sink = qsl::make_unique<StreamLogsink>(out, LogFormatter{});
    sink->Write(Record("x"));
  }
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

}  // namespace
}  // namespace quendalith::logging
