// The datagram session machinery against anchors run in the same program:
//  - insecure sessions over loopback UDP (1000-byte payloads, 128 per
//    iteration through SessionManager::Send and InputDatagram) beside plain
//    sendmmsg/recvmmsg of the same datagrams (batched, as the library's
//    layer is: the main anchor) and a sendto/recvfrom loop (one call each);
//  - DTLS payloads of 1161 bytes sealed and sent by an established session
//    (into a layer that drops them) beside EVP ChaCha20-Poly1305 sealing of
//    the same bytes;
//  - a hello flood on a server: cookie echoes with bad cookies from many
//    sources through the server's pending session, beside one SHA-256 over
//    the same bytes (a rejected cookie costs five).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bench/plain_mmsg.h"
#include "bench/ratio_reporter.h"
#include "foundations/logsink_config.h"
#include "foundations/testing/self_signed_identity.h"
#include "foundations/udp_socket.h"
#include "shunt/datagram/cookie_verification.h"
#include "shunt/datagram/session_manager.h"
#include "shunt/runtime/udp_datagram_layer.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt::datagram;
using shunt::netcore::Address;
using shunt::netcore::UdpSocket;

// Shared by the session row and both plain UDP anchors, so one iteration of each moves the same
// 128 datagrams and their times per iteration can be divided directly.
constexpr int kBatch = 128;
constexpr std::size_t kPayload = 1000;

Address Loopback(std::uint16_t port) {
  return shunt::netcore::detail::LoopbackAddress(Address::Family::IPV4, port);
}

// Binds to port 0, so the kernel picks a free port; callers read it back through local_address().
// The buffers are asked for at 4 MiB because one thread sends a whole batch before it receives
// anything: 128 datagrams of 1005 bytes are 128,640 bytes that must wait in the receiver's socket.
UdpSocket Bound() {
  UdpSocket s = UdpSocket::Create(Address::Family::IPV4).value();
  (void)s.Bind(Loopback(0));
  (void)s.SetRecvBufferSize(4 << 20);
  (void)s.SetSendBufferSize(4 << 20);
  return s;
}

// The raw descriptor for the anchors' direct system calls. The UdpSocket still owns it, so it must
// outlive every use of the number.
int Fd(const UdpSocket& s) { return shunt::netcore::detail::GetImpl(s)->descriptor; }

// Turns the manager's callbacks into counters that the benchmark loops poll: `established` ends a
// handshake loop, `payloads` tells how much of a batch has arrived. Payloads are counted and
// dropped, so no application work is added to the measured path.
struct Counter : SessionManager::Callbacks {
  int established = 0;
  std::uint64_t payloads = 0;
  Session* last = nullptr;
  void OnEstablishmentSuccess(Session* s) override {
    ++established;
    last = s;
  }
  void OnEstablishmentFailure(Session*, const ErrorT<shunt::ErrorCode>&) override {}
  void OnReceiveApplicationPayload(Session*, ByteBuffer&&) override { ++payloads; }
  void OnKill(Session*) override {}
  void OnTick() override {}
};

// One endpoint: a session manager with everything it is built from. Member order matters, since
// the coordinator is constructed from the logger and metrics, and the manager from all three;
// destruction runs backwards, so the manager goes while `events` and the rest still exist. The
// layer is borrowed and must outlive this object.
struct Manager {
  Manager(DatagramLayer& layer, SessionManager::Parameters parameters = {})
      : logger(logging::LogsinkConfigs{}),
        coordinator(layer, logger, metrics),
        manager(parameters, coordinator, layer, logger, metrics) {
    manager.SetCallbacks(events);
  }
  logging::Logger logger;
  InternalMetrics metrics;
  SessionManager::ShardCoordinator coordinator;
  Counter events;
  SessionManager manager;
};

// Hands received datagrams to the manager until Receive returns an error, which is also how an
// empty socket shows. The wait applies to the first receive only: once something has arrived, the
// rest is drained without waiting again.
void Feed(UdpDatagramLayer& layer, Manager& m, std::optional<std::uint64_t> wait) {
  for (;;) {
    auto r = layer.Receive(wait);
    if (!r.ok()) return;
    m.manager.InputDatagram(*r->sender, ByteBuffer(r->bytes.data(), r->bytes.size()));
    wait.reset();
  }
}

// One thread plays both ends, so sending, receiving and session work of client and server all
// count in the time. The handshake is finished before the timed loop starts.
void BM_InsecureSessionDatagrams(benchmark::State& state) {
  UdpDatagramLayer client_layer = UdpDatagramLayer::Create(Bound(), true).value();
  UdpDatagramLayer server_layer = UdpDatagramLayer::Create(Bound(), false).value();
  Manager client(client_layer);
  Manager server(server_layer);
  server.manager.AllowNewIncomingConnections(true, 10000);
  // No certificate is passed here, where DtlsPair hands over the server's; this is the insecure
  // variant.
  Session* session = client.manager.CreateClientSession(server_layer.local_address().value(),
                                                        std::nullopt, 0, 10000);
  client.manager.InitiateClientSession(session);
  // Each round lets the client act, the server read and answer, and the client read the answer.
  // The cap of 1000 rounds turns a handshake that never completes into a skipped row instead of a
  // hang.
  for (int i = 0; i < 1000 && client.events.established == 0; ++i) {
    client.manager.Tick();
    Feed(server_layer, server, 2);
    server.manager.Tick();
    Feed(client_layer, client, 2);
  }
  if (client.events.established == 0) {
    state.SkipWithError("no session");
    return;
  }
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  for (auto _ : state) {
    // The target builds on the running total, as the counter is never reset between iterations:
    // with 256 payloads counted so far, this batch ends at 384.
    const std::uint64_t target = server.events.payloads + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      // A fresh buffer per datagram, because Send takes it by move.
      ByteBuffer buffer(32, kPayload, qsl::initial_capacity_tag{});
      buffer.append(payload.data(), payload.size());
      client.manager.Send(session, std::move(buffer));
    }
    (void)client_layer.Flush();
    while (server.events.payloads < target) {
      auto r = server_layer.Receive(1000);
      if (!r.ok()) {
        // UDP does not resend, so a lost datagram would leave the count short of its target for
        // good. A timeout therefore ends the row with an error, while other receive errors are
        // simply retried.
        if (r.error().code == shunt::netcore::ErrorCode::TIMED_OUT) {
          state.SkipWithError("datagrams lost");
          return;
        }
        continue;
      }
      server.manager.InputDatagram(*r->sender, ByteBuffer(r->bytes.data(), r->bytes.size()));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
// UseRealTime also appends "/real_time" to the row's name, and main looks the row up under that
// full name.
BENCHMARK(BM_InsecureSessionDatagrams)->UseRealTime();

// Sends the whole batch and then receives it, one system call per datagram, in the same
// single-threaded order as the session row.
void BM_PlainSendtoRecvfrom(benchmark::State& state) {
  UdpSocket sender = Bound();
  UdpSocket receiver = Bound();
  const Address to = receiver.local_address().value();
  // 1000 + 1 + 4 = 1005 bytes, so the anchor's datagrams carry the session's header bytes as well
  // as its payload.
  const std::vector<std::uint8_t> payload(kPayload + 1 + 4, 0x5a);  // header and insecure header
  std::vector<std::uint8_t> buffer(2048);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      (void)::sendto(Fd(sender), payload.data(), payload.size(), 0, to.sockaddr_data(),
                     to.length());
    }
    for (int i = 0; i < kBatch; ++i) {
      (void)::recvfrom(Fd(receiver), buffer.data(), buffer.size(), 0, nullptr, nullptr);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_PlainSendtoRecvfrom)->UseRealTime();

void BM_PlainSendmmsgRecvmmsg(benchmark::State& state) {
  UdpSocket sender = Bound();
  UdpSocket receiver = Bound();
  const Address to = receiver.local_address().value();
  const std::vector<std::uint8_t> payload(kPayload + 1 + 4, 0x5a);  // header and insecure header
  bench::PlainMmsg mmsg(kBatch, 2048);
  for (auto _ : state) {
    if (!mmsg.Move(Fd(sender), to.sockaddr_data(), to.length(), Fd(receiver), payload)) {
      state.SkipWithError("sendmmsg/recvmmsg failed");
      // SkipWithError does not leave the loop by itself, hence the break.
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_PlainSendmmsgRecvmmsg)->UseRealTime();

// Two layers joined in memory; one end can be told to drop what it sends.
class MemoryLayer final : public DatagramLayer {
 public:
  // The address is only a label by which sessions tell their peers apart; no socket is opened.
  explicit MemoryLayer(std::uint16_t port) : address_(Loopback(port)) {}
  // Joins one direction only, so a pair needs a call on each side: Send needs `peer_` to deliver,
  // and Receive needs it to name the sender. The peer is not owned. Without a peer, Send counts
  // the bytes and still reports success, which the cookie row relies on.
  void Connect(MemoryLayer* peer) { peer_ = peer; }
  std::uint64_t GetOutboundDatagramPayloadMtu() const override { return 1200; }
  LayerResult SetMode(shunt::netcore::SocketMode) const override { return {}; }
  LayerResult Bind(const Address&) const override { return {}; }
  LayerResult Shutdown() const override { return {}; }
  // Copies the bytes into the peer's inbox, so the caller may reuse its buffer at once. Dropped
  // datagrams are still counted in `sent_bytes`.
  LayerResult Send(const Address&, std::span<const std::uint8_t> bytes) override {
    sent_bytes += bytes.size();
    if (!drop && peer_ != nullptr) {
      peer_->inbox.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    return {};
  }
  // Ignores the wait, since nothing can arrive while the only thread is in here; an empty inbox
  // gives WOULD_BLOCK at once, which ends Feed. `current_` keeps the bytes until the next Receive
  // replaces them, so a datagram has to be used before the next one is asked for.
  Result<ReceivedDatagram, shunt::netcore::ErrorCode> Receive(std::optional<std::uint64_t>) override {
    if (inbox.empty()) return MakeError(shunt::netcore::ErrorCode::WOULD_BLOCK, "empty");
    current_ = std::move(inbox.front());
    inbox.pop_front();
    return ReceivedDatagram{&peer_->address_, current_};
  }
  LayerResult Flush() override { return {}; }
  Result<Address, shunt::netcore::ErrorCode> local_address() const override { return address_; }

  std::deque<std::vector<std::uint8_t>> inbox;
  bool drop = false;
  std::uint64_t sent_bytes = 0;

 private:
  Address address_;
  MemoryLayer* peer_ = nullptr;
  std::vector<std::uint8_t> current_;
};

// Drains this layer's inbox. Answers sent meanwhile go to the peer's inbox, not this one, so the
// loop comes to an end.
void Feed(MemoryLayer& layer, Manager& m) {
  for (;;) {
    auto r = layer.Receive(std::nullopt);
    if (!r.ok()) return;
    m.manager.InputDatagram(*r->sender, ByteBuffer(r->bytes.data(), r->bytes.size()));
  }
}

// 39 bytes below the 1200 that MemoryLayer reports as its MTU, which leaves room for what the
// session adds to each payload.
constexpr std::size_t kDtlsPayload = 1161;

// A client and a server DTLS session joined in memory, established.
struct DtlsPair {
  // Both layers are joined before the first tick, or the opening datagrams would have nowhere to
  // go. The client is given the same certificate the server presents. No waits are needed in the
  // loop because delivery is immediate; a handshake unfinished after 100 rounds is left for the
  // caller to detect through established().
  DtlsPair()
      : identity(quendalith::testing_support::MakeSelfSignedIdentity("bench")),
        client_layer(4000),
        server_layer(5000),
        client(client_layer),
        server(server_layer, ServerParameters(identity)) {
    client_layer.Connect(&server_layer);
    server_layer.Connect(&client_layer);
    server.manager.AllowNewIncomingConnections(true, 10000);
    session = client.manager.CreateClientSession(Loopback(5000), qsl::string(identity.first), 1,
                                                 10000);
    client.manager.InitiateClientSession(session);
    for (int i = 0; i < 100 && client.events.established == 0; ++i) {
      client.manager.Tick();
      Feed(server_layer, server);
      Feed(client_layer, client);
    }
  }
  static SessionManager::Parameters ServerParameters(
      const std::pair<std::string, std::string>& identity) {
    SessionManager::Parameters parameters;
    parameters.certificate = qsl::string(identity.first);
    parameters.private_key = qsl::string(identity.second);
    return parameters;
  }
  bool established() const { return client.events.established != 0; }

  // Declared first because the server's parameters are built from it in the initialiser list; the
  // layers likewise come before the managers that refer to them.
  std::pair<std::string, std::string> identity;
  MemoryLayer client_layer;
  MemoryLayer server_layer;
  Manager client;
  Manager server;
  Session* session = nullptr;
};

void BM_DtlsSessionSend(benchmark::State& state) {
  DtlsPair pair;
  if (!pair.established()) {
    state.SkipWithError("no DTLS session");
    return;
  }
  // Set only after the handshake, which needs delivery. From here on just the sending side is
  // measured, and the server's inbox does not grow with every iteration.
  pair.client_layer.drop = true;
  const std::vector<std::uint8_t> payload(kDtlsPayload, 0x5a);
  for (auto _ : state) {
    ByteBuffer buffer(32, kDtlsPayload, qsl::initial_capacity_tag{});
    buffer.append(payload.data(), payload.size());
    pair.client.manager.Send(pair.session, std::move(buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDtlsPayload));
}
BENCHMARK(BM_DtlsSessionSend);

// Sealed by the client, opened and delivered by the server: both record
// paths, 64 records per batch as a flush sends them.
void BM_DtlsSessionSendReceive(benchmark::State& state) {
  constexpr int kRecords = 64;
  DtlsPair pair;
  if (!pair.established()) {
    state.SkipWithError("no DTLS session");
    return;
  }
  const std::vector<std::uint8_t> payload(kDtlsPayload, 0x5a);
  const std::uint64_t before = pair.server.events.payloads;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      ByteBuffer buffer(32, kDtlsPayload, qsl::initial_capacity_tag{});
      buffer.append(payload.data(), payload.size());
      pair.client.manager.Send(pair.session, std::move(buffer));
    }
    // Draining inside the timed loop puts the server's opening and delivery into the result and
    // empties the inbox before the next batch.
    Feed(pair.server_layer, pair.server);
  }
  // Compared once after the loop, outside the timing: 10 iterations must have raised the count by
  // exactly 640.
  if (pair.server.events.payloads - before !=
      static_cast<std::uint64_t>(state.iterations()) * kRecords) {
    state.SkipWithError("records lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecords * kDtlsPayload));
}
BENCHMARK(BM_DtlsSessionSendReceive);

// The bare cipher work for one payload of the same size. Context and cipher are set up once; only
// the steps that each record needs are repeated.
void BM_EvpChaCha20Poly1305Seal(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const std::vector<std::uint8_t> key(32, 7);
  std::vector<std::uint8_t> nonce(12, 1);
  const std::vector<std::uint8_t> payload(kDtlsPayload, 0x5a);
  std::vector<std::uint8_t> out(kDtlsPayload + 16);
  std::uint8_t aad[13] = {0x17, 0xfe, 0xfd};
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    // Fills the last 8 of the 12 nonce bytes with the counter, so each record is sealed under a
    // different nonce, as the cipher requires for one key.
    std::memcpy(nonce.data() + 4, &sequence, 8);
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
    // A null output marks this input as additional data: authenticated, but not encrypted.
    EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof(aad));
    EVP_EncryptUpdate(ctx, out.data(), &n, payload.data(), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    // Ciphertext takes bytes 0 to 1160 and the 16-byte tag follows at offset 1161, filling the
    // 1177 bytes of `out`.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kDtlsPayload);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDtlsPayload));
}
BENCHMARK(BM_EvpChaCha20Poly1305Seal);

// Cookie echoes with bad cookies, each from a new source port, through a
// server's pending insecure session.
void BM_HelloFloodCookieChecks(benchmark::State& state) {
  // Never connected to a peer, so anything the server sends back is counted and discarded, and
  // datagrams are handed to the manager directly.
  MemoryLayer layer(5000);
  SessionManager::Parameters parameters;
  // Both rate limits are cleared, so that they do not cut in on a stream of new sources arriving
  // as fast as the loop runs.
  parameters.max_new_sessions_per_second.reset();
  parameters.max_new_sessions_per_second_per_peer.reset();
  Manager server(layer, parameters);
  server.manager.AllowNewIncomingConnections(true, 10000);
  // Header: full id; then sequence 0, checksum, 16 bogus cookie bytes.
  std::vector<std::uint8_t> echo = {0x0F, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  echo.resize(echo.size() + kCookieSize, 0xEE);
  std::uint64_t sum = 0 + 16 + 1;  // sequence, length words, id words
  // Adds 0xEE once per two cookie bytes. With 16 bytes that is 8 × 238 = 1904, plus 17 makes 1921
  // or 0x0781, stored high byte first as 0x07 and 0x81.
  for (std::size_t k = 0; k < kCookieSize; k += 2) sum += 0xEE;
  echo[11] = static_cast<std::uint8_t>(sum >> 8);
  echo[12] = static_cast<std::uint8_t>(sum);
  std::uint16_t port = 1;
  for (auto _ : state) {
    server.manager.InputDatagram(Loopback(port++), ByteBuffer(echo.data(), echo.size()));
    // The 16-bit port wraps from 65535 to 0 and is moved on to 1, so port 0 is never used as a
    // source and addresses repeat after 65535 datagrams.
    if (port == 0) port = 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HelloFloodCookieChecks);

void BM_Sha256OfACookieInput(benchmark::State& state) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // 16 + 15 + 16 = 47 bytes, which with SHA-256's padding still fits one 64-byte block, so each
  // digest costs a single compression.
  const std::string input = std::string(16, 's') + "127.0.0.1:12345" + std::string(16, 'i');
  unsigned char digest[32];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, input.data(), input.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sha256OfACookieInput);

}  // namespace

// The two rows of a pair must do equal work per iteration: 128 datagrams, one sealed payload, or
// one check against one digest. If the anchor takes 100 µs and ours 125 µs, the ratio is 0.8.
// BM_DtlsSessionSendReceive handles 64 records per iteration and is in no pair, so it is reported
// on its own.
int main(int argc, char** argv) {
  // Each ratio is the anchor's time over ours: our share of the anchor's
  // throughput.
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_PlainSendmmsgRecvmmsg/real_time", "BM_InsecureSessionDatagrams/real_time",
        "insecure session datagrams/s vs plain sendmmsg/recvmmsg (batched, the main anchor)"},
       {"BM_PlainSendtoRecvfrom/real_time", "BM_InsecureSessionDatagrams/real_time",
        "insecure session datagrams/s vs plain sendto/recvfrom (one call per datagram)"},
       {"BM_EvpChaCha20Poly1305Seal", "BM_DtlsSessionSend",
        "DTLS payload throughput (1161 B) vs EVP ChaCha20-Poly1305 sealing"},
       {"BM_Sha256OfACookieInput", "BM_HelloFloodCookieChecks",
        "hello-flood cookie checks/s vs single SHA-256 digests/s"}},
      3);
}
