// The KCP connection protocol's datagram input, under the settings the first
// byte chooses (KCP version, erasure coding, compression, multiplex level).
//
// Bit 7 of that byte clear: the rest is a series of datagrams, each a
// 2-byte little-endian length and its bytes, fed to one protocol; every
// received message is taken and the protocol updated between datagrams.
// Nothing may crash, and flow control must never queue more than its window.
//
// Bit 7 set: a round trip. A client protocol sends messages cut from the
// input; its datagrams reach a server protocol dropped, duplicated or held
// back as the input says, then everything is delivered in order with
// repeated flushes. The server must receive exactly the sent messages, in
// order, and neither end may disconnect.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/logsink_config.h"
#include "shunt/datagram/kcp_protocol.h"
#include "shunt/runtime/connection_impl.h"
#include "shunt/runtime/connection_manager.h"
#include "shunt/runtime/connection_message.h"

namespace {

using namespace quendalith;                // NOLINT
using namespace quendalith::shunt;         // NOLINT
using namespace quendalith::shunt::connection;  // NOLINT
using Bytes = std::vector<std::uint8_t>;

class Silent final : public ConnectionManagerCallbacks {
 public:
  void OnConnectionSuccess(const WorkerConfiguration&, std::uint64_t) override {}
  void OnConnectionFailure(const ErrorT<ErrorCode>&) override {}
  void OnDataReady() override {}
  void OnDisconnect(const ErrorT<ErrorCode>&) override {}
};

// Keeps every datagram the protocol sends, connection header removed.
class Capture final : public Transport {
 public:
  const void* key() const override { return this; }
  qsl::string description() const override { return "fuzz"; }
  std::uint64_t payload_mtu() const override { return 1200; }
  bool is_reliable() const override { return false; }
  void Initiate() override {}
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t) override {
    if (payload.empty()) std::abort();
    payload.consume_front(1);
    sent.emplace_back(payload.begin(), payload.end());
  }
  std::deque<Bytes> sent;
};

std::uint64_t g_now = 1'000'000;

class Factory final : public ConnectionProtocolFactory {
 public:
  ProtocolResult InstantiateClientProtocol(ProtocolInterface& i, const ProtocolSettings& s,
                                           const InternalSettings& n) override {
    return Keep(protocol::KcpProtocol::Create(i, s, n, [] { return g_now; }));
  }
  ProtocolResult InstantiateServerProtocol(ProtocolInterface& i, const ProtocolSettings& s,
                                           const InternalSettings& n) override {
    return Keep(protocol::KcpProtocol::Create(i, s, n, [] { return g_now; }));
  }
  protocol::KcpProtocol* last = nullptr;

 private:
  ProtocolResult Keep(ProtocolResult r) {
    if (r.ok()) last = static_cast<protocol::KcpProtocol*>(r.value().get());
    return r;
  }
};

struct End {
  explicit End(bool server)
      : logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        metrics(std::make_shared<InternalMetrics>()),
        core(logger, metrics, manager_metrics, server, callbacks, global_state) {
    auto t = qsl::make_unique<Capture>();
    transport = t.get();
    core.transport() = qsl::unique_ptr<Transport>(std::move(t));
  }
  bool Start(const ProtocolSettings& s, const InternalSettings& n) {
    if (!core.InstantiateProtocol(factory, s, n).ok()) return false;
    protocol = factory.last;
    return protocol != nullptr;
  }
  void Input(const std::uint8_t* data, std::size_t size) {
    protocol->InputPayload(qsl::small_devector<std::uint8_t>(data, size), 0, 0);
  }

  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<InternalMetrics> metrics;
  InternalMetrics manager_metrics;
  Silent callbacks;
  GlobalProtocolState global_state;
  ConnectionImpl core;
  Capture* transport = nullptr;
  Factory factory;
  protocol::KcpProtocol* protocol = nullptr;
};

struct Choice {
  ProtocolSettings settings;
  InternalSettings internal;
};

Choice Choose(std::uint8_t byte) {
  Choice c;
  c.settings.kcp_settings.emplace();
  const std::uint32_t level = 1 + ((byte >> 4) & 3);
  for (KcpParameters* p : {&c.settings.kcp_settings->client, &c.settings.kcp_settings->server}) {
    p->multiplex_level = level;
    p->update_interval_ms = 10;
  }
  c.settings.flow_control.emplace();
  c.settings.flow_control->client_receive_window_size_bytes = 65536;
  c.settings.flow_control->server_receive_window_size_bytes = 65536;
  if (byte & 4) {
    c.settings.erasure_codec_upstream = ErasureCodecParameters{3, 2, 4};
    c.settings.erasure_codec_downstream = ErasureCodecParameters{3, 2, 4};
  }
  if (byte & 8) {
    c.settings.compression_upstream = CompressionParameters{};
    c.settings.compression_downstream = CompressionParameters{};
  }
  c.internal = InternalSettings::ShuntBinaryInternalSettings();
  c.internal.kcp_version = static_cast<ProtocolSettings_Kcp::Version>((byte & 3) % 3);
  c.internal.max_message_size_bytes = 1 << 20;
  return c;
}

void Drain(End& end) {
  std::uint64_t queued = end.protocol->ReceiveQueueSize();
  while (auto message = end.protocol->Receive()) {
    if (queued-- == 0) std::abort();  // more than the queue said it held
  }
}

void RawDatagrams(const Choice& choice, const std::uint8_t* data, std::size_t size) {
  End end(true);
  if (!end.Start(choice.settings, choice.internal)) return;
  while (size >= 2) {
    std::size_t length = data[0] | (std::size_t{data[1]} << 8);
    data += 2;
    size -= 2;
    if (length > size) length = size;
    end.Input(data, length);
    data += length;
    size -= length;
    if (end.protocol->ReceiveQueueSize() > 65536) std::abort();
    Drain(end);
    end.transport->sent.clear();
    g_now += 3;
    end.protocol->Update();
  }
  end.protocol->Flush();
}

// Moves what `from` sent to `to`; while `plan` lasts each datagram is
// dropped, duplicated, held back or passed as its next byte says.
void Deliver(End& from, End& to, const std::uint8_t*& plan, std::size_t& left,
             std::deque<Bytes>& held) {
  while (!from.transport->sent.empty()) {
    Bytes datagram = std::move(from.transport->sent.front());
    from.transport->sent.pop_front();
    const std::uint8_t action = left > 0 ? *plan : 0;
    if (left > 0) {
      ++plan;
      --left;
    }
    switch (action & 3) {
      case 1: break;  // dropped
      case 2:
        to.Input(datagram.data(), datagram.size());
        to.Input(datagram.data(), datagram.size());
        break;
      case 3: held.push_back(std::move(datagram)); break;
      default: to.Input(datagram.data(), datagram.size());
    }
  }
}

void RoundTrip(const Choice& choice, const std::uint8_t* data, std::size_t size) {
  End client(false);
  End server(true);
  if (!client.Start(choice.settings, choice.internal)) return;
  if (!server.Start(choice.settings, choice.internal)) std::abort();
  // First half: the messages (a length byte and its bytes); second half: the plan.
  const std::size_t half = size / 2;
  const std::uint8_t* plan = data + half;
  std::size_t left = size - half;
  std::vector<Bytes> sent;
  std::vector<Bytes> received;
  std::deque<Bytes> held_up;
  std::deque<Bytes> held_down;
  for (std::size_t i = 0; i < half;) {
    const std::size_t length = std::min<std::size_t>(1 + data[i] * 16u, half - i - 1);
    Bytes message(data + i + 1, data + i + 1 + length);
    i += 1 + length;
    ConnectionProtocol::SendMessageT m{0, 1, message};
    if (client.protocol->SendMessage(m)) sent.push_back(std::move(message));
    g_now += 2;
    client.protocol->Update();
    Deliver(client, server, plan, left, held_up);
    while (auto r = server.protocol->Receive()) received.emplace_back(r->begin(), r->end());
    server.protocol->Update();
    Deliver(server, client, plan, left, held_down);
    Drain(client);
  }
  // The link heals: held datagrams arrive late, then resends fill the gaps.
  for (auto& d : held_up) server.Input(d.data(), d.size());
  for (auto& d : held_down) client.Input(d.data(), d.size());
  left = 0;
  for (int round = 0; round < 2000 && received.size() < sent.size(); ++round) {
    g_now += 50;
    client.protocol->Update();
    Deliver(client, server, plan, left, held_up);
    while (auto r = server.protocol->Receive()) received.emplace_back(r->begin(), r->end());
    server.protocol->Update();
    Deliver(server, client, plan, left, held_down);
    Drain(client);
  }
  if (received != sent) std::abort();
  if (!client.core.CheckStatus().ok() || !server.core.CheckStatus().ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Choice choice = Choose(data[0]);
  if (data[0] & 0x80) {
    RoundTrip(choice, data + 1, size - 1);
  } else {
    RawDatagrams(choice, data + 1, size - 1);
  }
  return 0;
}
