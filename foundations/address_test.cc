/*
 * Checks how socket addresses are built, printed, compared, hashed and looked up. Numeric hosts go
 * through Address::Resolve with a time-out of 0, while "localhost" takes the slower name path with
 * ten seconds to spare. Equality and hash are tested together because addresses serve as hash-map
 * keys. The last tests cover the two error translations, from getaddrinfo codes to socket codes
 * and from those to the network codes that shunt::ResolveAddress reports.
 */
#include "foundations/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <limits>

#include "foundations/resolve_address.h"

namespace quendalith::shunt::netcore {
namespace {

using Family = Address::Family;

// For numeric hosts only: the time-out of 0 leaves no time for a name look-up. The checks are
// EXPECT because gtest's ASSERT macros need a function that returns void.
Address Parse(Family family, const char* host, std::uint16_t port) {
  auto resolved = Address::Resolve(family, host, port, 0);
  EXPECT_TRUE(resolved.ok()) << host << ": " << (resolved.ok() ? "" : resolved.message());
  EXPECT_EQ(resolved.value().size(), 1u);
  return resolved.value().front();
}

// Fills the sockaddr by hand because Address::Resolve has no parameter for a scope id or flow
// information. `host` must be a numeric IPv6 address, since inet_pton looks up no names.
Address V6WithScope(const char* host, std::uint16_t port, std::uint32_t scope,
                    std::uint32_t flow) {
  AddressImpl impl;
  auto& v6 = *reinterpret_cast<sockaddr_in6*>(&impl.storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  inet_pton(AF_INET6, host, &v6.sin6_addr);
  v6.sin6_scope_id = scope;
  v6.sin6_flowinfo = flow;
  impl.length = sizeof(v6);
  return Address(impl);
}

TEST(Address, NumericHostsParseAtOnceWhateverTheTimeout) {
  struct Case {
    Family family;
    const char* host;
    std::uint16_t port;
    Family expected_family;
    const char* text;
    const char* host_text;
  };
  // The ports include both ends of the range, 0 and 65535. IPv6 text needs brackets once a port
  // follows, as "::1:7777" would itself read as an address; address_string() has no port and so no
  // brackets.
  const Case cases[] = {
      {Family::UNSPECIFIED, "127.0.0.1", 80, Family::IPV4, "127.0.0.1:80", "127.0.0.1"},
      {Family::IPV4, "127.0.0.1", 65535, Family::IPV4, "127.0.0.1:65535", "127.0.0.1"},
      {Family::UNSPECIFIED, "::1", 7777, Family::IPV6, "[::1]:7777", "::1"},
      {Family::IPV6, "2001:db8::1", 0, Family::IPV6, "[2001:db8::1]:0", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const Address a = Parse(c.family, c.host, c.port);
    EXPECT_EQ(a.family(), c.expected_family);
    EXPECT_EQ(a.port(), c.port);
    EXPECT_EQ(a.string(), c.text);
    EXPECT_EQ(a.address_string(), c.host_text);
  }
}

TEST(Address, WildcardIsTheAnyAddressOfTheFamily) {
  auto v4 = Address::Wildcard(Family::IPV4, 0);
  ASSERT_TRUE(v4.ok()) << v4.message();
  EXPECT_EQ(v4.value().string(), "0.0.0.0:0");
  auto v6 = Address::Wildcard(Family::IPV6, 7777);
  ASSERT_TRUE(v6.ok()) << v6.message();
  EXPECT_EQ(v6.value().string(), "[::]:7777");
  // Which family an unspecified wildcard gets is left open, so only the port and the presence of a
  // real family are checked.
  auto any = Address::Wildcard(Family::UNSPECIFIED, 9);
  ASSERT_TRUE(any.ok()) << any.message();
  EXPECT_EQ(any.value().port(), 9);
  EXPECT_NE(any.value().family(), Family::UNSPECIFIED);
}

TEST(Address, EmptyAddressIsInvalidButEqualToAnotherEmpty) {
  const Address empty;
  EXPECT_EQ(empty.family(), Family::UNSPECIFIED);
  EXPECT_EQ(empty.port(), 0);
  EXPECT_EQ(empty.length(), sizeof(sockaddr_storage));
  EXPECT_EQ(empty.string(), "[invalid address]");
  EXPECT_EQ(empty.address_string(), "[invalid address]");
  // Addresses are hash-map keys: a key must find itself.
  EXPECT_TRUE(empty == empty);
  EXPECT_TRUE(empty == Address());
  EXPECT_FALSE(empty != Address());
  EXPECT_EQ(empty.hash_code(), Address().hash_code());
  qsl::unordered_map<Address, int> peers;
  peers[empty] = 1;
  // The second write must land on the first entry, leaving one entry whose value went from 1 to 2.
  // Were empty addresses unequal, each write would add an entry that no look-up could find.
  peers[Address()] = 2;
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.at(Address()), 2);
}

TEST(Address, EqualityComparesFamilyPortAndAddressBytesOnly) {
  const Address a = Parse(Family::IPV4, "127.0.0.1", 5000);
  Address shorter = a;
  shorter.set_length(100);  // the length never takes part
  EXPECT_EQ(a, shorter);
  EXPECT_NE(a, Parse(Family::IPV4, "127.0.0.1", 5001));
  EXPECT_NE(a, Parse(Family::IPV4, "127.0.0.2", 5000));
  // The IPv4-mapped form holds the same four address bytes at its end but stays a different key:
  // nothing folds it into the IPv4 family.
  EXPECT_NE(a, Parse(Family::IPV6, "::ffff:127.0.0.1", 5000));
  EXPECT_NE(a, Address());

  // IPv6 scope id and flow information are ignored, in equality and hash.
  const Address x = V6WithScope("fe80::1", 443, 1, 0);
  const Address y = V6WithScope("fe80::1", 443, 2, 77);
  EXPECT_EQ(x, y);
  // Equal keys must hash alike, or an unordered map could miss an entry stored under the other
  // scope id.
  EXPECT_EQ(x.hash_code(), y.hash_code());
  EXPECT_NE(x, V6WithScope("fe80::2", 443, 1, 0));
  EXPECT_NE(x, V6WithScope("fe80::1", 444, 1, 0));
}

// Fixed numbers pin the hash itself, where the other tests only compare two hashes with each
// other. A deliberate change to the hash has to update them.
TEST(Address, HashMatchesIndependentlyComputedValues) {
  // Values from a separate implementation of the hash (Python).
  EXPECT_EQ(Parse(Family::IPV4, "192.0.2.1", 7777).hash_code(), 0xa16fa514286u);
  EXPECT_EQ(Parse(Family::IPV6, "2001:db8::1", 443).hash_code(), 0x1028218d4d6b96bu);
  EXPECT_EQ(Address().hash_code(), 0x28cd94bfdeu);
  EXPECT_EQ(std::hash<Address>()(Address()), 0x28cd94bfdeu);
}

TEST(Address, CopiesAndMovesKeepTheSource) {
  const Address a = Parse(Family::IPV6, "::1", 1);
  Address b = a;
  Address c = std::move(b);
  EXPECT_EQ(c, a);
  EXPECT_EQ(b, a);  // a move copies
  Address d;
  d = c;
  EXPECT_EQ(d.string(), "[::1]:1");
}

TEST(Address, ResolvesNamesFromTheHostsFile) {
  // /etc/hosts only: "localhost" never reaches a name server.
  for (Family family : {Family::IPV4, Family::UNSPECIFIED}) {
    auto resolved = Address::Resolve(family, "localhost", 8080, 10000);
    ASSERT_TRUE(resolved.ok()) << resolved.message();
    const auto& list = resolved.value();
    ASSERT_FALSE(list.empty());
    bool loopback_v4 = false;
    // The order and number of results depend on the machine's hosts file, and the unspecified
    // family may add ::1, so the loop searches for 127.0.0.1. Each entry is compared with those
    // before it: for three entries, the pairs (1,0), (2,0) and (2,1).
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].port(), 8080);
      loopback_v4 |= list[i].string() == "127.0.0.1:8080";
      for (std::size_t j = 0; j < i; ++j) EXPECT_NE(list[i], list[j]) << "duplicate";
    }
    EXPECT_TRUE(loopback_v4);
  }
}

TEST(Address, HugeTimeOutIsCappedNotWrapped) {
  // A time-out near 2^64 ms once overflowed the wait into "already past".
  auto resolved = Address::Resolve(Family::IPV4, "localhost", 1,
                                   std::numeric_limits<std::uint64_t>::max());
  // A wait that had wrapped into the past would end in an error here, not in an address.
  ASSERT_TRUE(resolved.ok()) << resolved.message();
  EXPECT_EQ(resolved.value().front().string(), "127.0.0.1:1");
}

TEST(Address, ResolverFailureCodes) {
  struct Case {
    int gai;
    ErrorCode code;
  };
  // Three codes mean that the name has no usable address, two that the servers gave no usable
  // answer, and bad flags count as invalid state. Everything else falls to OTHER, even 0, which
  // getaddrinfo returns for success.
  const Case cases[] = {
      {EAI_BADFLAGS, ErrorCode::INVALID_STATE},  {EAI_NONAME, ErrorCode::ADDRESS_UNAVAILABLE},
      {EAI_AGAIN, ErrorCode::UNREACHABLE},       {EAI_FAIL, ErrorCode::UNREACHABLE},
      {EAI_NODATA, ErrorCode::ADDRESS_UNAVAILABLE}, {EAI_FAMILY, ErrorCode::OTHER},
      {EAI_SOCKTYPE, ErrorCode::OTHER},          {EAI_SERVICE, ErrorCode::OTHER},
      {EAI_ADDRFAMILY, ErrorCode::ADDRESS_UNAVAILABLE}, {EAI_MEMORY, ErrorCode::OTHER},
      {EAI_SYSTEM, ErrorCode::OTHER},            {EAI_OVERFLOW, ErrorCode::OTHER},
      {EAI_INPROGRESS, ErrorCode::OTHER},        {0, ErrorCode::OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gai);
    EXPECT_EQ(detail::GaiErrorToErrorCode(c.gai), c.code);
  }
}

// The time-out of 0 shows that an empty host needs no look-up. This form yields a single address,
// not a list, so for "localhost" only the port is certain: either family may come first.
TEST(ResolveAddress, EmptyHostIsTheIpv4WildcardOthersResolve) {
  auto any = shunt::ResolveAddress("", 5000, 0);
  ASSERT_TRUE(any.ok()) << any.message();
  EXPECT_EQ(any.value().string(), "0.0.0.0:5000");
  auto v6 = shunt::ResolveAddress("::1", 6000, 0);
  ASSERT_TRUE(v6.ok()) << v6.message();
  EXPECT_EQ(v6.value().string(), "[::1]:6000");
  auto name = shunt::ResolveAddress("localhost", 6001, 10000);
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(name.value().port(), 6001);
}

// Inside this namespace a plain ErrorCode is the socket layer's enum and hides shunt::ErrorCode,
// hence the qualified names. Only INVALID_STATE keeps a meaning of its own; the other three become
// RESOLUTION, so a caller cannot tell a time-out from an unknown name by the code.
TEST(ResolveAddress, SocketCodesBecomeNetworkCodes) {
  struct Case {
    ErrorCode from;
    shunt::ErrorCode to;
  };
  const Case cases[] = {
      {ErrorCode::INVALID_STATE, shunt::ErrorCode::INVALID_ARGUMENT},
      {ErrorCode::TIMED_OUT, shunt::ErrorCode::RESOLUTION},
      {ErrorCode::ADDRESS_UNAVAILABLE, shunt::ErrorCode::RESOLUTION},
      {ErrorCode::OTHER, shunt::ErrorCode::RESOLUTION},
  };
  for (const Case& c : cases) EXPECT_EQ(shunt::detail::ToNetworkErrorCode(c.from), c.to);
}

}  // namespace
}  // namespace quendalith::shunt::netcore
