/*
 * Pins down how addresses are parsed, printed, compared, ordered and hashed, including odd input
 * whose result callers may rely on. Most tests build an address from text and compare its printed
 * form through the Text helper. A few checks cover the neighbouring GUID and socket descriptor
 * types.
 */
#include "external/raknet/Source/system_address.h"

#include <gtest/gtest.h>

#include <string>

#include "external/raknet/Source/rak_net_types.h"

namespace RakNet {
namespace {

std::string Text(const SystemAddress& address, bool with_port = true) {
  char text[64];
  address.ToString(with_port, text, '|');
  return text;
}

TEST(SystemAddress, ParsesHostTextAsTheTransportGivesIt) {
  struct Case {
    const char* host;
    const char* text;  // after the parse, port 5000 given explicitly
  } cases[] = {
      {"127.0.0.1", "127.0.0.1|5000"},
      {"localhost.example", "127.0.0.1|5000"},
      {"LOCALHOST", "127.0.0.1|5000"},
      {"localhost:99", "127.0.0.1|5000"},   // the explicit port wins
      {"1.2.3.4|99", "1.2.3.4|5000"},
      {"1.2.3.4:99", "1.2.3.4|5000"},
      {"abc", "0.0.0.0|5000"},              // numeric path, empty address part
      {"300.1.2.3", "255.255.255.255|5000"},
      {"", "0.0.0.0|5000"},
      {"10.20.30.40 abc", "10.20.30.40|5000"},  // a-f do not make a name
  };
  for (const Case& c : cases) {
    // A new address for every row, so nothing a previous parse stored can hide a row that leaves
    // the address untouched.
    SystemAddress address(c.host, 5000);
    EXPECT_EQ(Text(address), c.text) << c.host;
    EXPECT_EQ(address.GetPort(), 5000) << c.host;
    // GetPort converts the network-order copy, so this line is what checks the separate host-order
    // copy.
    EXPECT_EQ(address.portHostOrder, 5000) << c.host;
    EXPECT_EQ(address.systemIndex, 0xFFFF) << c.host;
  }
}

TEST(SystemAddress, UnresolvableNameGivesTheUnassignedValue) {
  SystemAddress address;
  // The letters after f send this text to the name look-up, and the top-level domain "invalid" is
  // reserved so that it never resolves.
  EXPECT_FALSE(address.FromStringExplicitPort("no-such-host.invalid", 5000));
  EXPECT_EQ(address, UNASSIGNED_SYSTEM_ADDRESS);
  EXPECT_EQ(Text(address), "UNASSIGNED_SYSTEM_ADDRESS");
}

TEST(SystemAddress, SetBinaryAddressReadsThePortFromTheText) {
  SystemAddress address;
  EXPECT_TRUE(address.SetBinaryAddress("1.2.3.4|99", '|'));
  EXPECT_EQ(Text(address), "1.2.3.4|99");
  EXPECT_TRUE(address.SetBinaryAddress("localhost 1234"));
  EXPECT_EQ(Text(address), "127.0.0.1|1234");
  EXPECT_TRUE(address.SetBinaryAddress("5.6.7.8|123456789012"));  // at most 10 digits, cut to 16 bits
  // The first ten digits give 1234567890, or 0x499602D2; the low 16 bits, 0x02D2, make port 722.
  EXPECT_EQ(address.GetPort(), static_cast<std::uint16_t>(1234567890u));
}

TEST(SystemAddress, TextForms) {
  SystemAddress unassigned;
  EXPECT_EQ(Text(unassigned, true), "UNASSIGNED_SYSTEM_ADDRESS");
  // Differs from the unassigned value in the port alone, which is enough to get the numeric form.
  SystemAddress port_one("0.0.0.0", 1);
  EXPECT_EQ(Text(port_one), "0.0.0.0|1");
  SystemAddress a("10.0.0.7", 7777);
  EXPECT_EQ(Text(a, false), "10.0.0.7");
  char text[64];
  a.ToString(true, text, '\0');
  // With a NUL delimiter the port 7777 follows the final 7 of the address directly.
  EXPECT_STREQ(text, "10.0.0.77777");
  a.ToString(true, text, ':');
  EXPECT_STREQ(text, "10.0.0.7:7777");
}

TEST(SystemAddress, EqualityIgnoresIndexAndHostOrderPort) {
  SystemAddress a("1.2.3.4", 80);
  SystemAddress b = a;
  b.systemIndex = 7;
  b.portHostOrder = 1;
  // Both fields changed in `b` lie outside socketAddress, so equality does not see them.
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a != b);
  SystemAddress other_port("1.2.3.4", 81);
  EXPECT_NE(a, other_port);
  EXPECT_TRUE(a.EqualsExcludingPort(other_port));
  SystemAddress wrong_family = a;
  wrong_family.socketAddress.sin_family = AF_INET6;
  // Even a value compared with itself is unequal once its family is not IPv4.
  EXPECT_FALSE(wrong_family == wrong_family);
  RakNetGUID g1(42);
  RakNetGUID g2(42);
  g2.systemIndex = 3;
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(RakNetGUID(), UNASSIGNED_RAKNET_GUID);
}

TEST(SystemAddress, OrderReadsStoredBytesInHostOrder) {
  SystemAddress port1("1.1.1.1", 1);
  SystemAddress port256("1.1.1.1", 256);
  // Port 1 is stored as 00 01 and reads as 256, so it sorts after port 256.
  EXPECT_TRUE(port256 < port1);  // stored 01 00 reads as 1 on x86-64
  EXPECT_FALSE(port1 < port256);
}

TEST(SystemAddress, HashChainsTwoIncrementalHashes) {
  // The fixed value guards the seed, the order of port before address and the byte order; a change
  // to any of them would alter existing hashes.
  EXPECT_EQ(SystemAddress::ToInteger(SystemAddress("127.0.0.1", 7777)), 0x775e8aa0u);
  SystemAddress indexed("127.0.0.1", 7777);
  indexed.systemIndex = 5;
  EXPECT_EQ(SystemAddress::ToInteger(indexed), 0x775e8aa0u);
}

TEST(SocketDescriptor, DefaultsAndBoundedHostCopy) {
  SocketDescriptor d;
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.hostAddress[0], '\0');
  EXPECT_EQ(d.addressFamily, 2);
  EXPECT_TRUE(d.blocking);
  std::string long_host(100, '1');
  SocketDescriptor bounded(5, long_host.c_str());
  // The 100-character host is cut to 31 characters, and building a string from the array relies on
  // the terminator after them.
  EXPECT_EQ(std::string(bounded.hostAddress).size(), 31u);
}

}  // namespace
}  // namespace RakNet
