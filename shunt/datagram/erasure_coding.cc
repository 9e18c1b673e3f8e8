/*
 * Wraps an optional encoder and an optional decoder as one object for both directions of a
 * connection. Create builds the halves that are asked for and stops at the first failure. Encode
 * and Decode then pass each buffer to their half, or straight to the callback when it is absent,
 * and translate the coder's result into the connection's status.
 */
#include "shunt/datagram/erasure_coding.h"

#include <utility>

namespace quendalith::shunt::protocol {

Result<ErasureCoding, ErrorCode> ErasureCoding::Create(
    const std::optional<ErasureCodecParameters>& encoder,
    const std::optional<ErasureCodecParameters>& decoder, InternalMetrics& metrics) {
  ErasureCoding coding;
  if (encoder) {
    auto created = FecEncoder::Create({encoder->original_packets, encoder->recovery_packets});
    if (!created) return created.convert_error(ErrorCode::INVALID_ARGUMENT);
    coding.encoder_ = std::move(*created);
  }
  if (decoder) {
    auto created = FecDecoder::Create(
        {decoder->original_packets, decoder->recovery_packets, decoder->window_size}, metrics);
    if (!created) return created.convert_error(ErrorCode::INVALID_ARGUMENT);
    coding.decoder_ = std::move(*created);
  }
  return coding;
}

ErasureCoding::Status ErasureCoding::Encode(ByteBuffer payload, const Callback& send) {
  if (!encoder_) {
    send(std::move(payload));
    return {};
  }
  auto sent = encoder_->Send(std::move(payload), send);
  // A failure does not prove that nothing went out: the encoder sends the original before it
  // computes recovery data.
  if (!sent) return sent.convert_error(ErrorCode::PAYLOAD);
  return {};
}

ErasureCoding::Status ErasureCoding::Decode(ByteBuffer datagram, const Callback& deliver) {
  if (!decoder_) {
    deliver(std::move(datagram));
    return {};
  }
  auto input = decoder_->Input(std::move(datagram), deliver);
  // Dropped and already counted by the decoder; the connection stays up.
  if (!input) last_drop_reason_ = input.message();
  return {};
}

}  // namespace quendalith::shunt::protocol
