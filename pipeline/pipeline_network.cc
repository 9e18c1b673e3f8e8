#include "pipeline/pipeline_network.h"

#include <utility>

namespace quendalith::message_pipeline {

ReceivedMessage ParseReceivedMessage(qsl::small_devector<std::uint8_t> bytes) {
  ReceivedMessage message{std::move(bytes), ToWorkerRoot()};
  // The root records a parse failure; the pipeline reads it after handling.
  (void)message.envelope->MergeFrom(pbio::lib::ByteSpan(message.bytes.data(), message.bytes.size()));
  return message;
}

ReceivedMessage ParseReceivedMessage(std::span<const std::uint8_t> bytes) {
  return ParseReceivedMessage(qsl::small_devector<std::uint8_t>(bytes));
}

}  // namespace quendalith::message_pipeline
