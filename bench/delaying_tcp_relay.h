// A TCP relay on loopback that holds every byte for a fixed time in each
// direction, so that a client talking to the relay's port sees the server
// across a path of that one-way delay (25 ms each way: a 50 ms round trip).
// The delay is the relay's own queue, not the kernel's: bandwidth stays
// loopback's, and TCP's windows on either leg play no part.
//
// Benchmark support only; never linked into the library.
#ifndef QUENDALITH_BENCH_DELAYING_TCP_RELAY_H_
#define QUENDALITH_BENCH_DELAYING_TCP_RELAY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quendalith::bench {

class DelayingTcpRelay {
 public:
  // Forwards connections made to port() to 127.0.0.1:`target`.
  DelayingTcpRelay(std::uint16_t target, std::chrono::milliseconds one_way)
      : target_(target), delay_(one_way) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~DelayingTcpRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& link : links_) link->Stop();
  }
  DelayingTcpRelay(const DelayingTcpRelay&) = delete;
  DelayingTcpRelay& operator=(const DelayingTcpRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;

  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  // One direction: a reader that stamps what arrives and a writer that
  // passes it on once its time has come. The queue is unbounded: a bench
  // moves a bounded reply.
  class Pipe {
   public:
    Pipe(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {
      reader_ = std::thread([this] { Read(); });
      writer_ = std::thread([this] { Write(); });
    }
    void Join() {
      reader_.join();
      writer_.join();
    }

   private:
    void Read() {
      std::vector<char> buffer(256 * 1024);
      while (true) {
        const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          closed_ = true;
          ready_.notify_all();
          return;
        }
        queue_.push_back({Clock::now() + delay_, std::string(buffer.data(), n)});
        ready_.notify_all();
      }
    }
    void Write() {
      std::unique_lock lock(mutex_);
      while (true) {
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) break;
        const Clock::time_point due = queue_.front().due;
        if (Clock::now() < due) {
          ready_.wait_until(lock, due);
          continue;
        }
        std::string bytes = std::move(queue_.front().bytes);
        queue_.pop_front();
        lock.unlock();
        for (std::size_t sent = 0; sent < bytes.size();) {
          const ssize_t n = ::send(to_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        lock.lock();
      }
      // The source closed and everything before the close went out.
      ::shutdown(to_, SHUT_WR);
    }

    struct Chunk {
      Clock::time_point due;
      std::string bytes;
    };
    int from_, to_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> queue_;
    bool closed_ = false;
    std::thread reader_, writer_;
  };

  struct Link {
    int client = -1, server = -1;
    std::unique_ptr<Pipe> up, down;
    void Stop() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      up->Join();
      down->Join();
      ::close(client);
      ::close(server);
    }
  };

  void Accept() {
    while (!stop_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = Loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      link->up = std::make_unique<Pipe>(client, server, delay_);
      link->down = std::make_unique<Pipe>(server, client, delay_);
      links_.push_back(std::move(link));
    }
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::unique_ptr<Link>> links_;  // the acceptor's until it ends
};

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_DELAYING_TCP_RELAY_H_
