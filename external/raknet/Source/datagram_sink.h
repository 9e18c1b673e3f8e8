// RakNet::DatagramSink: where a reliability layer puts the datagrams it
// would otherwise send on its socket at once. The peer gives its layers one
// that holds them until the table lock is released (OutgoingDatagrams), so
// that no thread sits in a socket call while the connections are locked.
#ifndef QUENDALITH_RAKNET_DATAGRAM_SINK_H_
#define QUENDALITH_RAKNET_DATAGRAM_SINK_H_

#include "external/raknet/Source/rak_net_socket2.h"

namespace RakNet {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // `count` datagrams for `socket`, in the order they are to leave; the
  // bytes are copied before the call returns.
  virtual void Put(RakNetSocket2* socket, const RNS2_SendParameters* list, int count) = 0;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_DATAGRAM_SINK_H_
