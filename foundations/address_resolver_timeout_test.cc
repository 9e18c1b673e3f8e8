// Name look-ups that outlast their time-out. Runs in a private mount
// namespace whose resolver configuration names a loopback server that
// never answers, so no query can leave the machine; skipped where such a
// namespace cannot be made. Its own program: the namespace must be made
// while the process has one thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "foundations/address.h"
#include "foundations/socket_test_support.h"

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

TEST(AddressResolverTimeout, SlowLookUpTimesOutAndGoesOnAlone) {
  // A name-service cache daemon would take the query elsewhere.
  if (::access("/var/run/nscd/socket", F_OK) == 0 || ::access("/run/nscd/socket", F_OK) == 0) {
    GTEST_SKIP() << "nscd present";
  }
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace";
  // Keep every mount below private to this process.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make mounts private";
  }
  const std::string nsswitch = WriteTempFile("hosts: files dns\n");
  const std::string resolv =
      WriteTempFile("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  if (!BindOver(nsswitch, "/etc/nsswitch.conf") || !BindOver(resolv, "/etc/resolv.conf")) {
    GTEST_SKIP() << "cannot replace the resolver configuration";
  }
  // The silent name server: takes queries, never answers.
  auto server = UdpSocket::Create(Family::IPV4);
  ASSERT_TRUE(server.ok());
  if (server.value().Bind(testing_support::Loopback(Family::IPV4, 53)).has_error()) {
    GTEST_SKIP() << "loopback port 53 unavailable";
  }

  auto timed_out = Address::Resolve(Family::IPV4, "quendalith.invalid", 1, 50);
  ASSERT_TRUE(timed_out.has_error());
  EXPECT_EQ(timed_out.error().code, ErrorCode::TIMED_OUT);
  EXPECT_EQ(timed_out.message(), "resolve timed out");

  // Waiting long enough sees the resolver give up by itself: unreachable.
  auto unanswered = Address::Resolve(Family::IPV4, "quendalith.invalid", 1, 20000);
  ASSERT_TRUE(unanswered.has_error());
  EXPECT_EQ(unanswered.error().code, ErrorCode::UNREACHABLE) << unanswered.message();
  EXPECT_EQ(unanswered.message(), "Temporary failure in name resolution");

  ::unlink(nsswitch.c_str());
  ::unlink(resolv.c_str());
}

}  // namespace
}  // namespace quendalith::shunt::netcore
