/*
 * Runs the peer's IPv4 UDP sockets on Linux: name lookup, binding, sending singly or in batches,
 * and a thread that receives. A bind comes first, because it creates the descriptor and stores the
 * event handler that the receive thread reads. That thread borrows records from the handler, fills
 * them in batches and hands the non-empty ones back through OnRNS2Recv. Stopping sets a flag,
 * wakes the blocked receive and joins the thread, and only then may the descriptor be closed.
 */
#include "external/raknet/Source/rak_net_socket2.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "external/raknet/Source/rak_diagnostics.h"

namespace RakNet {

using quendalith::logging::Level;

// Writes the first IPv4 address found as dotted text. The buffer is zeroed first, so a failed
// lookup leaves an empty string, which is the caller's only sign of failure. The lookup may block
// on the resolver.
void RakNetSocket2::DomainNameToIP(const char* domain, char ip[65]) {
  std::memset(ip, 0, 65);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(domain, nullptr, &hints, &list) != 0 || list == nullptr) return;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, 65);
    break;
  }
  freeaddrinfo(list);
}

// If the host name or its lookup fails, the array stays as the caller passed it. Otherwise the
// addresses found come first and the other entries become unassigned: with 2 found, entries 2 to 9
// are. In a found entry only the IP is written; its port is left alone.
void RakNetSocket2::GetMyIP(SystemAddress addresses[10]) {
  // One byte more than gethostname may fill, so the name is terminated even when it is cut.
  char name[81] = {};
  if (gethostname(name, 80) != 0) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return;
  int filled = 0;
  for (const addrinfo* entry = list; entry != nullptr && filled < 10; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    addresses[filled++].socketAddress.sin_addr = in->sin_addr;
  }
  freeaddrinfo(list);
  for (int i = filled; i < 10; ++i) addresses[i] = UNASSIGNED_SYSTEM_ADDRESS;
}

RNS2_Berkley::~RNS2_Berkley() {
  // A thread left running would use a freed socket. Send is not callable
  // here (the derived part is gone): shutdown alone wakes it on Linux.
  if (recvThread_.joinable()) {
    // The flag goes up before the shutdown, so the woken loop sees it and leaves instead of
    // receiving again.
    stopRecvPollingThread_.store(true);
    if (rns2Socket_ != -1) shutdown(rns2Socket_, SHUT_RDWR);
    recvThread_.join();
  }
}

// Asks the kernel what the socket is really bound to, which is how a bind to port 0 learns the
// port it was given. On failure the address is left unchanged.
void RNS2_Berkley::GetSystemAddressIPV4(int socket, SystemAddress* address) {
  sockaddr_in in{};
  socklen_t length = sizeof(in);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&in), &length) != 0) return;
  address->SetPortNetworkOrder(in.sin_port);
  address->socketAddress.sin_addr = in.sin_addr;
  // The wildcard address names no destination, so loopback stands in for it; the send test and the
  // wake-up datagram are addressed to the result.
  if (address->socketAddress.sin_addr.s_addr == INADDR_ANY) {
    inet_pton(AF_INET, "127.0.0.1", &address->socketAddress.sin_addr);
  }
}

// Creates, configures and binds the socket, then proves it with a test send. A failed bind closes
// the descriptor and resets it to -1; a failed send test leaves it open for the destructor to
// close.
RNS2BindResult RNS2_Berkley::BindShared(RNS2_BerkleyBindParameters* parameters, const char* file,
                                        unsigned int line) {
  boundAddress_.socketAddress = sockaddr_in{};
  boundAddress_.SetPortHostOrder(parameters->port);
  rns2Socket_ = socket(parameters->addressFamily, parameters->type, parameters->protocol);
  if (rns2Socket_ == -1) return BR_FAILED_TO_BIND_SOCKET;

  // The buffer sizes are requests: the kernel may cap them, and the bind goes on either way.
  int receive_buffer = 262144;
  setsockopt(rns2Socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  int send_buffer = 16384;
  setsockopt(rns2Socket_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  if (parameters->nonBlockingSocket) {
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    fcntl(rns2Socket_, F_SETFL, fcntl(rns2Socket_, F_GETFL, 0) | O_NONBLOCK);
  }
  setsockopt(rns2Socket_, SOL_SOCKET, SO_BROADCAST, &parameters->setBroadcast,
             sizeof(parameters->setBroadcast));
  setsockopt(rns2Socket_, IPPROTO_IP, IP_HDRINCL, &parameters->setIPHdrIncl,
             sizeof(parameters->setIPHdrIncl));

  boundAddress_.socketAddress.sin_family = AF_INET;
  if (parameters->hostAddress != nullptr && parameters->hostAddress[0] != '\0') {
    // inet_addr takes numeric addresses only, so a host name has to go through DomainNameToIP
    // first.
    boundAddress_.socketAddress.sin_addr.s_addr = inet_addr(parameters->hostAddress);
  } else {
    boundAddress_.socketAddress.sin_addr.s_addr = INADDR_ANY;
  }
  const int result = bind(rns2Socket_, reinterpret_cast<sockaddr*>(&boundAddress_.socketAddress),
                          sizeof(boundAddress_.socketAddress));
  if (result < 0) {
    close(rns2Socket_);
    rns2Socket_ = -1;
    LogDiagnostic(Level::kWarn, "Unknown bind__() error %i.", result);
    return BR_FAILED_TO_BIND_SOCKET;
  }
  // Replaces the requested address with the actual one; the test below needs a real port to send
  // to.
  GetSystemAddressIPV4(rns2Socket_, &boundAddress_);

  // Four zero bytes sent to the socket itself. They wait in its own receive queue, so the receive
  // thread can later hand them to the handler like any other datagram. A ttl of 0 leaves the
  // socket's setting untouched.
  char zeros[4] = {};
  RNS2_SendParameters test;
  test.data = zeros;
  test.length = 4;
  test.systemAddress = boundAddress_;
  test.ttl = 0;
  if (Send(&test, file, line) < 0) return BR_FAILED_SEND_TEST;
  // Stored only on success; the receive thread takes its event handler from here, so it must not
  // be started before this point.
  binding_ = *parameters;
  return BR_SUCCESS;
}

// Starting twice is harmless: while a thread has not been joined, the call returns 0 and changes
// nothing. If the thread cannot be created, the count is taken back and the system's error code is
// returned. The argument is ignored.
int RNS2_Berkley::CreateRecvPollingThread(int) {
  if (recvThread_.joinable()) return 0;
  stopRecvPollingThread_.store(false);
  // Counted before the thread runs, so a stop right after start waits.
  isRecvFromLoopThreadActive_.Increment();
  try {
    recvThread_ = std::thread([this] { RecvFromLoop(); });
  } catch (const std::system_error& error) {
    isRecvFromLoopThreadActive_.Decrement();
    return error.code().value();
  }
  return 0;
}

// Returns once the receive thread has ended. It must not be called from that thread, for instance
// inside OnRNS2Recv, because a thread cannot join itself. The descriptor stays open here.
void RNS2_Berkley::BlockOnStopRecvPollingThread() {
  stopRecvPollingThread_.store(true);
  if (rns2Socket_ != -1) {
    // Wakes a receive blocked on this descriptor (it returns 0 from now
    // on); the datagram covers a platform where shutdown does not.
    shutdown(rns2Socket_, SHUT_RDWR);
    char zeros[4] = {};
    RNS2_SendParameters wake;
    wake.data = zeros;
    wake.length = 4;
    wake.systemAddress = boundAddress_;
    Send(&wake, __FILE__, __LINE__);
  }
  if (recvThread_.joinable()) recvThread_.join();
}

// Receives up to count datagrams with one system call, datagram i going into records[i]. The count
// must not exceed kRecvBatch, the size of the local arrays, and each record needs room for
// kMaxDatagramBytes; a longer datagram is cut. An error and an empty queue both return 0.
int RNS2_Berkley::RecvBatchIPV4(RNS2RecvStruct* const* records, int count, bool wait) {
  mmsghdr messages[kRecvBatch];
  iovec vectors[kRecvBatch];
  sockaddr_in senders[kRecvBatch];
  for (int i = 0; i < count; ++i) {
    vectors[i].iov_base = records[i]->data;
    vectors[i].iov_len = kMaxDatagramBytes;
    senders[i] = sockaddr_in{};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof(senders[i]);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // With wait, the call blocks for the first datagram and then takes only what is already queued;
  // without it, the call returns at once.
  const int got = recvmmsg(rns2Socket_, messages, static_cast<unsigned int>(count),
                           wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  // One time stamp serves the whole batch, so its datagrams cannot be told apart by arrival time.
  const TimeUS now = GetTimeUS();
  for (int i = 0; i < got; ++i) {
    RNS2RecvStruct* record = records[i];
    record->bytesRead = static_cast<int>(messages[i].msg_len);
    record->timeRead = now;
    record->systemAddress.SetPortNetworkOrder(senders[i].sin_port);
    record->systemAddress.socketAddress.sin_addr = senders[i].sin_addr;
  }
  return got;
}

void RNS2_Berkley::RecvFromLoop() {
  // One system call per wake-up: it blocks for the first datagram and takes
  // whatever queued behind it (MSG_WAITFORONE). Every datagram of a batch
  // but the last is marked as followed by more, so the handler acts once
  // per burst (one acknowledgement for a window of data) instead of once
  // per datagram. The records offered stay with the thread between calls;
  // only those handed over are replaced.
  RNS2EventHandler* handler = binding_.eventHandler;
  RNS2RecvStruct* records[kRecvBatch] = {};
  int held = 0;
  while (!stopRecvPollingThread_.load()) {
    while (held < kRecvBatch) {
      RNS2RecvStruct* record = handler->AllocRNS2RecvStruct(__FILE__, __LINE__);
      // With some records in hand, the loop goes on with a smaller batch; with none, it yields and
      // tries again, since it has nowhere to receive into.
      if (record == nullptr) break;
      records[held++] = record;
    }
    if (held == 0) {
      std::this_thread::yield();
      continue;
    }
    // Records kept from an earlier pass are offered again, so their fields are reset each time.
    for (int i = 0; i < held; ++i) {
      records[i]->socket = this;
      records[i]->moreFollow = false;
      records[i]->bytesRead = 0;
    }
    const int got = RecvBatchIPV4(records, held, true);
    // Datagrams that arrived along with the stop are not handed over; their records are returned
    // after the loop.
    if (stopRecvPollingThread_.load()) break;
    // An empty datagram is not handed over; a failed call (the descriptor
    // shut down, an interrupted wait) hands over nothing.
    int last = -1;
    for (int i = 0; i < got; ++i) {
      if (records[i]->bytesRead > 0) last = i;
    }
    // All records stay held for the next pass. A non-blocking socket comes through here whenever
    // it is idle.
    if (last < 0) {
      RakSleep(0);
      continue;
    }
    int kept = 0;
    for (int i = 0; i < got; ++i) {
      if (records[i]->bytesRead > 0) {
        // For sizes 20, 0, 30, 0 the last non-empty index is 2: record 0 is marked as followed by
        // more, record 2 is not, and records 1 and 3 are kept. Looking for the last non-empty one
        // matters, since otherwise the trailing empty datagram would leave the burst without an
        // end.
        records[i]->moreFollow = i < last;
        // Nothing above this thread catches: a handler out of memory
        // loses the datagram (it had the record), not the process.
        try {
          handler->OnRNS2Recv(records[i]);
        } catch (const std::bad_alloc&) {
        }
      } else {
        records[kept++] = records[i];
      }
    }
    // Records the call did not fill move down behind the kept ones. The write position never
    // passes the read position, so none is overwritten.
    for (int i = got; i < held; ++i) records[kept++] = records[i];
    held = kept;
  }
  // The handler gets back what it lent, so it must outlive this thread.
  for (int i = 0; i < held; ++i) handler->DeallocRNS2RecvStruct(records[i], __FILE__, __LINE__);
  isRecvFromLoopThreadActive_.Decrement();
}

RNS2_Linux::~RNS2_Linux() {
  // Done here, not left to the base class, because stopping uses Send, which is still callable at
  // this level. The join comes before the close, so the loop never receives on a closed
  // descriptor.
  if (recvThread_.joinable()) BlockOnStopRecvPollingThread();
  if (rns2Socket_ != -1) close(rns2Socket_);
}

RNS2BindResult RNS2_Linux::Bind(RNS2_BerkleyBindParameters* parameters, const char* file,
                                unsigned int line) {
  return BindShared(parameters, file, line);
}

// Returns the number of bytes sent, or a negative value on failure. An address that is not IPv4
// gives -1 without a log line.
RNS2SendResult RNS2_Linux::Send(RNS2_SendParameters* parameters, const char*, unsigned int) {
  for (;;) {
    int old_ttl = -1;
    bool restore_ttl = false;
    // The TTL belongs to the socket and not to the datagram, so the old value is saved and put
    // back after the send. If it cannot be read, the datagram goes out with the current one.
    if (parameters->ttl > 0) {
      socklen_t size = sizeof(old_ttl);
      if (getsockopt(rns2Socket_, IPPROTO_IP, IP_TTL, &old_ttl, &size) != -1) {
        restore_ttl = true;
        setsockopt(rns2Socket_, IPPROTO_IP, IP_TTL, &parameters->ttl, sizeof(parameters->ttl));
      }
    }
    int result = -1;
    if (parameters->systemAddress.socketAddress.sin_family == AF_INET) {
      result = static_cast<int>(
          sendto(rns2Socket_, parameters->data, static_cast<std::size_t>(parameters->length), 0,
                 reinterpret_cast<const sockaddr*>(&parameters->systemAddress.socketAddress),
                 sizeof(sockaddr_in)));
      if (result < 0) {
        // The first byte is logged as signed, so 0xFF appears as -1.
        LogDiagnostic(Level::kWarn, "sendto failed with code %i for char %i and length %i.", result,
                      parameters->length > 0 ? static_cast<int>(static_cast<signed char>(parameters->data[0])) : 0,
                      parameters->length);
      }
    }
    if (restore_ttl) setsockopt(rns2Socket_, IPPROTO_IP, IP_TTL, &old_ttl, sizeof(old_ttl));
    // An empty datagram legitimately sends 0 bytes: repeating would spin.
    if (result != 0 || parameters->length <= 0) return result;
  }
}

// Sends in list order, at most 64 datagrams per round: 150 go as 64, 64 and 22. Unlike Send, it
// does not look at ttl, and failures reach the log but not the caller.
void RNS2_Linux::SendBatch(RNS2_SendParameters* list, int count) {
  constexpr int kMaxBatch = 64;
  while (count > 0) {
    const int n = count < kMaxBatch ? count : kMaxBatch;
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    int used = 0;
    for (int i = 0; i < n; ++i) {
      // Entries that are not IPv4 are skipped without a log line, and the others are packed
      // together, so used may be smaller than n.
      if (list[i].systemAddress.socketAddress.sin_family != AF_INET) continue;
      vectors[used].iov_base = list[i].data;
      vectors[used].iov_len = static_cast<std::size_t>(list[i].length);
      messages[used] = mmsghdr{};
      messages[used].msg_hdr.msg_name = &list[i].systemAddress.socketAddress;
      messages[used].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[used].msg_hdr.msg_iov = &vectors[used];
      messages[used].msg_hdr.msg_iovlen = 1;
      ++used;
    }
    int sent = 0;
    while (sent < used) {
      // The kernel may accept fewer than asked and reports an error only when the first one fails.
      // If the third of 5 fails, the calls return 2, then -1; the third is skipped and the last 2
      // follow.
      const int r = sendmmsg(rns2Socket_, messages + sent, static_cast<unsigned int>(used - sent), 0);
      if (r <= 0) {
        // The failing datagram is reported (as Send does) and skipped; the
        // rest still go.
        LogDiagnostic(Level::kWarn, "sendmmsg failed with code %i for %i datagrams.", r,
                      used - sent);
        ++sent;
        continue;
      }
      sent += r;
    }
    list += n;
    count -= n;
  }
}

RakNetSocket2* RakNetSocket2Allocator::AllocRNS2() { return new RNS2_Linux(); }

// Deleting through the base pointer runs the RNS2_Linux destructor, which stops a running receive
// thread and closes the descriptor; this may therefore block until the handler returns.
void RakNetSocket2Allocator::DeallocRNS2(RakNetSocket2* socket) { delete socket; }

}  // namespace RakNet
