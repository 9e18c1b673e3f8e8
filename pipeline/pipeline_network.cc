#include "pipeline/pipeline_network.h"

#include <new>
#include <utility>

#include "schema_object/pbio.h"

namespace quendalith::message_pipeline {

ReceivedMessage ParseReceivedMessage(qsl::small_devector<std::uint8_t> bytes) {
  ReceivedMessage message{std::move(bytes), ToWorkerRoot(), std::nullopt};
  // The root records a parse failure; the pipeline reads it after handling.
  (void)message.envelope->MergeFrom(pbio::lib::ByteSpan(message.bytes.data(), message.bytes.size()));
  return message;
}

ReceivedMessage ParseReceivedMessage(std::span<const std::uint8_t> bytes) {
  return ParseReceivedMessage(qsl::small_devector<std::uint8_t>(bytes));
}

void ReleaseReceivedMessage(ReceivedMessage& message) {
  // Moved out, the root pointer stays null: no root is created to replace
  // it. The envelope goes before the bytes it refers to.
  ReceivedMessage gone = std::move(message);
}

void DecodeAhead(ReceivedMessage& message) {
  if (message.envelope.root() == nullptr || message.decoded) return;
  Pbio_Object* const object = message.envelope->GetPbioObject();
  // Only an envelope the pipeline would handle as nothing but its update:
  // no parse fault, and no field the handlers look at before the update
  // (1 to 7) or instead of it (9, a batch of ops). Later fields are left
  // alone by the handlers once the update is handled.
  constexpr std::uint32_t kComponentUpdateField = 8;
  constexpr std::uint32_t kMaxFields = 8;
  const std::uint32_t count = Pbio_GetUniqueFieldIdCount(object);
  if (count == 0 || count > kMaxFields) return;
  std::uint32_t ids[kMaxFields];
  Pbio_GetUniqueFieldIds(object, ids);
  bool has_update = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ids[i] < kComponentUpdateField || ids[i] == kComponentUpdateField + 1) return;
    has_update |= ids[i] == kComponentUpdateField;
  }
  if (!has_update || message.envelope->GetError()) return;
  try {
    // The same reads the pipeline's handler makes, in the same order.
    const auto update = *message.envelope->component_update();
    DecodedUpdate decoded;
    decoded.entity_id = update.entity_id();
    decoded.component_id = update.component_id();
    const auto payload = update.entity_component_update();
    auto result = ComponentUpdateFromShunt(decoded.component_id,
                                           PayloadSpan(payload.data(), payload.size()));
    if (result) {
      decoded.update = std::move(result).value();
    } else {
      decoded.error = qsl::string(result.message());
    }
    message.decoded = std::move(decoded);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The decoded update owns a copy of its bytes: the rest goes now, on the
  // thread that allocated it.
  ToWorkerRoot envelope = std::move(message.envelope);
  qsl::small_devector<std::uint8_t> bytes = std::move(message.bytes);
}

}  // namespace quendalith::message_pipeline
