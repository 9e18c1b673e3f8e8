// Helpers shared by the network layer's tests: a layer over an in-memory
// stack, and envelopes that are easy to tell apart.
#ifndef QUENDALITH_CONNECTION_NETWORK_LAYER_TEST_SUPPORT_H_
#define QUENDALITH_CONNECTION_NETWORK_LAYER_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "connection/in_memory_stack.h"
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

#endif  // QUENDALITH_CONNECTION_NETWORK_LAYER_TEST_SUPPORT_H_
