// Arbitrary datagrams thrown at DTLS sessions: a listening server (its
// cookie exchange) and a fresh client awaiting the server's first flight.
// Nothing may crash or leak; a failed client is reported once.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/datagram_session_fuzz_support.h"

using namespace quendalith::fuzzing;

namespace {

std::string BioText(BIO* bio) {
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio, &text);
  return std::string(text, static_cast<std::size_t>(n));
}

// A self-signed P-256 identity made in process.
std::pair<std::string, std::string> MakeIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto out = std::make_pair(BioText(cert_bio), BioText(key_bio));
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct Setup {
  Setup() : identity(MakeIdentity()), server(link, Ip4(5000), ServerParameters()),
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
