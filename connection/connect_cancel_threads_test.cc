// A connect attempt against peers that never answer or refuse at once, over
// every connection type: destroying its future ends it long before its
// time-out, with status 6, and the same event gets the same status on
// every stack.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/connect_attempt.h"
#include "connection/connection_parameters.h"
#include "connection/testing/silent_name_server.h"
#include "connection/testing/silent_peer.h"
#include "quendalith/c_worker.h"
#include "quendalith/c_worker_connect.h"

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the API under test
using Clock = std::chrono::steady_clock;

// A listener that closes every connection as soon as it has accepted it.
struct ClosingPeer {
  ClosingPeer() : listener(SOCK_STREAM) {
    thread = std::thread([this] {
      while (!stop.load()) {
        const int accepted = ::accept(listener.fd, nullptr, nullptr);
        if (accepted >= 0) ::close(accepted);
      }
    });
  }
  ~ClosingPeer() {
    stop.store(true);
    ::shutdown(listener.fd, SHUT_RDWR);  // wakes the accept
    thread.join();
  }
  SilentPeer listener;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// A listener that accepts every connection's socket handshake and then
// sends bytes no stack can read, and keeps the connection open, silent.
struct GarblingPeer {
  GarblingPeer() : listener(SOCK_STREAM) {
    thread = std::thread([this] {
      std::vector<int> kept;
      while (!stop.load()) {
        const int accepted = ::accept(listener.fd, nullptr, nullptr);
        if (accepted < 0) continue;
        // The modular stack's socket handshake (an 11-byte request, a
        // 1-byte acceptance), then a frame of garbage.
        std::uint8_t request[11];
        (void)::recv(accepted, request, sizeof(request), MSG_WAITALL);
        const std::uint8_t reply[] = {0x01, 0x00, 0x04, 0xA5, 0xA5, 0xA5, 0xA5};
        (void)::send(accepted, reply, sizeof(reply), MSG_NOSIGNAL);
        kept.push_back(accepted);
      }
      for (const int fd : kept) ::close(fd);
    });
  }
  ~GarblingPeer() {
    stop.store(true);
    ::shutdown(listener.fd, SHUT_RDWR);
    thread.join();
  }
  SilentPeer listener;
  std::atomic<bool> stop{false};
  std::thread thread;
};

bool UsesUdp(std::uint8_t type) {
  return type == WORKER_NETWORK_CONNECTION_TYPE_KCP ||
         type == WORKER_NETWORK_CONNECTION_TYPE_RAKNET ||
         type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
}

constexpr std::uint8_t kAllTypes[] = {
    WORKER_NETWORK_CONNECTION_TYPE_TCP, WORKER_NETWORK_CONNECTION_TYPE_RAKNET,
    WORKER_NETWORK_CONNECTION_TYPE_KCP, WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP,
    WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP};

Worker_ConnectionParameters Parameters(std::uint8_t type, std::uint32_t timeout_ms) {
  Worker_ConnectionParameters parameters = DefaultConnectionParameters();
  parameters.built_in_metrics_report_period_millis = 0;
  parameters.network.connection_type = type;
  parameters.network.connection_timeout_millis = timeout_ms;
  parameters.network.raknet.heartbeat_timeout_millis = timeout_ms;
  // No certificate to trust: every type goes insecure.
  parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  return parameters;
}

Worker_ConnectionFuture* Connect(std::uint8_t type, std::uint16_t port, std::uint32_t timeout_ms) {
  const Worker_ConnectionParameters parameters = Parameters(type, timeout_ms);
  return Worker_Test_ConnectDirectAsync("127.0.0.1", port, "token", nullptr, 0, &parameters);
}

// Cancels `future` half a second into its attempt as Destroy does, and
// expects it to hand over, within 5 s, a connection whose status is 6.
// Destroys both.
void CancelHalfASecondIn(Worker_ConnectionFuture* future) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Clock::time_point start = Clock::now();
  future->attempt_cancelled.store(true);
  Worker_Connection* connection = GetConnection(*future, nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(connection, nullptr);
  if (connection != nullptr) {
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection),
              WORKER_CONNECTION_STATUS_CODE_CANCELLED)
        << Worker_Connection_GetConnectionStatusDetailString(connection);
  }
  Worker_ConnectionFuture_Destroy(future);
  if (connection != nullptr) Worker_Connection_Destroy(connection);
}

// Destroy 0.5 s into an attempt with a 60 s time-out used to wait out the
// time-out on the legacy types (about 60 s on "Tcp" and "Kcp", 4 s on
// "RakNet"); the header promises about 100 ms.
TEST(ConnectCancel, DestroyEndsAnAttemptOnEveryConnectionType) {
  for (const std::uint8_t type : kAllTypes) {
    SCOPED_TRACE("connection type " + std::to_string(type));
    const SilentPeer peer(UsesUdp(type) ? SOCK_DGRAM : SOCK_STREAM);
    Worker_ConnectionFuture* future = Connect(type, peer.port, 60000);
    ASSERT_NE(future, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point start = Clock::now();
    Worker_ConnectionFuture_Destroy(future);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

// What Destroy does, seen from inside: the cancelled attempt hands over a
// connection whose status is 6.
TEST(ConnectCancel, CancelledAttemptEndsWithStatusCancelled) {
  for (const std::uint8_t type : kAllTypes) {
    SCOPED_TRACE("connection type " + std::to_string(type));
    const SilentPeer peer(UsesUdp(type) ? SOCK_DGRAM : SOCK_STREAM);
    Worker_ConnectionFuture* future = Connect(type, peer.port, 60000);
    ASSERT_NE(future, nullptr);
    CancelHalfASecondIn(future);
  }
}

// The look-up of the runtime's host name against a name server that never
// answers used to hold a cancelled attempt for the look-up's whole time-out
// on every type: it is abandoned now (status 6 at once), and ends on its
// own thread at the resolver's time-out.
TEST(ConnectCancel, CancelAbandonsTheLookUpOfTheHostOnEveryConnectionType) {
  RunAgainstSilentNameServer([] {
    for (const std::uint8_t type : kAllTypes) {
      SCOPED_TRACE("connection type " + std::to_string(type));
      const Worker_ConnectionParameters parameters = Parameters(type, 60000);
      Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
          SilentResolver::kHost, 7777, "token", nullptr, 0, &parameters);
      ASSERT_NE(future, nullptr);
      CancelHalfASecondIn(future);
    }
  });
}

// A refused connect and a peer that closes at once are network errors
// (4) on every stack; the legacy "Tcp" type used to call both a rejection
// by the runtime (7).
TEST(ConnectStatus, TheSameEventGetsTheSameStatusOnEveryTcpStack) {
  enum class Event { kRefused, kClosedAtOnce };
  const struct {
    Event event;
    const char* name;
  } events[] = {{Event::kRefused, "refused"}, {Event::kClosedAtOnce, "closed at once"}};
  for (const auto& event : events) {
    for (const std::uint8_t type :
         {WORKER_NETWORK_CONNECTION_TYPE_TCP, WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP}) {
      SCOPED_TRACE(std::string(event.name) + ", connection type " + std::to_string(type));
      std::optional<ClosingPeer> closing;
      std::uint16_t port = 0;
      if (event.event == Event::kRefused) {
        const SilentPeer gone(SOCK_STREAM);
        port = gone.port;
      } else {
        closing.emplace();
        port = closing->listener.port;
      }
      Worker_ConnectionFuture* future = Connect(type, port, 10000);
      ASSERT_NE(future, nullptr);
      Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
      ASSERT_NE(connection, nullptr);
      EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection),
                WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR)
          << Worker_Connection_GetConnectionStatusDetailString(connection);
      Worker_ConnectionFuture_Destroy(future);
      Worker_Connection_Destroy(connection);
    }
  }
}

// A stream that turns to garbage while the attempt negotiates fails by the
// attempt's deadline; a graceful-shutdown wait of 5 s used to follow it.
TEST(ConnectDeadline, CorruptedStreamFailsByTheDeadline) {
  for (const std::uint8_t type :
       {WORKER_NETWORK_CONNECTION_TYPE_TCP, WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP}) {
    SCOPED_TRACE("connection type " + std::to_string(type));
    const GarblingPeer peer;
    const Clock::time_point start = Clock::now();
    Worker_ConnectionFuture* future = Connect(type, peer.listener.port, 1000);
    ASSERT_NE(future, nullptr);
    Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
    const auto elapsed = Clock::now() - start;
    ASSERT_NE(connection, nullptr);
    EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection),
              WORKER_CONNECTION_STATUS_CODE_SUCCESS);
    // The time-out plus room for a busy machine, well short of 5 s more.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000 + 3000));
    Worker_ConnectionFuture_Destroy(future);
    Worker_Connection_Destroy(connection);
  }
}

}  // namespace
}  // namespace quendalith
