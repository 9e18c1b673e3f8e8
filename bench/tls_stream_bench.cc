// TLS on one stream in this process, both ends on one thread: 64 KiB writes
// of framed 256-byte messages encrypted by the client and decrypted by the
// server, the way a TCP connection of the library does it (its client
// settings, records handed to the socket's write buffer, ciphertext read in
// place from the socket's read buffer, plaintext in 16 KiB reads). The
// anchors: stock OpenSSL (default settings, memory BIOs, the ciphertext
// copied out of one and into the other) and the cipher alone (AES-256-GCM,
// the suite both negotiate here, sealing and opening the same bytes in
// 16 KiB records: the floor of what TLS can cost). Both ends run on one
// thread, so the time per message is the CPU both ends spend; the ratios
// (our messages per second / the anchor's) are printed at the end, with
// the cost of a write that spills one message into a record of its own.
// Every row runs three times, all in random order; the ratios are of the
// medians (on a shared machine, more: --benchmark_repetitions=8).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "bench/plain_socket_pair.h"
#include "bench/ratio_reporter.h"
#include "foundations/openssl_setup.h"
#include "foundations/ssl_context.h"
#include "shunt/tcp/tls_memory_bio.h"
#include "shunt/tcp/tls_stream_bio.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt::connection;
namespace netcore = quendalith::shunt::netcore;

constexpr std::size_t kMessage = 256;
constexpr std::size_t kWrite = 65536;
constexpr std::size_t kChunk = 16384;

const bench::TestCertificate& Certificate() {
  static const bench::TestCertificate made = bench::TestCertificate::Make();
  return made;
}

SslContextPtr ServerContext() {
  EnsureSslIsInitialized();
  SslContextPtr context = CreateSslContext(TLS_server_method()).value();
  auto certificate = ReadCertificate(Certificate().certificate.c_str()).value();
  auto key = ReadPrivateKey(Certificate().private_key.c_str()).value();
  (void)SetSslCertificate(context.get(), certificate.get());
  (void)SetSslPrivateKey(context.get(), key.get());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

SslContextPtr ClientContext(bool ours) {
  EnsureSslIsInitialized();
  SslContextPtr context = CreateSslContext(TLS_client_method()).value();
  if (ours) {
    // As a TCP shard sets up its client connections.
    SSL_CTX_set_options(context.get(), SSL_OP_ALL | SSL_OP_NO_SSLv3);
    SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
  }
  auto certificate = ReadCertificate(Certificate().certificate.c_str()).value();
  (void)AddSslTrustedCertificate(context.get(), certificate.get());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

// Varint-framed 256-byte messages, as many as fit in `limit` bytes (64 KiB
// by default).
std::string FramedWrite(std::size_t limit = kWrite) {
  std::string bytes;
  while (bytes.size() + 2 + kMessage <= limit) {
    bytes.push_back(static_cast<char>(0x80 | (kMessage & 0x7f)));
    bytes.push_back(static_cast<char>(kMessage >> 7));
    bytes.append(kMessage, 'm');
  }
  return bytes;
}

struct Socket {
  InternalMetrics metrics;
  BufferedSocket socket{netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value(),
                        metrics};
};

void Carry(BufferedSocket& from, BufferedSocket& to) { TakeInto(from.write_buf, to.read_buf); }

void LibraryStream(benchmark::State& state, std::size_t write_limit) {
  SslContextPtr server_context = ServerContext();
  SslContextPtr client_context = ClientContext(true);
  SslPtr client = std::move(StartTlsHandshake(client_context.get(), false, 1).value()[0]);
  SslPtr server = std::move(StartTlsHandshake(server_context.get(), true, 1).value()[0]);
  Socket c, s;
  bool done = false;
  for (int round = 0; round < 20 && !done; ++round) {
    auto a = DoTlsHandshake(c.socket, client.get());
    Carry(c.socket, s.socket);
    auto b = DoTlsHandshake(s.socket, server.get());
    Carry(s.socket, c.socket);
    done = a.ok() && b.ok() && a.value() && b.value();
  }
  if (!done) {
    state.SkipWithError("handshake failed");
    return;
  }
  (void)DoTlsHandshake(c.socket, client.get());
  c.socket.read_buf.clear();
  const std::string data = FramedWrite(write_limit);
  const std::size_t messages = data.size() / (kMessage + 2);
  ByteBuffer plaintext;
  std::size_t received = 0;
  for (auto _ : state) {
    if (SSL_write(client.get(), data.data(), static_cast<int>(data.size())) <= 0) break;
    (void)TakeTlsStreamOutput(SSL_get_wbio(client.get()));
    Carry(c.socket, s.socket);
    BufferToBio(s.socket.read_buf, SSL_get_rbio(server.get()));
    while (true) {
      std::uint8_t* room = plaintext.extend_back(kChunk);
      const int read = SSL_read(server.get(), room, static_cast<int>(kChunk));
      if (read <= 0) {
        plaintext.consume_back(kChunk);
        break;
      }
      plaintext.consume_back(kChunk - static_cast<std::size_t>(read));
    }
    received += plaintext.size();
    plaintext.clear();
  }
  if (received != data.size() * state.iterations()) state.SkipWithError("bytes lost");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages));
  state.counters["suite"] = SSL_CIPHER_get_id(SSL_get_current_cipher(client.get())) & 0xffff;
}

void BM_LibraryStream(benchmark::State& state) { LibraryStream(state, kWrite); }

// Writes the size of a worker's upstream batches: two full records, and two
// full records plus one message, which takes a third record of its own.
// What a record that small costs both ends, per message.
void BM_LibraryStreamTwoRecords(benchmark::State& state) { LibraryStream(state, 2 * kChunk); }
void BM_LibraryStreamSpilledRecord(benchmark::State& state) {
  LibraryStream(state, 2 * kChunk + 2 + kMessage);
}

void BM_StockOpenSsl(benchmark::State& state) {
  SslContextPtr server_context = ServerContext();
  SslContextPtr client_context = ClientContext(false);
  SslPtr client(SSL_new(client_context.get()), &SSL_free);
  SslPtr server(SSL_new(server_context.get()), &SSL_free);
  SSL_set_bio(client.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_bio(server.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  std::string wire(1 << 20, 0);
  auto pump = [&](SSL* from, SSL* to) {
    int n;
    while ((n = BIO_read(SSL_get_wbio(from), wire.data(), static_cast<int>(wire.size()))) > 0) {
      BIO_write(SSL_get_rbio(to), wire.data(), n);
    }
  };
  for (int round = 0; round < 20 && !(SSL_is_init_finished(client.get()) &&
                                      SSL_is_init_finished(server.get()));
       ++round) {
    (void)SSL_do_handshake(client.get());
    pump(client.get(), server.get());
    (void)SSL_do_handshake(server.get());
    pump(server.get(), client.get());
  }
  (void)SSL_do_handshake(client.get());
  const std::string data = FramedWrite();
  const std::size_t messages = data.size() / (kMessage + 2);
  std::string plaintext(kWrite, 0);
  std::size_t received = 0;
  for (auto _ : state) {
    if (SSL_write(client.get(), data.data(), static_cast<int>(data.size())) <= 0) break;
    pump(client.get(), server.get());
    int read;
    while ((read = SSL_read(server.get(), plaintext.data(), static_cast<int>(kChunk))) > 0) {
      received += static_cast<std::size_t>(read);
    }
  }
  if (received != data.size() * state.iterations()) state.SkipWithError("bytes lost");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages));
  state.counters["suite"] = SSL_CIPHER_get_id(SSL_get_current_cipher(client.get())) & 0xffff;
}

// Seals each 16 KiB record and opens it again: no record layer, no BIO.
void BM_CipherAlone(benchmark::State& state) {
  const std::string data = FramedWrite();
  const std::size_t messages = data.size() / (kMessage + 2);
  unsigned char key[32] = {1, 2, 3};
  unsigned char iv[12] = {4, 5, 6};
  unsigned char tag[16];
  std::string sealed(kChunk + 16, 0);
  std::string opened(kChunk + 16, 0);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(seal, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex(open, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  bool ok = true;
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      const int size = static_cast<int>(std::min(kChunk, data.size() - at));
      auto* out = reinterpret_cast<unsigned char*>(sealed.data());
      auto* back = reinterpret_cast<unsigned char*>(opened.data());
      int n = 0;
      int m = 0;
      ++iv[11];
      EVP_EncryptInit_ex(seal, nullptr, nullptr, key, iv);
      EVP_EncryptUpdate(seal, out, &n, reinterpret_cast<const unsigned char*>(data.data() + at),
                        size);
      EVP_EncryptFinal_ex(seal, out + n, &m);
      EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
      EVP_DecryptInit_ex(open, nullptr, nullptr, key, iv);
      EVP_DecryptUpdate(open, back, &n, out, size);
      EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag);
      ok = EVP_DecryptFinal_ex(open, back + n, &m) == 1 && ok;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  if (!ok) state.SkipWithError("tag mismatch");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages));
}

BENCHMARK(BM_CipherAlone);
BENCHMARK(BM_StockOpenSsl);
BENCHMARK(BM_LibraryStream);
BENCHMARK(BM_LibraryStreamTwoRecords);
BENCHMARK(BM_LibraryStreamSpilledRecord);

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_StockOpenSsl", "BM_LibraryStream",
        "TLS stream messages per second, library / stock OpenSSL over memory BIOs"},
       {"BM_CipherAlone", "BM_LibraryStream",
        "TLS stream messages per second, library / the cipher alone"},
       {"BM_LibraryStreamTwoRecords", "BM_LibraryStreamSpilledRecord",
        "TLS stream messages per second, a write spilling into a third record / two full "
        "records"}},
      3);
}
