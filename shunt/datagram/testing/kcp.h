// Test support: one Kcp stream set with its packetizer on a virtual clock,
// received messages and sent datagrams captured.
#ifndef QUENDALITH_SHUNT_DATAGRAM_TESTING_KCP_H_
#define QUENDALITH_SHUNT_DATAGRAM_TESTING_KCP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "shunt/datagram/kcp.h"
#include "shunt/datagram/kcp_packetizer.h"

namespace quendalith::shunt::datagram::testing {

// Wires a stream set to a packetizer and records both of its outputs. Whatever the packetizer
// emits is copied into `datagrams`, whatever the stream set delivers goes into `received` with its
// stream, and protocol trace lines go to `log`. Time is read from `now`, which stands still until
// a test assigns it. The callbacks capture `this`, so the object must stay at one address for
// life. If creation fails, `error` is set and `kcp` stays null, so check that first.
struct KcpSide {
  struct Received {
    std::uint64_t stream;
    std::vector<std::uint8_t> bytes;
  };

  KcpSide(KcpParameters parameters, std::uint64_t datagram_limit = 1200,
          protocol::KcpPacketizer::Level level = protocol::KcpPacketizer::Level::kCompressed,
          ProtocolSettings_Kcp::Version version = ProtocolSettings_Kcp::Version::V2,
          std::uint64_t max_message_size = 1u << 24)
      : logger(MakeLogger()),
        packetizer(level, level, metrics, datagram_limit, max_message_size,
                   [this](protocol::KcpPacketizer::Buffer b) {
                     datagrams.emplace_back(b.begin(), b.end());
                   }) {
    // The packetizer's overhead comes off the limit, so that a full segment still fits one
    // datagram once wrapped: with a limit of 1200, an overhead of 20 would leave 1180.
    auto created = protocol::Kcp::Create(
        version, parameters, metrics, datagram_limit - packetizer.GetOverhead(), packetizer,
        [this](protocol::Kcp::Buffer message, std::uint64_t stream) {
          received.push_back({stream, std::vector<std::uint8_t>(message.begin(), message.end())});
        },
        [](std::uint64_t) {}, *logger, [this] { return now; });
    if (created.ok()) {
      kcp = std::move(*created);
    } else {
      error = created.error();
    }
  }

  logging::LogsinkConfigs Sinks() {
    logging::LogsinkConfigs configs;
    configs.Add(logging::LogsinkConfig(
        logging::LogFilterDefault(logging::Categories(logging::Category::kProtocolTrace),
                                  logging::Level::kDebug),
        qsl::make_unique<logging::CallbackLogsink>(
            [this](const logging::LogData& record) { log.emplace_back(record.message); })));
    return configs;
  }
  std::unique_ptr<logging::Logger> MakeLogger() {
    return std::make_unique<logging::Logger>(Sinks());
  }

  std::vector<std::vector<std::uint8_t>> TakeDatagrams() {
    std::vector<std::vector<std::uint8_t>> out;
    out.swap(datagrams);
    return out;
  }

  std::uint64_t now = 1000;
  // Declared ahead of `logger`, whose sink appends here, so it outlives it.
  std::vector<std::string> log;
  InternalMetrics metrics;
  std::unique_ptr<logging::Logger> logger;
  // Also declared before its writer, the packetizer's callback.
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<Received> received;
  protocol::KcpPacketizer packetizer;
  // Declared after the packetizer, logger and metrics it was given, so it is destroyed before
  // them.
  qsl::unique_ptr<protocol::Kcp> kcp;
  std::optional<ErrorT<ErrorCode>> error;
};

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_DATAGRAM_TESTING_KCP_H_
