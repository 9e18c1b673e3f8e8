// RakNet::SystemAddress: where a peer is (IPv4 only), with its text form.
//
// Wire form (7 bytes, written at the current bit position, unaligned):
//   [1] IP version 4, [4] the address bytes in network order, each
//   complemented, [2] the port big-endian.
//   127.0.0.1 port 7777 -> 04 80 FF FF FE 1E 61.
// A reader that meets another version byte reads nothing further and keeps
// the value it had.
#ifndef QUENDALITH_RAKNET_SYSTEM_ADDRESS_H_
#define QUENDALITH_RAKNET_SYSTEM_ADDRESS_H_

#include <netinet/in.h>

#include <cstdint>

namespace RakNet {

extern const char* IPV4_LOOPBACK;
extern const char* IPV6_LOOPBACK;

struct SystemAddress {
  sockaddr_in socketAddress;
  std::uint16_t portHostOrder;
  std::uint16_t systemIndex;

  constexpr SystemAddress() : socketAddress{}, portHostOrder(0), systemIndex(0xFFFF) {
    socketAddress.sin_family = AF_INET;
  }
  // Parses `host` (numeric, "localhost..." or a name to look up) and sets
  // the port; a failed look-up leaves the unassigned value.
  SystemAddress(const char* host, std::uint16_t port);

  // Equality reads the stored port and address only, and needs this
  // value's family to be IPv4.
  bool operator==(const SystemAddress& other) const;
  bool operator!=(const SystemAddress& other) const { return !(*this == other); }
  // Stored bytes read in host order: not numeric port order on x86-64.
  bool operator<(const SystemAddress& other) const;
  bool EqualsExcludingPort(const SystemAddress& other) const;

  std::uint16_t GetPort() const;
  std::uint16_t GetPortNetworkOrder() const { return socketAddress.sin_port; }
  void SetPortHostOrder(std::uint16_t port);
  void SetPortNetworkOrder(std::uint16_t port);
  void CopyPort(const SystemAddress& other);
  static std::uint32_t ToInteger(const SystemAddress& address);
  unsigned char GetIPVersion() const { return socketAddress.sin_family == AF_INET ? 4 : 6; }
  unsigned int GetIPPROTO() const { return 0; }

  // Text form into `destination` (at least 26 bytes): the dotted address,
  // then when asked the delimiter (none when NUL) and the port; the
  // unassigned value writes "UNASSIGNED_SYSTEM_ADDRESS".
  void ToString(bool write_port, char* destination, char port_delimiter = '|') const;
  void ToString_Old(bool write_port, char* destination, char port_delimiter = '|') const;
  // False only when a host-name look-up fails (the value then becomes
  // unassigned).
  bool SetBinaryAddress(const char* text, char port_delimiter = '|');
  bool FromStringExplicitPort(const char* text, std::uint16_t port, int ip_version = 0);
  void FixForIPVersion(const SystemAddress& bound_address);
};

// Constant-initialised: safe to use from any static initialiser.
inline constexpr SystemAddress UNASSIGNED_SYSTEM_ADDRESS{};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_SYSTEM_ADDRESS_H_
