#pragma once

// A loopback socket nobody reads, for the connect tests: a TCP listener
// that never accepts (the kernel completes the handshake, nothing more
// comes, so an attempt waits for its time-out), one whose backlog is full
// (the kernel drops the SYNs, so a connect never completes) or a bound UDP
// socket that answers nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace quendalith {

struct SilentPeer {
  explicit SilentPeer(int type = SOCK_STREAM) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

// A listener whose accept queue is full: the kernel drops every further
// SYN, so a connect to it stays in progress until its caller gives up.
struct FullBacklogPeer {
  FullBacklogPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 0), 0);  // room for one connection nobody accepts
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    for (int i = 0; i < 2; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers.push_back(filler);
    }
    // The first filler's handshake completes and fills the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FullBacklogPeer() {
    for (int filler : fillers) ::close(filler);
    ::close(fd);
  }
  FullBacklogPeer(const FullBacklogPeer&) = delete;
  FullBacklogPeer& operator=(const FullBacklogPeer&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
  std::vector<int> fillers;
};

}  // namespace quendalith
