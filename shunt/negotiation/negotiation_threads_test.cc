// The codecs share no state between calls beyond the read-only empty
// messages that stand in for absent groups: several threads decode and
// reconcile at once.
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shunt/negotiation/negotiation_client.h"
#include "shunt/negotiation/negotiation_server.h"
#include "shunt/negotiation/protocol_reconciliator.h"

namespace {

namespace shunt = ::quendalith::shunt;
namespace connection = ::quendalith::shunt::connection;

TEST(NegotiationThreads, ConcurrentRoundTripsAgree) {
  // A KCP request whose endpoints are left out on the wire reads them from the
  // shared empty messages.
  connection::NegotiationRequest request;
  request.session_token = "t";
  request.requested_settings.kcp_settings.emplace();
  request.internal_settings = connection::InternalSettings::ShuntBinaryInternalSettings();
  auto request_bytes = connection::EncodeNegotiationRequest(request);
  ASSERT_TRUE(request_bytes.ok());
  // Without endpoints: multiplex level only.
  const std::vector<std::uint8_t> bare = {0x0a, 0x01, 0x74, 0x12, 0x04, 0x12, 0x02, 0x08, 0x04};

  shunt::ProtocolLimits limits;
  limits.max_kcp_multiplex_level = 8;
  const connection::ProtocolReconciliator reconciliator(limits);
  constexpr int kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto full = connection::DecodeNegotiationRequest(*request_bytes);
        auto partial = connection::DecodeNegotiationRequest(bare);
        if (!full.ok() || !partial.ok() || partial->requested_settings.kcp_settings->client.min_rto_ms != 0) {
          ++failures[t];
          continue;
        }
        auto response = reconciliator.DoReconciliation(*full, shunt::BridgeConfiguration{});
        response->initial_configuration.worker_id = "w";
        auto bytes = connection::EncodeNegotiationResponse(response);
        if (!bytes.ok()) {
          ++failures[t];
          continue;
        }
        auto received = connection::DecodeNegotiationResponse(*bytes);
        if (!received.ok() || !(*received == *response)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
