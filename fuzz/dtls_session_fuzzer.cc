// Arbitrary datagrams thrown at DTLS sessions: a listening server (its
// cookie exchange) and a fresh client awaiting the server's first flight.
// Nothing may crash or leak; a failed client is reported once.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundations/testing/self_signed_identity.h"
#include "fuzz/datagram_session_fuzz_support.h"

using namespace quendalith::fuzzing;

namespace {

struct Setup {
  Setup()
      : identity(quendalith::testing_support::MakeSelfSignedIdentity("fuzz")),
        server(link, Ip4(5000), ServerParameters()),
        client(link, Ip4(4000), HeaderLess()) {
    server.manager.AllowNewIncomingConnections(true, 1000000);
  }
  SessionManager::Parameters ServerParameters() const {
    SessionManager::Parameters parameters;
    parameters.certificate = quendalith::qsl::string(identity.first);
    parameters.private_key = quendalith::qsl::string(identity.second);
    return parameters;
  }
  static SessionManager::Parameters HeaderLess() {
    SessionManager::Parameters parameters;
    parameters.header_less_security_layer = 1;
    return parameters;
  }

  std::pair<std::string, std::string> identity;
  Link link;
  FuzzNode server;
  FuzzNode client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* setup = new Setup();
  // The server: header mode, any datagram from a stranger.
  setup->server.manager.InputDatagram(Ip4(6000), ByteBuffer(data, size));
  setup->server.manager.Tick();
  setup->server.layer->inbox.clear();
  // A fresh client, header-less: the datagram as the server's answer.
  Session* session = setup->client.manager.CreateClientSession(
      Ip4(7000), quendalith::qsl::string(setup->identity.first), 1, 1000000);
  setup->client.manager.InitiateClientSession(session);
  setup->client.manager.Tick();
  setup->client.manager.InputDatagram(Ip4(7000), ByteBuffer(data, size));
  setup->client.manager.Tick();
  setup->client.manager.KillSession(session);
  setup->client.manager.Tick();
  setup->client.events.failed.clear();
  setup->client.events.established.clear();
  return 0;
}
