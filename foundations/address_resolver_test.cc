// Name look-ups against a resolver configuration of the test's own: a
// private mount namespace whose hosts file lists the test names and whose
// name server is a loopback port that never answers, so no query can leave
// the machine. Skipped where such a namespace cannot be made. Its own
// program: the namespace must be made while the process has one thread.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "foundations/address.h"
#include "foundations/cancellable_resolve.h"
#include "foundations/resolve_address.h"
#include "foundations/testing/socket.h"

namespace quendalith::shunt::netcore {
namespace {

using Family = Address::Family;

std::string WriteTempFile(const char* text) {
  char path[] = "/tmp/qw_resolver_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path) << text;
  return path;
}

bool BindOver(const std::string& source, const char* target) {
  return !source.empty() && ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

class AddressResolver : public ::testing::Test {
 protected:
  // Runs before any test starts a thread.
  static void SetUpTestSuite() { skip_reason_ = MakePrivateResolver(); }

  static void TearDownTestSuite() {
    for (const std::string& path : files_) ::unlink(path.c_str());
    server_.reset();
  }

  void SetUp() override {
    threads_at_start_ = ThreadCount();
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // A look-up's one-shot thread frees its copies after the caller has its
  // answer; later tests in this program that count the library's
  // allocations must not see those frees.
  void TearDown() override {
    for (int i = 0; i < 10000 && ThreadCount() > threads_at_start_; ++i) ::usleep(1000);
  }

  static std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
      while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
      ::closedir(dir);
    }
    return count;
  }

  std::size_t threads_at_start_ = 0;

 private:
  static std::string MakePrivateResolver() {
    // A name-service cache daemon would take the queries elsewhere.
    if (::access("/var/run/nscd/socket", F_OK) == 0 || ::access("/run/nscd/socket", F_OK) == 0) {
      return "nscd present";
    }
    if (::unshare(CLONE_NEWNS) != 0) return "no private mount namespace";
    // Keep every mount below private to this process.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "cannot make mounts private";
    }
    files_[0] = WriteTempFile("hosts: files dns\n");
    files_[1] = WriteTempFile("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    // The system lists 127.0.0.1 twice for this name.
    files_[2] = WriteTempFile(
        "127.0.0.1 twice.quendalith.test\n"
        "127.0.0.1 twice.quendalith.test\n"
        "::1 twice.quendalith.test\n");
    if (!BindOver(files_[0], "/etc/nsswitch.conf") || !BindOver(files_[1], "/etc/resolv.conf") ||
        !BindOver(files_[2], "/etc/hosts")) {
      return "cannot replace the resolver configuration";
    }
    // The silent name server: takes queries, never answers.
    auto server = UdpSocket::Create(Family::IPV4);
    if (server.has_error()) return "no UDP socket";
    if (server.value().Bind(testing_support::Loopback(Family::IPV4, 53)).has_error()) {
      return "loopback port 53 unavailable";
    }
    server_.emplace(std::move(server).value());
    return {};
  }

  static inline std::string skip_reason_;
  static inline std::string files_[3];
  static inline std::optional<UdpSocket> server_;
};

TEST_F(AddressResolver, AddressListedTwiceComesOnce) {
  auto resolved = Address::Resolve(Family::UNSPECIFIED, "twice.quendalith.test", 9, 10000);
  ASSERT_TRUE(resolved.ok()) << resolved.message();
  qsl::vector<qsl::string> texts;
  for (const Address& address : resolved.value()) texts.push_back(address.string());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (qsl::vector<qsl::string>{"127.0.0.1:9", "[::1]:9"}));

  auto v4 = Address::Resolve(Family::IPV4, "twice.quendalith.test", 9, 10000);
  ASSERT_TRUE(v4.ok()) << v4.message();
  ASSERT_EQ(v4.value().size(), 1u);
  EXPECT_EQ(v4.value().front().string(), "127.0.0.1:9");
}

TEST_F(AddressResolver, LookUpFailuresKeepTheResolversText) {
  struct Case {
    Family family;
    const char* host;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      // Not a name any server could hold: refused without a query.
      {Family::UNSPECIFIED, "bad..name.quendalith.test", ErrorCode::ADDRESS_UNAVAILABLE,
       "Name or service not known"},
      // Numeric for IPv6 only: looked up as a name in the IPv4 family.
      {Family::IPV4, "::1", ErrorCode::ADDRESS_UNAVAILABLE,
       "Address family for hostname not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto resolved = Address::Resolve(c.family, c.host, 1, 10000);
    ASSERT_TRUE(resolved.has_error());
    EXPECT_EQ(resolved.error().code, c.code);
    EXPECT_EQ(resolved.message(), c.message);
  }
}

// The resolver's text alone did not say which name failed; a connection's
// status showed "Connection failed: Name or service not known".
TEST_F(AddressResolver, TheStacksLookUpNamesTheHostThatFailed) {
  auto resolved = shunt::ResolveAddress("bad..name.quendalith.test", 7777, 10000);
  ASSERT_TRUE(resolved.has_error());
  EXPECT_EQ(resolved.error().code, shunt::ErrorCode::RESOLUTION);
  EXPECT_EQ(resolved.message(),
            "failed to resolve address bad..name.quendalith.test:7777: Name or service not known");
}

TEST_F(AddressResolver, SlowLookUpTimesOutAndGoesOnAlone) {
  auto timed_out = Address::Resolve(Family::IPV4, "quendalith.invalid", 1, 50);
  ASSERT_TRUE(timed_out.has_error());
  EXPECT_EQ(timed_out.error().code, ErrorCode::TIMED_OUT);
  EXPECT_EQ(timed_out.message(), "resolve timed out");

  // Waiting long enough sees the resolver give up by itself: unreachable.
  auto unanswered = Address::Resolve(Family::IPV4, "quendalith.invalid", 1, 20000);
  ASSERT_TRUE(unanswered.has_error());
  EXPECT_EQ(unanswered.error().code, ErrorCode::UNREACHABLE) << unanswered.message();
  EXPECT_EQ(unanswered.message(), "Temporary failure in name resolution");
}

// A caller that gives up (a destroyed connect attempt) stops waiting at
// once, for the look-up in Address's own form and in the stack's; the
// look-up itself ends on its thread at the resolver's time-out (TearDown
// waits for it).
TEST_F(AddressResolver, CancelledLookUpReturnsAtOnce) {
  for (const bool stack : {false, true}) {
    SCOPED_TRACE(stack ? "ResolveAddress" : "ResolveCancellable");
    std::atomic<bool> cancel{false};
    const qsl::function<bool()> cancelled([&cancel] { return cancel.load(); });
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel.store(true);
    });
    std::string message;
    if (stack) {
      auto resolved = shunt::ResolveAddress("quendalith.invalid", 1, 20000, cancelled);
      ASSERT_TRUE(resolved.has_error());
      EXPECT_EQ(resolved.error().code, shunt::ErrorCode::RESOLUTION);
      message = resolved.message().c_str();
    } else {
      auto resolved = ResolveCancellable(Family::IPV4, "quendalith.invalid", 1, 20000, cancelled);
      ASSERT_TRUE(resolved.has_error());
      EXPECT_EQ(resolved.error().code, ErrorCode::SHUT_DOWN);
      message = resolved.message().c_str();
    }
    canceller.join();
    // Not the resolver's own failure a second in: the cancel ended the wait.
    EXPECT_NE(message.find("resolve cancelled"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quendalith::shunt::netcore
