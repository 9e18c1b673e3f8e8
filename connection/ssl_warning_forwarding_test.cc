// The OpenSSL set-up's warning reaches the connection's log sinks. Its own
// program: OpenSSL's set-up runs once per process, and here it must find
// OpenSSL already allocating so that it warns.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <mutex>
#include <string>
#include <vector>

#include "connection/testing/connection.h"
#include "foundations/openssl_setup.h"

namespace quendalith::connection_testing {
namespace {

struct Seen {
  std::mutex mutex;
  std::vector<std::string> lines;
  static void Keep(void* user_data, const Worker_LogRecord* record) {
    auto* self = static_cast<Seen*>(user_data);
    std::lock_guard lock(self->mutex);
    self->lines.emplace_back(record->content);
  }
};

TEST(SslWarningForwarding, SetUpWarningGoesToTheConnectionsLog) {
  // OpenSSL allocates before the library's set-up: it cannot route memory
  // any more and warns; nobody listens yet, so the warning waits.
  OPENSSL_free(OPENSSL_malloc(16));
  EnsureSslIsInitialized();
  ASSERT_FALSE(SslMemoryIsRouted());
  Seen seen;
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
  sink.filter.categories = 0xff;
  sink.filter.level = WORKER_LOG_LEVEL_DEBUG;
  sink.callback_sink.callback = &Seen::Keep;
  sink.callback_sink.user_data = &seen;
  {
    ConnectionOverStack s([&](Worker_ConnectionParameters& p, InMemoryStackState&) {
      p.logsink_count = 1;
      p.logsinks = &sink;
      p.enable_logging_at_startup = 1;
    });
  }
  std::lock_guard lock(seen.mutex);
  bool found = false;
  for (const std::string& line : seen.lines) {
    found = found || line.find(kSslMemoryRoutingWarning) != std::string::npos;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quendalith::connection_testing
