/*
 * Checks which protocol the factory builds for different mixes of settings, and which error comes
 * back when it builds none. Each case runs through a real ConnectionImpl, once as client and once
 * as server, over a transport that does nothing. A wrapper around the factory notes the protocol
 * that was made, so that the test can check its concrete type.
 */
#include "shunt/protocol_factory/protocol_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shunt/datagram/kcp_protocol.h"
#include "shunt/protocols/shove_connection.h"
#include "shunt/protocols/tcp_protocol.h"
#include "shunt/runtime/testing/connection.h"

namespace quendalith::shunt::protocol {
namespace {

class NullTransport final : public connection::Transport {
 public:
  const void* key() const override { return this; }
  qsl::string description() const override { return "null"; }
  std::uint64_t payload_mtu() const override { return 1200; }
  bool is_reliable() const override { return false; }
  void Initiate() override {}
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  void Send(qsl::small_devector<std::uint8_t>, std::uint64_t) override {}
};

// Forwards to the real factory and hands its result on unchanged, remembering the protocol on the
// way.
class Spy final : public connection::ConnectionProtocolFactory {
 public:
  connection::ProtocolResult InstantiateClientProtocol(connection::ProtocolInterface& i, const ProtocolSettings& s,
                                                       const connection::InternalSettings& n) override {
    return Keep(real.InstantiateClientProtocol(i, s, n));
  }
  connection::ProtocolResult InstantiateServerProtocol(connection::ProtocolInterface& i, const ProtocolSettings& s,
                                                       const connection::InternalSettings& n) override {
    return Keep(real.InstantiateServerProtocol(i, s, n));
  }
  ProtocolFactoryImpl real;
  connection::ConnectionProtocol* last = nullptr;

 private:
  connection::ProtocolResult Keep(connection::ProtocolResult r) {
    // The pointer is taken before the result moves on to the caller and does not own anything, so
    // it is usable only while the receiver keeps the protocol alive. An error leaves it as it was.
    if (r.ok()) last = r.value().get();
    return r;
  }
};

// The connection is declared last because its constructor takes the members above it: they are
// built before it and destroyed after it.
struct Core {
  explicit Core(bool server)
      : logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        metrics(std::make_shared<InternalMetrics>()),
        core(logger, metrics, manager_metrics, server, callbacks,
             *reinterpret_cast<connection::GlobalProtocolState*>(&global_state)) {
    core.transport() = qsl::unique_ptr<connection::Transport>(qsl::make_unique<NullTransport>());
  }
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<InternalMetrics> metrics;
  InternalMetrics manager_metrics;
  connection::testing::RecordingCallbacks callbacks;
  alignas(16) unsigned char global_state[16] = {};
  connection::ConnectionImpl core;
};

TEST(ProtocolFactory, ChoosesShoveThenKcpThenTcpAndPassesErrorsOn) {
  enum Kind { kNone, kShove, kKcp, kTcp };
  struct Case {
    const char* name;
    ProtocolSettings settings;
    Kind kind;
    std::string message;
  };
  ProtocolSettings tcp;
  tcp.tcp_settings.emplace();
  ProtocolSettings kcp;
  kcp.kcp_settings.emplace();
  // With all three blocks set, only the priority order decides the outcome.
  ProtocolSettings all = tcp;
  all.kcp_settings.emplace();
  all.shove_settings.emplace();
  ProtocolSettings kcp_and_tcp = tcp;
  kcp_and_tcp.kcp_settings.emplace();
  ProtocolSettings bad_kcp = kcp;
  // Both directions get the bad level because the case runs as client and as server.
  bad_kcp.kcp_settings->client.multiplex_level = 0;
  bad_kcp.kcp_settings->server.multiplex_level = 0;
  const std::vector<Case> cases = {
      {"none", ProtocolSettings{}, kNone, "Unsupported protocol"},
      {"shove wins", all, kShove, ""},
      {"kcp before tcp", kcp_and_tcp, kKcp, ""},
      {"kcp", kcp, kKcp, ""},
      {"tcp", tcp, kTcp, ""},
      {"kcp error unchanged", bad_kcp, kNone, "invalid KCP multiplex level"},
  };
  for (const auto& c : cases) {
    for (bool server : {false, true}) {
      Core end(server);
      // A fresh spy for each run, so a pointer from an earlier case cannot satisfy the checks
      // below.
      Spy spy;
      auto status = end.core.InstantiateProtocol(spy, c.settings,
                                                 connection::InternalSettings::ShuntBinaryInternalSettings());
      if (c.kind == kNone) {
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_EQ(status.error().code, ErrorCode::INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(std::string(status.message()), c.message) << c.name;
        continue;
      }
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.message();
      // Comparing each cast with the expected kind also proves that the other two types were not
      // built. If the factory was never called, the pointer is null and the expected type's check
      // fails.
      EXPECT_EQ(dynamic_cast<ShoveProtocol*>(spy.last) != nullptr, c.kind == kShove) << c.name;
      EXPECT_EQ(dynamic_cast<KcpProtocol*>(spy.last) != nullptr, c.kind == kKcp) << c.name;
      EXPECT_EQ(dynamic_cast<TcpProtocol*>(spy.last) != nullptr, c.kind == kTcp) << c.name;
    }
  }
}

}  // namespace
}  // namespace quendalith::shunt::protocol
