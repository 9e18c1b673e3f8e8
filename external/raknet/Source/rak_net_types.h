// The value types the library passes around besides SystemAddress: who a
// peer is (RakNetGUID), a target by either (AddressOrGUID), what a socket
// binds to (SocketDescriptor) and one message handed to the user (Packet).
#ifndef QUENDALITH_RAKNET_RAK_NET_TYPES_H_
#define QUENDALITH_RAKNET_RAK_NET_TYPES_H_

#include <cstdint>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/system_address.h"

namespace RakNet {

struct RakNetGUID {
  std::uint64_t value;
  std::uint16_t systemIndex;

  constexpr RakNetGUID() : value(~std::uint64_t{0}), systemIndex(0xFFFF) {}
  constexpr explicit RakNetGUID(std::uint64_t v) : value(v), systemIndex(0xFFFF) {}
  // Only the value takes part.
  bool operator==(const RakNetGUID& other) const { return value == other.value; }
  bool operator!=(const RakNetGUID& other) const { return value != other.value; }
};

inline constexpr RakNetGUID UNASSIGNED_RAKNET_GUID{};

// The GUID wins when it is assigned; otherwise the address is the target.
struct AddressOrGUID {
  RakNetGUID guid;
  SystemAddress systemAddress;

  AddressOrGUID() = default;
  AddressOrGUID(const SystemAddress& address) : systemAddress(address) {}  // NOLINT
  AddressOrGUID(const RakNetGUID& g) : guid(g) {}             // NOLINT
  bool IsUndefined() const {
    return guid == UNASSIGNED_RAKNET_GUID && systemAddress == UNASSIGNED_SYSTEM_ADDRESS;
  }
};

struct SocketDescriptor {
  std::uint16_t port = 0;
  char hostAddress[32] = {};
  std::int16_t addressFamily = 2;
  std::uint16_t secondaryPort = 0;  // unused on this platform
  bool blocking = true;            // not consulted: sockets always block
  std::uint32_t socketProtocol = 0;  // protocol number for socket()

  SocketDescriptor() = default;
  // Copies at most 31 characters of `host` (null: every interface).
  SocketDescriptor(std::uint16_t local_port, const char* host);
};

struct Packet {
  SystemAddress systemAddress;
  RakNetGUID guid;
  std::uint32_t length = 0;
  std::uint32_t bitSize = 0;
  unsigned char* data = nullptr;
  bool ownsData = false;  // true: data is a separate buffer freed with the packet
  bool generatedLocally = false;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_NET_TYPES_H_
