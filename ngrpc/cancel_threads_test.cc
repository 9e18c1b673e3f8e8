// A call (or a TLS connect) waiting on a server that never answers ends at
// once when another thread cancels it: the wait on the socket also watches
// the cancel signal, so nothing runs on to the call's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "foundations/address.h"
#include "foundations/tcp_socket.h"
#include "ngrpc/cancel_signal.h"
#include "ngrpc/protocol_channel.h"
#include "ngrpc/tcp.h"
#include "ngrpc/tls.h"

namespace quendalith::ngrpc {
namespace {

namespace netcore = shunt::netcore;
using std::chrono::milliseconds;

// Far beyond the bound below: a wait that ignores the cancel fails the
// bound instead of passing slowly.
constexpr std::uint64_t kTimeoutMs = 60000;
constexpr auto kPromptBound = std::chrono::seconds(5);

// The kernel completes the TCP handshake; nobody reads or answers.
struct SilentListener {
  netcore::TcpSocket socket = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  std::uint16_t port = 0;
  SilentListener() {
    EXPECT_TRUE(socket.Bind(netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, 0)));
    EXPECT_TRUE(socket.Listen(4));
    port = socket.local_address()->port();
  }
};

// Cancels `signal` after a while on a thread of its own.
struct LateCancel {
  explicit LateCancel(CancelSignal& signal)
      : thread([&signal] {
          std::this_thread::sleep_for(milliseconds(200));
          signal.Cancel();
        }) {}
  ~LateCancel() { thread.join(); }
  std::thread thread;
};

TEST(CancelSignal, EndsACallWaitingForAnAnswer) {
  SilentListener listener;
  auto channel = ProtocolChannel::Create(qsl::string("127.0.0.1"), listener.port,
                                         CreateTcpTransport(kTimeoutMs));
  ASSERT_TRUE(channel.ok());
  CancelSignal signal;
  ClientContext context;
  context.timeout = kTimeoutMs;
  context.cancel = &signal;
  auto call = (*channel)->MakeCall(qsl::string("/svc/M"), context);
  const std::uint8_t request[] = {1, 2, 3};
  ASSERT_TRUE(call.Send(request, sizeof request));
  const auto start = std::chrono::steady_clock::now();
  qsl::vector<std::uint8_t> reply;
  {
    LateCancel cancel(signal);
    EXPECT_FALSE(call.Receive(reply));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptBound);
  const Status status = call.Finish();
  EXPECT_EQ(status.code, StatusCode::CANCELLED);
  EXPECT_EQ(std::string(status.message.c_str()), "call cancelled");
}

TEST(CancelSignal, ACancelledCallMakesNoRequest) {
  SilentListener listener;
  auto channel = ProtocolChannel::Create(qsl::string("127.0.0.1"), listener.port,
                                         CreateTcpTransport(kTimeoutMs));
  ASSERT_TRUE(channel.ok());
  CancelSignal signal;
  signal.Cancel();
  ClientContext context;
  context.cancel = &signal;
  auto call = (*channel)->MakeCall(qsl::string("/svc/M"), context);
  const std::uint8_t request[] = {1};
  EXPECT_FALSE(call.Send(request, sizeof request));
  EXPECT_EQ(call.Finish().code, StatusCode::CANCELLED);
}

// The TLS handshake waits for the server's hello; the cancel ends it.
TEST(CancelSignal, EndsATlsHandshakeWithASilentServer) {
  SilentListener listener;
  CancelSignal signal;
  const auto start = std::chrono::steady_clock::now();
  auto channel = [&] {
    LateCancel cancel(signal);
    return ProtocolChannel::Create(qsl::string("127.0.0.1"), listener.port,
                                   CreateTlsTransport(TlsOptions{}, kTimeoutMs), &signal);
  }();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptBound);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().code, StatusCode::CANCELLED) << channel.message();
}

}  // namespace
}  // namespace quendalith::ngrpc
