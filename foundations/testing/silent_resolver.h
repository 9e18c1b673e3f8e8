#pragma once

// A name server that never answers, for tests of look-ups a caller gives
// up on.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
// The mount header defines BLOCK_SIZE, a name other headers use.
#undef BLOCK_SIZE
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace quendalith {

// A name server on 127.0.0.1:53 that never answers, seen only by one
// thread and the threads it starts: RunWithSilentResolver runs its body on
// a thread of its own in private network and mount namespaces (loopback
// only, so no query can leave the machine) whose /etc/resolv.conf names the
// server, with a resolver time-out of kTimeoutSeconds and one attempt: a
// look-up outlasts the 5 s a prompt return is given, and still ends.
class SilentResolver {
 public:
  // Queries that reached the server so far.
  int Queries() {
    char buffer[512];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++queries_;
    return queries_;
  }
  // A name only the name server could resolve (absolute: no search list).
  static constexpr const char* kHost = "login.lookup.test.";
  static constexpr int kTimeoutSeconds = 6;

  // False (the body not run) when the namespaces cannot be made: not root.
  static bool RunWithSilentResolver(const std::function<void(SilentResolver&)>& body) {
    bool ran = false;
    std::thread thread([&] {
      SilentResolver resolver;
      if (!resolver.Enter()) return;
      ran = true;
      body(resolver);
    });
    thread.join();
    return ran;
  }

  ~SilentResolver() {
    if (fd_ >= 0) ::close(fd_);
    if (!config_.empty()) std::remove(config_.c_str());
    if (!switch_.empty()) std::remove(switch_.c_str());
  }

 private:
  SilentResolver() = default;

  bool Enter() {
    // A name-service cache daemon would take the queries elsewhere.
    if (::access("/var/run/nscd/socket", F_OK) == 0 || ::access("/run/nscd/socket", F_OK) == 0) {
      return false;
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    // Private first: the bind mount below must not reach the host's view.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    const bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    ::close(control);
    if (!up) return false;
    char name[] = "/tmp/qw_resolv_XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0) return false;
    config_ = name;
    const std::string text = "nameserver 127.0.0.1\noptions timeout:" +
                             std::to_string(kTimeoutSeconds) + " attempts:1\n";
    const bool written = ::write(file, text.data(), text.size()) ==
                         static_cast<ssize_t>(text.size());
    ::close(file);
    if (!written) return false;
    if (::mount(config_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
    // Names go to the name server, whatever the host's own order says.
    char hosts_name[] = "/tmp/qw_nsswitch_XXXXXX";
    const int hosts_file = ::mkstemp(hosts_name);
    if (hosts_file < 0) return false;
    switch_ = hosts_name;
    const std::string order = "hosts: files dns\n";
    const bool ordered = ::write(hosts_file, order.data(), order.size()) ==
                         static_cast<ssize_t>(order.size());
    ::close(hosts_file);
    if (!ordered ||
        ::mount(switch_.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }

  int fd_ = -1;
  int queries_ = 0;
  std::string config_;
  std::string switch_;
};

}  // namespace quendalith
