// A worker whose far end keeps the TCP connection open but stops reading:
// the runtime's pings go on arriving, the worker's pongs fill its socket
// and then its send queue. Polls still return within their time-out and
// Destroy returns promptly.
//
// The far end is the test runtime behind a relay on loopback; the relay
// stops reading the worker's side on request and keeps that side open, or
// swallows what the worker sends without passing it on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quendalith/c_worker.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Forwards each TCP connection made to 127.0.0.1:port() to the runtime.
// After StopReading nothing more is read from the worker's sockets, whose
// receive buffers are kept small so that they fill soon; they stay open.
class StallingRelay {
 public:
  explicit StallingRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingRelay() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
    for (const Pair& pair : pairs_) {
      ::close(pair.worker);
      ::close(pair.runtime);
    }
  }

  std::uint16_t port() const { return port_; }
  void StopReading() { reading_.store(false); }
  // From now on what the worker sends is kept here and not passed on: the
  // runtime never answers it.
  void Swallow() { swallowing_.store(true); }
  std::string swallowed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return swallowed_;
  }
  // How the worker's side ended: "" while open, "closed" or "reset".
  std::string worker_end() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_end_;
  }
  // Closes every socket: the worker sees its connection end.
  void Cut() { cut_.store(true); }

 private:
  struct Pair {
    int worker = -1;
    int runtime = -1;
    bool runtime_open = true;
    bool worker_open = true;
  };

  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void Run() {
    char buffer[16384];
    while (!stop_.load() && !cut_.load()) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (const Pair& pair : pairs_) {
        fds.push_back({pair.runtime, static_cast<short>(pair.runtime_open ? POLLIN : 0), 0});
        fds.push_back(
            {pair.worker, static_cast<short>(reading_.load() && pair.worker_open ? POLLIN : 0), 0});
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents != 0) Accept();
      for (std::size_t i = 0; i < pairs_.size() && 1 + 2 * i < fds.size(); ++i) {
        Pair& pair = pairs_[i];
        if (fds[1 + 2 * i].revents != 0) {
          const ssize_t n = ::read(pair.runtime, buffer, sizeof buffer);
          // The worker's side stays open when the runtime's ends.
          if (n <= 0) pair.runtime_open = false;
          if (n > 0) WriteAll(pair.worker, buffer, static_cast<std::size_t>(n));
        }
        if (fds[2 + 2 * i].revents != 0 && reading_.load() && pair.worker_open) {
          const ssize_t n = ::read(pair.worker, buffer, sizeof buffer);
          if (n > 0 && swallowing_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            swallowed_.append(buffer, static_cast<std::size_t>(n));
          } else if (n > 0) {
            WriteAll(pair.runtime, buffer, static_cast<std::size_t>(n));
          } else if (swallowing_.load()) {
            pair.worker_open = false;
            std::lock_guard<std::mutex> lock(mutex_);
            worker_end_ = n == 0 ? "closed" : errno == ECONNRESET ? "reset" : "failed";
          }
        }
      }
    }
    for (const Pair& pair : pairs_) {
      ::shutdown(pair.worker, SHUT_RDWR);
      ::shutdown(pair.runtime, SHUT_RDWR);
    }
  }

  void Accept() {
    Pair pair;
    pair.worker = ::accept(listener_, nullptr, nullptr);
    if (pair.worker < 0) return;
    pair.runtime = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in target = Loopback(target_);
    if (::connect(pair.runtime, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      pair.runtime_open = false;
    }
    pairs_.push_back(pair);
  }

  // Both ends read while this writes; gives up when the relay stops.
  void WriteAll(int fd, const char* bytes, std::size_t size) {
    while (size != 0 && !stop_.load() && !cut_.load()) {
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, 10) <= 0) continue;
      const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  const std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Pair> pairs_;  // the relay's thread only
  std::atomic<bool> reading_{true};
  std::atomic<bool> swallowing_{false};
  mutable std::mutex mutex_;
  std::string swallowed_;   // under mutex_
  std::string worker_end_;  // under mutex_
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class StalledPeer : public WorkerEndToEnd {
 protected:
  void SetUp() override {
    std::string error;
    runtime_ = TestRuntime::Start({}, &error);
    ASSERT_NE(runtime_, nullptr) << error;
    relay_ = std::make_unique<StallingRelay>(runtime_->port());
  }
  void TearDown() override {
    relay_->Cut();
    WorkerEndToEnd::TearDown();
    relay_.reset();
    runtime_.reset();
  }

  std::unique_ptr<TestRuntime> runtime_;
  std::unique_ptr<StallingRelay> relay_;
};

// The runtime pings without pause while the worker polls with metrics
// reports due at every poll; its pongs fill the socket and the send queue.
TEST_F(StalledPeer, PollsReturnWithinTheirTimeOutAndDestroyReturns) {
  shunt::WorkerConfiguration configuration;
  configuration.worker_id = "stalled-worker";
  TestRuntime::Worker& worker = runtime_->AddWorker("tok", configuration);
  Worker_ConnectionParameters parameters = BaseParameters();
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.built_in_metrics_report_period_millis = 1;
  Connect(relay_->port(), "tok", {}, parameters);
  AssertConnected();
  relay_->StopReading();

  std::atomic<bool> pinging{true};
  std::thread far([&] {
    const Bytes ping = WireMessage().Message(1, WireMessage().Varint(1, 5)).bytes();
    // Blocks once the worker stops taking messages; ends when cut.
    for (int i = 0; pinging.load() && i < 1000000; ++i) worker.Send(ping, i % 64 == 63);
  });

  // Polls on a thread of their own: a poll that blocks for good is
  // reported, and the relay is cut to let it go.
  constexpr std::uint32_t kPollTimeoutMs = 50;
  std::atomic<std::int64_t> longest_ms{0};
  std::atomic<int> polls{0};
  auto polling = std::async(std::launch::async, [&] {
    const auto end = steady_clock::now() + milliseconds(4000);
    while (steady_clock::now() < end) {
      const auto start = steady_clock::now();
      Worker_OpList* list = Worker_Connection_GetOpList(connection_, kPollTimeoutMs);
      Worker_OpList_Destroy(list);
      const auto took =
          std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
      longest_ms.store(std::max<std::int64_t>(longest_ms.load(), took));
      polls.fetch_add(1);
    }
  });
  const bool returned = polling.wait_for(milliseconds(20000)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a poll blocked behind the peer after " << polls.load() << " polls";
  if (!returned) relay_->Cut();
  polling.wait();
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
  // A poll of 50 ms may run late on a loaded machine, never by seconds.
  EXPECT_LT(longest_ms.load(), 3000);
  std::printf("polls: %d, longest: %lld ms\n", polls.load(),
              static_cast<long long>(longest_ms.load()));

  const auto start = steady_clock::now();
  DestroyConnection();
  const auto destroy_ms =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  std::printf("destroy: %lld ms\n", static_cast<long long>(destroy_ms));
  // The peer takes nothing more, so the shutdown cannot flush: Destroy
  // closes without waiting out the graceful-shutdown budget (5 s).
  EXPECT_LT(destroy_ms, 2000);
  pinging.store(false);
  relay_->Cut();
  far.join();
}

// Regression: a far end that takes every byte but never answers the
// shutdown held Destroy for the whole graceful-shutdown budget (5 s). It
// returns about half a second after the far end has taken the last byte;
// everything, the shutdown message last, arrives before a plain close.
TEST_F(StalledPeer, DestroyDoesNotWaitForAFarEndThatTakesEverythingButNeverAnswers) {
  shunt::WorkerConfiguration configuration;
  configuration.worker_id = "unanswered-worker";
  runtime_->AddWorker("tok", configuration);
  Worker_ConnectionParameters parameters = BaseParameters();
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  Connect(relay_->port(), "tok", {}, parameters);
  AssertConnected();
  relay_->Swallow();
  // Something on its way when Destroy starts.
  const std::string text(4000, 'x');
  const Worker_LogMessage log{3, "swallowed", text.c_str(), nullptr};
  for (int i = 0; i < 200; ++i) Worker_Connection_SendLogMessage(connection_, &log);

  const auto start = steady_clock::now();
  DestroyConnection();
  const auto destroy_ms =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  std::printf("destroy: %lld ms\n", static_cast<long long>(destroy_ms));
  EXPECT_LT(destroy_ms, 3000);
  for (int i = 0; i < 500 && relay_->worker_end().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(relay_->worker_end(), "closed");
  const std::string swallowed = relay_->swallowed();
  const std::size_t shutdown = swallowed.rfind("LOCAL_SHUTDOWN");
  ASSERT_NE(shutdown, std::string::npos) << swallowed.size() << " bytes, no shutdown message";
  // Nothing after the shutdown message but the rest of its text.
  EXPECT_LT(swallowed.size() - shutdown, 200u);
}

}  // namespace
}  // namespace quendalith::testing
