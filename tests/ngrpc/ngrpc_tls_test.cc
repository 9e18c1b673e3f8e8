// The TLS transport against the scripted HTTP/2 server over Python's ssl,
// with a CA and leaves made at test time by the openssl CLI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ngrpc/protocol_channel.h"
#include "ngrpc/tls.h"
#include "tests/ngrpc/peer_process.h"

namespace quendalith::ngrpc {
namespace {

using testing::PeerProcess;
using testing::SourcePath;

// A file that cannot be opened reads as an empty string, so a missing file only shows up in what
// the caller does with the text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/ngrpc_tls_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    const std::string d = *dir_;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // After the exec, everything the script prints goes to the log file, which the assertion below
    // shows on failure. The shell function leaf takes a name and a subjectAltName list: "leaf
    // wrong DNS:elsewhere.test" writes wrong.key, wrong.csr and wrong.ext, then wrong.pem signed
    // by ca.pem. The second CA, other.pem, signs nothing and serves as a root that must not match.
    const std::string script =
        "cd " + d + " && set -e; exec >log 2>&1;"
        "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=ngrpc-test-ca;"
        "openssl req -x509" + ec + "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca;"
        "leaf() { openssl req" + ec + "-keyout $1.key -out $1.csr -subj /CN=$1;"
        "  printf 'subjectAltName=%s\\n' \"$2\" > $1.ext;"
        "  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        "    -out $1.pem -extfile $1.ext; };"
        "leaf leaf DNS:localhost,IP:127.0.0.1;"
        "leaf wrong DNS:elsewhere.test";
    ASSERT_EQ(std::system(("/bin/sh -c '" + Escape(script) + "'").c_str()), 0)
        << ReadFile(d + "/log");
    ca_ = new std::string(ReadFile(d + "/ca.pem"));
    other_ = new std::string(ReadFile(d + "/other.pem"));
    // The peers start last because their arguments name the certificate files made above. They
    // differ in one respect each: only12_ is held to TLS 1.2, and wrong_ presents a certificate
    // for another host name.
    good_ = Start("leaf", "1.2", "1.3");
    only12_ = Start("leaf", "1.2", "1.2");
    wrong_ = Start("wrong", "1.2", "1.3");
  }
  // Deleting a peer closes its standard input and waits for it to exit, so the processes are gone
  // before their directory is removed. The error_code overload keeps a failed removal from
  // throwing.
  static void TearDownTestSuite() {
    delete good_;
    delete only12_;
    delete wrong_;
    std::error_code ignored;
    std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
    delete ca_;
    delete other_;
  }
  // Makes text fit between single quotes in a shell command. Each quote becomes '\'' (close,
  // escaped quote, reopen), so a'b turns into a'\''b; the printf format in the script needs this.
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }
  // The PeerProcess constructor blocks until the port line arrives, so the returned peer can be
  // connected to at once. A failed start is recorded but still returns the object, which the
  // caller must delete.
  static PeerProcess* Start(const std::string& leaf, const char* min, const char* max) {
    auto* peer = new PeerProcess({SourcePath("h2_peer.py"), "--tls", *dir_ + "/" + leaf + ".pem",
                                  *dir_ + "/" + leaf + ".key", "--min", min, "--max", max});
    EXPECT_NE(peer->port(), 0);
    return peer;
  }

  // The roots are PEM text, not paths. Version limits are 0 for TLS 1.2 and 1 for TLS 1.3, so the
  // defaults allow both. A handshake failure comes back in this result and not from a later call.
  static Result<std::shared_ptr<ProtocolChannel>, StatusCode> Connect(
      const PeerProcess& peer, const char* host, std::vector<std::string> roots,
      std::uint32_t min = 0, std::uint32_t max = 1) {
    TlsOptions options;
    for (auto& r : roots) options.trusted_roots.emplace_back(r.c_str());
    options.min_version = min;
    options.max_version = max;
    return ProtocolChannel::Create(host, static_cast<std::uint16_t>(peer.port()),
                                   CreateTlsTransport(options, 5000));
  }

  // Sends the two bytes "hi" and reads one response. Finish runs even when Send or Receive fails,
  // because its status is what tells the caller why; the returned text is then whatever was
  // received, possibly nothing.
  static std::string Call(ProtocolChannel& channel, const char* path, Status* status = nullptr) {
    auto call = channel.MakeCall(path, ClientContext{5000, {}});
    const std::uint8_t body[] = {'h', 'i'};
    qsl::vector<std::uint8_t> response;
    if (call.Send(body, 2)) (void)call.Receive(response);
    Status s = call.Finish();
    if (status != nullptr) *status = s;
    return std::string(response.begin(), response.end());
  }

  // These are static because SetUpTestSuite runs once, without a fixture object, and the tests
  // share what it makes. As raw pointers they live until TearDownTestSuite deletes them.
  static std::string* dir_;
  static std::string* ca_;
  static std::string* other_;
  static PeerProcess* good_;
  static PeerProcess* only12_;
  static PeerProcess* wrong_;
};

std::string* TlsTest::dir_ = nullptr;
std::string* TlsTest::ca_ = nullptr;
std::string* TlsTest::other_ = nullptr;
PeerProcess* TlsTest::good_ = nullptr;
PeerProcess* TlsTest::only12_ = nullptr;
PeerProcess* TlsTest::wrong_ = nullptr;

TEST_F(TlsTest, VersionsWithinTheLimitsSucceed) {
  struct Case {
    const char* host;
    std::uint32_t min, max;
    const char* version;
  };
  for (const Case& c : {Case{"localhost", 0, 1, "TLSv1.3"}, Case{"127.0.0.1", 0, 1, "TLSv1.3"},
                        Case{"localhost", 0, 0, "TLSv1.2"}, Case{"localhost", 1, 1, "TLSv1.3"}}) {
    SCOPED_TRACE(std::string(c.host) + " " + c.version);
    auto channel = Connect(*good_, c.host, {*ca_}, c.min, c.max);
    ASSERT_TRUE(channel.ok()) << channel.message();
    Status status;
    EXPECT_EQ(Call(**channel, "/s/version", &status), c.version);
    EXPECT_EQ(status.code, StatusCode::OK) << status.message;
    // A second call on the same channel shows that the connection stays usable after the first.
    EXPECT_EQ(Call(**channel, "/s/echo"), "hi");
  }
  // The client allows both versions and the peer only 1.2, so the two must settle on the lower
  // one.
  auto channel = Connect(*only12_, "localhost", {*ca_}, 0, 1);
  ASSERT_TRUE(channel.ok()) << channel.message();
  EXPECT_EQ(Call(**channel, "/s/version"), "TLSv1.2");
}

TEST_F(TlsTest, FailuresAreClear) {
  struct Case {
    const char* name;
    PeerProcess* peer;
    const char* host;
    std::vector<std::string> roots;
    std::uint32_t min, max;
    std::vector<const char*> texts;
  };
  // Each case changes one thing from a working connection: the roots, the peer's certificate or
  // the version limits. The texts are fragments that must all occur in the message.
  const Case cases[] = {
      {"untrusted root", good_, "localhost", {*other_}, 0, 1,
       {"TLS handshake failed", "certificate verify failed",
        "unable to get local issuer certificate"}},
      {"no roots", good_, "localhost", {}, 0, 1, {"TLS handshake failed", "certificate verify failed"}},
      {"host-name mismatch", wrong_, "localhost", {*ca_}, 0, 1,
       {"TLS handshake failed", "hostname mismatch"}},
      {"version outside the limits", only12_, "localhost", {*ca_}, 1, 1,
       {"TLS handshake failed", "alert protocol version"}},
      {"malformed root", good_, "localhost", {"not a certificate"}, 0, 1,
       {"failed to read X509 certificate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = Connect(*c.peer, c.host, c.roots, c.min, c.max);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().code, StatusCode::INTERNAL);
    const std::string message(channel.message().c_str());
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("error connecting to " + std::string(c.host) + ":", 0), 0u) << message;
    for (const char* text : c.texts) EXPECT_NE(message.find(text), std::string::npos) << message;
  }
}

// 3,000,000 bytes is far above HTTP/2's initial 65,535-byte window and needs at least 184 TLS
// records of 16,384 bytes. The request body is the wanted size in decimal.
TEST_F(TlsTest, LargeResponseNeedsWindowUpdatesAndManyRecords) {
  auto channel = Connect(*good_, "localhost", {*ca_});
  ASSERT_TRUE(channel.ok()) << channel.message();
  auto call = (*channel)->MakeCall("/s/big", ClientContext{30000, {}});
  const std::string count = "3000000";
  ASSERT_TRUE(call.Send(reinterpret_cast<const std::uint8_t*>(count.data()),
                        static_cast<std::uint32_t>(count.size())));
  qsl::vector<std::uint8_t> response;
  EXPECT_TRUE(call.Receive(response));
  EXPECT_EQ(call.Finish().code, StatusCode::OK);
  ASSERT_EQ(response.size(), 3000000u);
  std::size_t wrong = 0;
  // Byte i must equal i % 251. As 251 is prime, the pattern does not line up with power-of-two
  // chunks: byte 16,384 must be 69, not 0, so a lost or repeated record shows. Counting mismatches
  // gives one failure instead of one per byte.
  for (std::size_t i = 0; i < response.size(); ++i) wrong += response[i] != i % 251;
  EXPECT_EQ(wrong, 0u);
}

TEST_F(TlsTest, DataBeforeCloseNotifyIsDelivered) {
  auto channel = Connect(*good_, "localhost", {*ca_});
  ASSERT_TRUE(channel.ok()) << channel.message();
  Status status;
  EXPECT_EQ(Call(**channel, "/s/close_notify", &status), "hi");
  EXPECT_EQ(status.code, StatusCode::OK) << status.message;
  // The first call succeeded although the peer closed behind it; the closure must surface as the
  // status of the next call on the same channel.
  Call(**channel, "/s/echo", &status);
  EXPECT_EQ(status.code, StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.message, "remote peer closed the connection");
}

}  // namespace
}  // namespace quendalith::ngrpc
