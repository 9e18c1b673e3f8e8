/*
 * Builds a socket descriptor from a port and host text, cut and terminated to fit; null leaves it
 * empty.
 */
#include "external/raknet/Source/rak_net_types.h"

#include <cstring>

namespace RakNet {

SocketDescriptor::SocketDescriptor(std::uint16_t local_port, const char* host) : port(local_port) {
  if (host != nullptr) {
    std::strncpy(hostAddress, host, sizeof(hostAddress) - 1);
    hostAddress[sizeof(hostAddress) - 1] = '\0';
  }
}

}  // namespace RakNet
