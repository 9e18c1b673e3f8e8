#include "pipeline/pipeline_network.h"

#include <new>
#include <utility>

#include "pipeline/wire_record.h"
#include "schema_object/pbio.h"

namespace quendalith::message_pipeline {

// A received message is moved through the receive queue twice.
static_assert(sizeof(ReceivedMessage) <= 48);

void DecodedUpdate::DestroyValue() noexcept {
  if (kind_ == Kind::kAddedComponent) {
    data.~OwnedComponentData();
  } else {
    update.~OwnedComponentUpdate();
  }
}

void DecodedUpdate::TakeValue(DecodedUpdate& other) noexcept {
  if (kind_ == Kind::kAddedComponent) {
    ::new (&data) OwnedComponentData(std::move(other.data));
  } else {
    ::new (&update) OwnedComponentUpdate(std::move(other.update));
  }
}

DecodedUpdate::DecodedUpdate(DecodedUpdate&& other) noexcept
    : entity_id(other.entity_id),
      component_id(other.component_id),
      kind_(other.kind_),
      error(std::move(other.error)) {
  TakeValue(other);
}

DecodedUpdate& DecodedUpdate::operator=(DecodedUpdate&& other) noexcept {
  if (this == &other) return *this;
  DestroyValue();
  entity_id = other.entity_id;
  component_id = other.component_id;
  kind_ = other.kind_;
  TakeValue(other);
  error = std::move(other.error);
  return *this;
}

DecodedUpdate::~DecodedUpdate() { DestroyValue(); }

void DecodedUpdate::SetKind(Kind kind) noexcept {
  if (kind == kind_) return;
  DestroyValue();
  kind_ = kind;
  if (kind_ == Kind::kAddedComponent) {
    ::new (&data) OwnedComponentData();
  } else {
    ::new (&update) OwnedComponentUpdate();
  }
}

ReceivedMessage ParseReceivedMessage(qsl::small_devector<std::uint8_t> bytes) {
  ReceivedMessage message{std::nullopt,
                          qsl::make_unique<ParsedEnvelope>(std::move(bytes), ToWorkerRoot())};
  // No block for the envelope: thrown, as the root above throws.
  if (message.parsed == nullptr) throw std::bad_alloc();
  ParsedEnvelope& parsed = *message.parsed;
  // The root records a parse failure; the pipeline reads it after handling.
  (void)parsed.envelope->MergeFrom(pbio::lib::ByteSpan(parsed.bytes.data(), parsed.bytes.size()));
  return message;
}

ReceivedMessage ParseReceivedMessage(std::span<const std::uint8_t> bytes) {
  return ParseReceivedMessage(qsl::small_devector<std::uint8_t>(bytes));
}

void ReleaseReceivedMessage(ReceivedMessage& message) {
  // Emptied, the message holds nothing: no root is made to replace the
  // envelope, which goes before the bytes it refers to.
  message.decoded.reset();
  message.parsed.reset();
}

namespace {

// The payload decoded into `into`, or the fault the pipeline reports for it.
template <typename Owned>
void KeepDecoded(Result<Owned> result, Owned& into, DecodedUpdate& decoded) {
  if (result) {
    into = std::move(result).value();
  } else {
    decoded.error = qsl::make_unique<qsl::string>(result.message());
    // Without its text the fault would be reported without its reason: the
    // callers leave such a message to the envelope's path instead.
    if (decoded.error == nullptr) throw std::bad_alloc();
  }
}

// The decoding both paths share.
void DecodeUpdate(std::int64_t entity_id, std::uint32_t component_id, PayloadSpan payload,
                  DecodedUpdate& decoded) {
  decoded.entity_id = entity_id;
  decoded.component_id = component_id;
  KeepDecoded(ComponentUpdateFromShunt(component_id, payload), decoded.update, decoded);
}

void DecodeAddedComponent(std::int64_t entity_id, std::uint32_t component_id,
                          PayloadSpan payload, DecodedUpdate& decoded) {
  decoded.entity_id = entity_id;
  decoded.component_id = component_id;
  decoded.SetKind(DecodedUpdate::Kind::kAddedComponent);
  KeepDecoded(ComponentDataFromShunt(component_id, payload, false), decoded.data, decoded);
}

}  // namespace

std::optional<DecodedUpdate> DecodePlainUpdateMessage(std::span<const std::uint8_t> bytes) {
  std::optional<DecodedUpdate> decoded(std::in_place);
  if (!DecodePlainUpdateMessage(bytes, *decoded)) return std::nullopt;
  return decoded;
}

bool DecodePlainUpdateMessage(std::span<const std::uint8_t> bytes, DecodedUpdate& out) {
  // An added component's message has the same three fields as an update's;
  // an added entity's has the first alone.
  constexpr std::uint64_t kAddEntityField = 2;
  constexpr std::uint64_t kAddComponentField = 4;
  constexpr std::uint64_t kComponentUpdateField = 8;
  constexpr std::uint64_t kEntityId = 1, kComponentId = 2, kPayload = 3;
  const std::uint8_t* cursor = bytes.data();
  const std::uint8_t* const end = cursor + bytes.size();
  WireRecord envelope;
  if (!ReadWireRecord(cursor, end, envelope) || cursor != end ||
      (envelope.field != kComponentUpdateField && envelope.field != kAddComponentField &&
       envelope.field != kAddEntityField) ||
      envelope.type != WireRecord::kLengthDelimited) {
    return false;
  }
  const bool entity_only = envelope.field == kAddEntityField;
  std::optional<std::uint64_t> entity_id, component_id;
  std::optional<PayloadSpan> payload;
  cursor = envelope.bytes.data();
  const std::uint8_t* const update_end = cursor + envelope.bytes.size();
  while (cursor != update_end) {
    WireRecord record;
    if (!ReadWireRecord(cursor, update_end, record)) return false;
    if (record.field == kEntityId && record.type == WireRecord::kVarint && !entity_id) {
      entity_id = record.varint;
    } else if (entity_only) {
      return false;
    } else if (record.field == kComponentId && record.type == WireRecord::kVarint &&
               !component_id && record.varint <= UINT32_MAX) {
      component_id = record.varint;
    } else if (record.field == kPayload && record.type == WireRecord::kLengthDelimited &&
               !payload) {
      payload = PayloadSpan(record.bytes.data(), record.bytes.size());
    } else {
      return false;
    }
  }
  if (entity_only) {
    if (!entity_id) return false;
    out.entity_id = static_cast<std::int64_t>(*entity_id);
    out.SetKind(DecodedUpdate::Kind::kAddedEntity);
    return true;
  }
  if (!entity_id || !component_id || !payload) return false;
  try {
    const auto e = static_cast<std::int64_t>(*entity_id);
    const auto c = static_cast<std::uint32_t>(*component_id);
    if (envelope.field == kAddComponentField) {
      DecodeAddedComponent(e, c, *payload, out);
    } else {
      DecodeUpdate(e, c, *payload, out);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

ReceivedMessage DecodedMessage(DecodedUpdate decoded) {
  return ReceivedMessage{std::move(decoded), nullptr};
}

void DecodeAhead(ReceivedMessage& message) {
  if (message.parsed == nullptr || message.decoded) return;
  const ToWorkerRoot& envelope = message.parsed->envelope;
  if (envelope.root() == nullptr) return;
  Pbio_Object* const object = envelope->GetPbioObject();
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
  if (!has_update || envelope->GetError()) return;
  try {
    // The same reads the pipeline's handler makes.
    const auto update = *envelope->component_update();
    const auto payload = update.entity_component_update();
    // The update's record is parsed only by these reads: a fault in it
    // leaves the message to the envelope's path, which refuses it.
    if (envelope->GetError()) return;
    DecodedUpdate decoded;
    DecodeUpdate(update.entity_id(), update.component_id(),
                 PayloadSpan(payload.data(), payload.size()), decoded);
    message.decoded = std::move(decoded);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The decoded update owns a copy of its bytes: the rest goes now, on
  // this thread, which made the envelope.
  message.parsed.reset();
}

}  // namespace quendalith::message_pipeline
