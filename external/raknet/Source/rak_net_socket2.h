// The peer's UDP sockets (IPv4): bind with fixed buffer sizes, a send that
// can change the time-to-live of one datagram, and one receive thread per
// socket that blocks for a datagram and takes what queued up behind it in
// the same call (recvmmsg), and hands each datagram to an event handler in a
// record the handler supplies (marked when more of the batch follow).
//
// Threads: the receive thread calls the handler's three operations on its
// own thread. Send may run on any thread (one system call each, apart from
// the time-to-live change around it). BlockOnStopRecvPollingThread shuts
// the descriptor down (which wakes a blocked receive) and joins the
// thread, so the socket may be deleted right after it returns; the
// destructor stops a thread still running.
#ifndef QUENDALITH_RAKNET_RAK_NET_SOCKET2_H_
#define QUENDALITH_RAKNET_RAK_NET_SOCKET2_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/simple_mutex.h"
#include "external/raknet/Source/system_address.h"

namespace RakNet {

class RakNetSocket2;

inline constexpr int kMaxDatagramBytes = 1492;

struct RNS2RecvStruct {
  char data[kMaxDatagramBytes];
  int bytesRead = 0;
  SystemAddress systemAddress;
  TimeUS timeRead = 0;
  RakNetSocket2* socket = nullptr;
  // The receive thread already holds the next datagram of this socket: a
  // handler may wait for the last of a burst before acting on them.
  bool moreFollow = false;
};

class RNS2EventHandler {
 public:
  virtual ~RNS2EventHandler() = default;
  // Takes ownership of the record.
  virtual void OnRNS2Recv(RNS2RecvStruct* record) = 0;
  virtual void DeallocRNS2RecvStruct(RNS2RecvStruct* record, const char* file,
                                     unsigned int line) = 0;
  // Null when no record can be given (the thread then tries again).
  virtual RNS2RecvStruct* AllocRNS2RecvStruct(const char* file, unsigned int line) = 0;
};

struct RNS2_SendParameters {
  char* data = nullptr;
  int length = 0;
  SystemAddress systemAddress;
  int ttl = 0;  // 0 or less: the socket's time-to-live is left alone
};

struct RNS2_BerkleyBindParameters {
  std::uint16_t port = 0;
  const char* hostAddress = nullptr;  // null or empty: every interface
  std::uint16_t addressFamily = 2;
  int type = 2;  // SOCK_DGRAM
  int protocol = 0;
  bool nonBlockingSocket = false;
  int setBroadcast = 0;
  int setIPHdrIncl = 0;
  int doNotFragment = 0;
  int pollingThreadPriority = 0;
  RNS2EventHandler* eventHandler = nullptr;
  std::uint16_t remotePortRakNetWasStartedOn_PS3_PS4_PSP2 = 0;
};

enum RNS2BindResult {
  BR_SUCCESS = 0,
  BR_REQUIRES_RAKNET_SUPPORT_IPV6_DEFINE = 1,
  BR_FAILED_TO_BIND_SOCKET = 2,
  BR_FAILED_SEND_TEST = 3,
};

using RNS2SendResult = int;
inline constexpr std::uint32_t RNS2T_LINUX = 8;

class RakNetSocket2 {
 public:
  virtual ~RakNetSocket2() = default;
  virtual RNS2SendResult Send(RNS2_SendParameters* parameters, const char* file,
                              unsigned int line) = 0;
  // Sends `count` datagrams in order, all without a time-to-live change;
  // the same datagrams as `count` calls of Send, in fewer system calls
  // where the platform allows.
  virtual void SendBatch(RNS2_SendParameters* list, int count) {
    for (int i = 0; i < count; ++i) Send(&list[i], __FILE__, __LINE__);
  }

  std::uint32_t GetSocketType() const { return socketType_; }
  bool IsBerkleySocket() const { return socketType_ != 0 && socketType_ != 3; }
  SystemAddress GetBoundAddress() const { return boundAddress_; }
  std::uint32_t GetUserConnectionSocketIndex() const { return userConnectionSocketIndex_; }
  void SetUserConnectionSocketIndex(std::uint32_t index) { userConnectionSocketIndex_ = index; }

  // Fills up to 10 entries with this machine's IPv4 addresses; the rest
  // become unassigned. A failed look-up leaves the array unchanged.
  static void GetMyIP(SystemAddress addresses[10]);
  // The host's first IPv4 address as dotted text into `ip` (65 bytes), or
  // 65 zero bytes when the look-up fails. Thread-safe (getaddrinfo).
  static void DomainNameToIP(const char* domain, char ip[65]);

 protected:
  std::uint32_t socketType_ = RNS2T_LINUX;
  SystemAddress boundAddress_;
  std::uint32_t userConnectionSocketIndex_ = 0;
};

class RNS2_Berkley : public RakNetSocket2 {
 public:
  ~RNS2_Berkley() override;
  virtual RNS2BindResult Bind(RNS2_BerkleyBindParameters* parameters, const char* file,
                              unsigned int line) = 0;

  // Starts the receive thread (priority is not applied). 0 on success.
  int CreateRecvPollingThread(int priority);
  void SignalStopRecvPollingThread() { stopRecvPollingThread_.store(true); }
  // Stops the receive thread and waits for it; returns at once when none
  // runs.
  void BlockOnStopRecvPollingThread();
  void SetDoNotFragment(int) {}
  int GetSocket() const { return rns2Socket_; }
  std::uint32_t RunningThreadCount() const { return isRecvFromLoopThreadActive_.GetValue(); }

  // Port and IPv4 address from getsockname; 0.0.0.0 becomes 127.0.0.1.
  static void GetSystemAddressIPV4(int socket, SystemAddress* address);

 protected:
  RNS2BindResult BindShared(RNS2_BerkleyBindParameters* parameters, const char* file,
                            unsigned int line);
  void RecvFromLoop();
  // Up to `count` (at most kRecvBatch) datagrams in one call; returns how
  // many records were filled. With `wait` it blocks until the first one
  // arrives and takes what queued behind it; without, it returns 0 at once
  // when nothing is queued.
  static constexpr int kRecvBatch = 32;
  int RecvBatchIPV4(RNS2RecvStruct* const* records, int count, bool wait);

  int rns2Socket_ = -1;
  RNS2_BerkleyBindParameters binding_;
  LocklessUint32_t isRecvFromLoopThreadActive_;
  std::atomic<bool> stopRecvPollingThread_{false};
  std::thread recvThread_;
};

class RNS2_Linux : public RNS2_Berkley {
 public:
  ~RNS2_Linux() override;
  RNS2BindResult Bind(RNS2_BerkleyBindParameters* parameters, const char* file,
                      unsigned int line) override;
  RNS2SendResult Send(RNS2_SendParameters* parameters, const char* file,
                      unsigned int line) override;
  // One sendmmsg per up to 64 datagrams.
  void SendBatch(RNS2_SendParameters* list, int count) override;
};

class RakNetSocket2Allocator {
 public:
  static RakNetSocket2* AllocRNS2();
  // Null is ignored.
  static void DeallocRNS2(RakNetSocket2* socket);
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_NET_SOCKET2_H_
