// RakNet::OutgoingDatagrams: the peer's datagrams on their way to the
// sockets. Cycles put them here under the table lock (Put); whoever ran the
// cycle sends them after letting the table go (Flush), so a thread held up
// in a socket call (the kernel hands the datagram to the receiver and may
// run it first) does not keep the other threads from the connections.
//
// Order: datagrams leave in the order they were put. One thread sends at a
// time; a Flush that finds another thread sending leaves its datagrams to
// that thread, which looks again once it is done.
//
// Threads: Put and Flush from any thread; Clear only while nothing else
// calls (the peer's shutdown, before it deletes the sockets).
#ifndef QUENDALITH_RAKNET_OUTGOING_DATAGRAMS_H_
#define QUENDALITH_RAKNET_OUTGOING_DATAGRAMS_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "external/raknet/Source/datagram_sink.h"

namespace RakNet {

class OutgoingDatagrams : public DatagramSink {
 public:
  OutgoingDatagrams() = default;
  ~OutgoingDatagrams() override;
  OutgoingDatagrams(const OutgoingDatagrams&) = delete;
  OutgoingDatagrams& operator=(const OutgoingDatagrams&) = delete;

  void Put(RakNetSocket2* socket, const RNS2_SendParameters* list, int count) override;
  void Flush();
  // Drops what is queued (sockets about to go away).
  void Clear();
  bool Pending() const { return pending_.load(); }

 private:
  struct Datagram {
    RakNetSocket2* socket = nullptr;
    RNS2_SendParameters parameters;
    char bytes[kMaxDatagramBytes];
  };
  Datagram* Take();

  std::mutex queueMutex_;  // queued_ and spare_
  std::vector<Datagram*> queued_;
  std::vector<Datagram*> spare_;
  std::mutex sendMutex_;  // held by the one thread sending
  std::atomic<bool> pending_{false};
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_OUTGOING_DATAGRAMS_H_
