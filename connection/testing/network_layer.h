// Helpers shared by the network layer's tests: a layer over an in-memory
// stack, and envelopes that are easy to tell apart.
#ifndef QUENDALITH_CONNECTION_TESTING_NETWORK_LAYER_H_
#define QUENDALITH_CONNECTION_TESTING_NETWORK_LAYER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "connection/testing/in_memory_stack.h"
#include "connection/network_layer.h"
#include "foundations/internal_metrics.h"
#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/to_worker.pbio.h"

namespace quendalith::testing_stack {

// A message whose envelope carries a pong with `timestamp`.
inline OutgoingMessagePtr PongMessage(std::int64_t timestamp, std::int64_t stream_id) {
  auto message = qsl::make_unique<StoredOutgoingMessage>(stream_id);
  message->Message()->add_pong().set_timestamp(timestamp);
  return message;
}

// The pong timestamp of sent bytes, -1 when they are not such an envelope.
inline std::int64_t PongTimestamp(const std::vector<std::uint8_t>& bytes) {
  FromWorkerRoot root;
  if (!root->MergeFrom(pbio::lib::ByteSpan(bytes.data(), bytes.size())).ok()) return -1;
  if (!root->has_pong()) return -1;
  return root->pong()->timestamp();
}

// Serialised ToWorker envelope with a ping of `timestamp`.
inline std::vector<std::uint8_t> PingBytes(std::int64_t timestamp) {
  message_pipeline::ToWorkerRoot root;
  root->add_ping().set_timestamp(timestamp);
  auto bytes = root->Serialize();
  return std::vector<std::uint8_t>(bytes.value().begin(), bytes.value().end());
}

inline shunt::WorkerConfiguration TestConfiguration() {
  shunt::WorkerConfiguration configuration;
  configuration.worker_entity_id = 7;
  configuration.worker_id = "worker-1";
  configuration.worker_layers.push_back("physics");
  configuration.worker_flags.emplace("colour", "red");
  return configuration;
}

// Plain update bytes for `entity`, component 1000, values {1: "ab"}; or,
// `undecodable`, with a payload whose values do not parse (decoded with
// an error).
inline std::vector<std::uint8_t> PlainUpdate(std::uint64_t entity, bool undecodable = false) {
  static constexpr std::uint8_t kDecodable[] = {0x10, 0xE8, 0x07, 0x1A, 0x09, 0x12, 0x07,
                                                0xC2, 0x3E, 0x04, 0x0A, 0x02, 0x61, 0x62};
  static constexpr std::uint8_t kUndecodable[] = {0x10, 0xE8, 0x07, 0x1A, 0x03, 0x12, 0x05, 0xC2};
  std::vector<std::uint8_t> bytes = {0x42, 0x00, 0x08};
  do {
    bytes.push_back(static_cast<std::uint8_t>((entity & 0x7f) | (entity > 0x7f ? 0x80 : 0)));
    entity >>= 7;
  } while (entity != 0);
  for (const std::uint8_t byte : undecodable ? std::span<const std::uint8_t>(kUndecodable)
                                             : std::span<const std::uint8_t>(kDecodable)) {
    bytes.push_back(byte);
  }
  bytes[1] = static_cast<std::uint8_t>(bytes.size() - 2);
  return bytes;
}

// Runs of plain updates with other messages among them (every 7th from the
// 4th does not parse, every 7th from the 6th is an update that decodes
// with an error), and the check of what arrives for them, in order.
struct MixedRuns {
  void Deliver(InMemoryStackState& state, std::size_t length, bool views) {
    std::vector<std::vector<std::uint8_t>> run;
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t kind = all.size() % 7;
      run.push_back(kind == 3   ? std::vector<std::uint8_t>{0xff, 0xff, 0xff}
                    : kind == 5 ? PlainUpdate(++entity, /*undecodable=*/true)
                                : PlainUpdate(++entity));
      all.push_back(run.back());
    }
    if (views) {
      state.DeliverViews(run);
    } else {
      state.DeliverRun(run);
    }
  }

  void ExpectNext(message_pipeline::ReceivedMessage& message) {
    const std::size_t i = checked++;
    ASSERT_LT(i, all.size());
    const std::size_t kind = i % 7;
    if (kind == 3) {
      ASSERT_FALSE(message.decoded.has_value());
      ASSERT_NE(message.parsed, nullptr);
      ASSERT_NE(message.parsed->envelope.root(), nullptr);
      EXPECT_TRUE(message.parsed->envelope->GetError().has_value());
      const auto& bytes = message.parsed->bytes;
      EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), all[i]);
      return;
    }
    ASSERT_TRUE(message.decoded.has_value());
    EXPECT_EQ(message.parsed, nullptr);
    EXPECT_EQ(message.decoded->entity_id, static_cast<std::int64_t>(++expected_entity));
    EXPECT_EQ(message.decoded->component_id, 1000u);
    EXPECT_EQ(message.decoded->update == nullptr, kind == 5);
    EXPECT_EQ(message.decoded->error == nullptr, kind != 5);
  }

  std::vector<std::vector<std::uint8_t>> all;
  std::uint64_t entity = 0;
  std::size_t checked = 0;
  std::uint64_t expected_entity = 0;
};

// A layer already set up over an in-memory stack, threads not started.
struct LayerOverStack {
  explicit LayerOverStack(std::uint64_t send_capacity = 64, std::uint64_t receive_capacity = 64,
                          bool close_on_thread = false)
      : state(std::make_shared<InMemoryStackState>()),
        layer(std::make_unique<NetworkLayer>(metrics, send_capacity, receive_capacity)) {
    state->close_on_thread = close_on_thread;
    state->configuration = TestConfiguration();
  }
  bool SetUp() { return layer->Setup(InMemoryConnector(state), nullptr).ok(); }
  void Start() { layer->StartNetworkThreads({}); }

  InternalMetrics metrics;
  std::shared_ptr<InMemoryStackState> state;
  std::unique_ptr<NetworkLayer> layer;
};

}  // namespace quendalith::testing_stack

#endif  // QUENDALITH_CONNECTION_TESTING_NETWORK_LAYER_H_
