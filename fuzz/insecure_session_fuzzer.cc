// Arbitrary datagrams thrown at an established insecure session pair (both
// ends, with and without a session header) and at a server's pending
// session: nothing may crash, and no datagram may end an established
// session or make one of an unknown client without its cookie.
#include <cstdint>
#include <cstdlib>

#include "fuzz/datagram_session_fuzz_support.h"

using namespace quendalith::fuzzing;

namespace {

struct Pair {
  explicit Pair(SessionManager::Parameters parameters)
      : client(link, Ip4(4000), parameters), server(link, Ip4(5000), parameters) {
    server.manager.AllowNewIncomingConnections(true, 1000000);
    session = client.manager.CreateClientSession(Ip4(5000), std::nullopt, 0, 1000000);
    client.manager.InitiateClientSession(session);
    for (int i = 0; i < 20 && server.events.established.empty(); ++i) {
      client.manager.Tick();
      server.Drain();
      client.Drain();
    }
    if (client.events.established.size() != 1 || server.events.established.size() != 1) std::abort();
  }

  void Throw(std::span<const std::uint8_t> bytes, bool at_server) {
    FuzzNode& target = at_server ? server : client;
    const Address from = at_server ? Ip4(4000) : Ip4(5000);
    target.manager.InputDatagram(from, ByteBuffer(bytes.data(), bytes.size()));
    // A stranger: the server's pending session or a rejection.
    server.manager.InputDatagram(Ip4(6000), ByteBuffer(bytes.data(), bytes.size()));
    client.manager.Tick();
    server.manager.Tick();
    server.layer->inbox.clear();
    client.layer->inbox.clear();
    if (!client.events.failed.empty() || !server.events.failed.empty()) std::abort();
    if (client.manager.GetOutboundApplicationPayloadMtu(session) == 0) std::abort();
    // Only the one client was admitted: the stranger has no cookie.
    if (server.events.established.size() != 1) std::abort();
  }

  Link link;
  FuzzNode client;
  FuzzNode server;
  Session* session = nullptr;
};

SessionManager::Parameters HeaderLess() {
  SessionManager::Parameters parameters;
  parameters.header_less_security_layer = 0;
  return parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair* header = new Pair({});
  static Pair* header_less = new Pair(HeaderLess());
  if (size == 0) return 0;
  Pair& pair = (data[0] & 1) != 0 ? *header_less : *header;
  pair.Throw({data + 1, size - 1}, (data[0] & 2) != 0);
  return 0;
}
