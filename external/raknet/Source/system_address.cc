/*
 * Parses, compares, hashes and prints IPv4 addresses with ports. The port is held twice, in
 * network order inside socketAddress and in host order beside it, and the port setters write both.
 * Comparison, hashing and printing read only the socketAddress copy. Text is parsed in
 * SetBinaryAddress; FromStringExplicitPort runs that first and then overrides the port, and the
 * constructor goes through it.
 */
#include "external/raknet/Source/system_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "external/raknet/Source/itoa.h"
#include "external/raknet/Source/rak_net_socket2.h"
#include "external/raknet/Source/super_fast_hash.h"

namespace RakNet {

const char* IPV4_LOOPBACK = "127.0.0.1";
const char* IPV6_LOOPBACK = "::1";
SystemAddress::SystemAddress(const char* host, std::uint16_t port) : SystemAddress() {
  (void)FromStringExplicitPort(host, port);
  systemIndex = 0xFFFF;
}

bool SystemAddress::operator==(const SystemAddress& other) const {
  return socketAddress.sin_port == other.socketAddress.sin_port &&
         socketAddress.sin_family == AF_INET &&
         socketAddress.sin_addr.s_addr == other.socketAddress.sin_addr.s_addr;
}

bool SystemAddress::operator<(const SystemAddress& other) const {
  if (socketAddress.sin_port != other.socketAddress.sin_port) {
    return socketAddress.sin_port < other.socketAddress.sin_port;
  }
  return socketAddress.sin_addr.s_addr < other.socketAddress.sin_addr.s_addr;
}

bool SystemAddress::EqualsExcludingPort(const SystemAddress& other) const {
  return socketAddress.sin_family == AF_INET &&
         socketAddress.sin_addr.s_addr == other.socketAddress.sin_addr.s_addr;
}

std::uint16_t SystemAddress::GetPort() const { return ntohs(socketAddress.sin_port); }

void SystemAddress::SetPortHostOrder(std::uint16_t port) {
  portHostOrder = port;
  // Port 7777 is 0x1E61, so the bytes in memory become 1E 61 on any host.
  socketAddress.sin_port = htons(port);
}

void SystemAddress::SetPortNetworkOrder(std::uint16_t port) {
  socketAddress.sin_port = port;
  portHostOrder = ntohs(port);
}

// Copies both forms as they stand, so they agree here whenever they agree in `other`.
void SystemAddress::CopyPort(const SystemAddress& other) {
  socketAddress.sin_port = other.socketAddress.sin_port;
  portHostOrder = other.portHostOrder;
}

// The hash of the two port bytes seeds the hash of the four address bytes. Only fields that
// equality reads are hashed, so equal addresses hash alike whatever their systemIndex.
std::uint32_t SystemAddress::ToInteger(const SystemAddress& address) {
  const std::uint32_t first = SuperFastHashIncremental(
      reinterpret_cast<const char*>(&address.socketAddress.sin_port), 2, 2);
  return SuperFastHashIncremental(
      reinterpret_cast<const char*>(&address.socketAddress.sin_addr.s_addr), 4, first);
}

void SystemAddress::ToString(bool write_port, char* destination, char port_delimiter) const {
  ToString_Old(write_port, destination, port_delimiter);
}

void SystemAddress::ToString_Old(bool write_port, char* destination, char port_delimiter) const {
  if (*this == UNASSIGNED_SYSTEM_ADDRESS) {
    std::strcpy(destination, "UNASSIGNED_SYSTEM_ADDRESS");
    return;
  }
  // inet_ntop instead of inet_ntoa: same text, no shared static buffer.
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &socketAddress.sin_addr, dotted, sizeof(dotted));
  std::strcpy(destination, dotted);
  if (write_port) {
    char* end = destination + std::strlen(destination);
    if (port_delimiter != '\0') *end++ = port_delimiter;
    Itoa(GetPort(), end, 10);
  }
}

namespace {

// Lower-case a to f are left out, so "abc" is parsed as numeric text, while any capital letter
// makes the text a name.
bool IsHostNameLetter(char c) { return (c >= 'g' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool SystemAddress::SetBinaryAddress(const char* text, char port_delimiter) {
  // Null or empty text counts as success and changes nothing.
  if (text == nullptr || text[0] == '\0') return true;
  bool is_name = false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (IsHostNameLetter(*c)) {
      is_name = true;
      break;
    }
  }
  if (is_name) {
    // Only the first nine characters are compared, without regard to case, so "localhost.example"
    // is the loopback address too and needs no look-up.
    if (strncasecmp(text, "localhost", 9) == 0) {
      inet_pton(AF_INET, "127.0.0.1", &socketAddress.sin_addr);
      if (text[9] != '\0') {
        SetPortHostOrder(static_cast<std::uint16_t>(std::strtol(text + 9, nullptr, 10)));
      }
      return true;
    }
    char ip[65];
    RakNetSocket2::DomainNameToIP(text, ip);
    // An empty result is taken as a failed look-up.
    if (ip[0] != '\0') {
      socketAddress.sin_addr.s_addr = inet_addr(ip);
      return true;
    }
    *this = UNASSIGNED_SYSTEM_ADDRESS;
    return false;
  }

  // Numeric: the leading run of digits and dots (at most 22 characters) is
  // the address; after the character that ended it, up to 10 digits (never
  // past the 32nd character of the text) are the port.
  char address_part[23];
  char port_part[11];
  int index = 0;
  while (text[index] != '\0' && text[index] != port_delimiter && index < 22 &&
         ((text[index] >= '0' && text[index] <= '9') || text[index] == '.')) {
    address_part[index] = text[index];
    ++index;
  }
  address_part[index] = '\0';
  int port_length = 0;
  if (text[index] != '\0') {
    ++index;
    while (index < 32 && port_length < 10 && text[index] >= '0' && text[index] <= '9') {
      port_part[port_length++] = text[index++];
    }
  }
  port_part[port_length] = '\0';
  if (address_part[0] != '\0') socketAddress.sin_addr.s_addr = inet_addr(address_part);
  if (port_part[0] != '\0') {
    // The cast keeps the low 16 bits, so 70000 becomes 4464.
    SetPortHostOrder(static_cast<std::uint16_t>(std::strtoul(port_part, nullptr, 10)));
  }
  return true;
}

bool SystemAddress::FromStringExplicitPort(const char* text, std::uint16_t port, int) {
  const bool ok = SetBinaryAddress(text, '\0');
  if (!ok) {
    *this = UNASSIGNED_SYSTEM_ADDRESS;
    return false;
  }
  // Must follow the parse, which may have set a port found in the text.
  SetPortHostOrder(port);
  return true;
}

void SystemAddress::FixForIPVersion(const SystemAddress& bound_address) {
  char text[64];
  ToString(false, text);
  if (std::strcmp(text, IPV6_LOOPBACK) == 0 && bound_address.socketAddress.sin_family == AF_INET) {
    SetBinaryAddress(IPV4_LOOPBACK);
  }
}

}  // namespace RakNet
