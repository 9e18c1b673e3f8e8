// UDP sockets on loopback: bind, the send test, the receive thread and its
// stop, repeated (this suite also runs under ThreadSanitizer).
#include "external/raknet/Source/rak_net_socket2.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace RakNet {
namespace {

// Hands out records and keeps what arrives; waits are bounded.
class Collector : public RNS2EventHandler {
 public:
  // Frees the records no test took with Next. Each test declares its handlers before its sockets,
  // and locals go in reverse order, so the receive thread that calls in here has ended before the
  // records are deleted.
  ~Collector() override {
    for (RNS2RecvStruct* r : received_) delete r;
  }
  // Called on the receive thread. The record is now owned by this object, and the lock makes its
  // contents visible to the test thread that takes it in Next.
  void OnRNS2Recv(RNS2RecvStruct* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(record);
    arrived_.notify_all();
  }
  void DeallocRNS2RecvStruct(RNS2RecvStruct* record, const char*, unsigned int) override {
    delete record;
  }
  RNS2RecvStruct* AllocRNS2RecvStruct(const char*, unsigned int) override {
    return new RNS2RecvStruct;
  }
  // The next datagram, or null after 10 s.
  std::unique_ptr<RNS2RecvStruct> Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before sleeping, so a datagram that came in before this call is
    // returned at once, and a spurious wake-up goes back to waiting.
    arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return !received_.empty(); });
    if (received_.empty()) return nullptr;
    // Ownership passes to the caller; the pop below keeps the destructor from deleting the record
    // a second time.
    std::unique_ptr<RNS2RecvStruct> record(received_.front());
    received_.pop_front();
    return record;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<RNS2RecvStruct*> received_;
};

// Makes a socket and binds it, by default to loopback with port 0, for which the system picks a
// free port, so tests do not collide on a fixed one. The socket is returned even when the bind
// failed; the outcome is only in `result`. No receive thread is started.
std::unique_ptr<RNS2_Linux> Bound(Collector* handler, const char* host = "127.0.0.1",
                                  std::uint16_t port = 0, RNS2BindResult* result = nullptr) {
  auto socket = std::unique_ptr<RNS2_Linux>(
      static_cast<RNS2_Linux*>(RakNetSocket2Allocator::AllocRNS2()));
  RNS2_BerkleyBindParameters parameters;
  parameters.port = port;
  parameters.hostAddress = host;
  parameters.eventHandler = handler;
  const RNS2BindResult r = socket->Bind(&parameters, __FILE__, __LINE__);
  if (result != nullptr) *result = r;
  return socket;
}

// Takes a socket through its whole life forty times, each round with a fresh handler, so that a
// race between start, receive and stop has many chances to show.
TEST(RNS2_Linux, BindReceiveStopRepeatedly) {
  for (int round = 0; round < 40; ++round) {
    Collector handler;
    auto socket = Bound(&handler);
    const SystemAddress bound = socket->GetBoundAddress();
    char text[32];
    bound.ToString(false, text);
    ASSERT_STREQ(text, "127.0.0.1");
    // Port 0 was asked for, so a non-zero port shows that the address was read back after the
    // bind.
    ASSERT_NE(bound.GetPort(), 0);
    EXPECT_EQ(socket->GetSocketType(), RNS2T_LINUX);
    ASSERT_EQ(socket->CreateRecvPollingThread(0), 0);
    // The send test of the bind waits in the socket: four zero bytes from
    // the socket's own address.
    auto test = handler.Next();
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->bytesRead, 4);
    EXPECT_EQ(std::memcmp(test->data, "\0\0\0\0", 4), 0);
    EXPECT_EQ(test->systemAddress, bound);
    EXPECT_EQ(test->socket, socket.get());
    socket->BlockOnStopRecvPollingThread();  // the thread is blocked in recvfrom
    EXPECT_EQ(socket->RunningThreadCount(), 0u);
    socket->BlockOnStopRecvPollingThread();  // already stopped: returns at once
  }
}

// The first socket must stay alive through the second bind, as its open descriptor is what keeps
// the port busy.
TEST(RNS2_Linux, BusyPortFailsToBind) {
  Collector handler;
  auto first = Bound(&handler);
  RNS2BindResult result;
  auto taken = Bound(&handler, "127.0.0.1", first->GetBoundAddress().GetPort(), &result);
  EXPECT_EQ(result, BR_FAILED_TO_BIND_SOCKET);
  EXPECT_EQ(taken->GetSocket(), -1);
}

TEST(RNS2_Linux, LongDatagramIsCutAndTtlIsRestored) {
  Collector receiver_handler;
  Collector sender_handler;
  auto receiver = Bound(&receiver_handler);
  auto sender = Bound(&sender_handler);
  ASSERT_EQ(receiver->CreateRecvPollingThread(0), 0);
  // Taken off first, so that the later Next returns the sender's datagram and not this one.
  ASSERT_NE(receiver_handler.Next(), nullptr);  // its own send test

  // Read from the system rather than assumed, as the default can differ between hosts. The 5 set
  // below must hold for one datagram only.
  int ttl_before = 0;
  socklen_t size = sizeof(ttl_before);
  ASSERT_EQ(getsockopt(sender->GetSocket(), IPPROTO_IP, IP_TTL, &ttl_before, &size), 0);
  std::string big(2000, 'z');
  RNS2_SendParameters parameters;
  parameters.data = big.data();
  parameters.length = 2000;
  parameters.systemAddress = receiver->GetBoundAddress();
  parameters.ttl = 5;
  // The cut does not show here: the send reports all 2000 bytes, and the receiver keeps the 1492
  // that fit its record.
  EXPECT_EQ(sender->Send(&parameters, __FILE__, __LINE__), 2000);
  int ttl_after = 0;
  ASSERT_EQ(getsockopt(sender->GetSocket(), IPPROTO_IP, IP_TTL, &ttl_after, &size), 0);
  EXPECT_EQ(ttl_after, ttl_before);

  auto record = receiver_handler.Next();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->bytesRead, kMaxDatagramBytes);
  EXPECT_EQ(record->systemAddress, sender->GetBoundAddress());
  EXPECT_EQ(record->data[kMaxDatagramBytes - 1], 'z');
  receiver->BlockOnStopRecvPollingThread();
}

// There is no explicit stop: the delete itself has to end the thread, which may be delivering the
// send test at that moment. The handler therefore has to outlive the socket.
TEST(RNS2_Linux, DeletingASocketStopsItsThread) {
  for (int round = 0; round < 10; ++round) {
    Collector handler;
    RakNetSocket2* socket = Bound(&handler).release();
    ASSERT_EQ(static_cast<RNS2_Berkley*>(socket)->CreateRecvPollingThread(0), 0);
    RakNetSocket2Allocator::DeallocRNS2(socket);
  }
  RakNetSocket2Allocator::DeallocRNS2(nullptr);
}

TEST(RakNetSocket2, NameLookupsUseTheResolver) {
  char ip[65];
  RakNetSocket2::DomainNameToIP("localhost", ip);
  EXPECT_STREQ(ip, "127.0.0.1");
  SystemAddress mine[10];
  RakNetSocket2::GetMyIP(mine);  // fills what the host has; the rest unassigned
  for (const SystemAddress& a : mine) EXPECT_EQ(a.socketAddress.sin_family, AF_INET);
}

}  // namespace
}  // namespace RakNet
