// The erasure-coding pair of one KCP connection: an optional encoder for the
// direction this side sends and an optional decoder for the direction it
// receives (erasure_coding_algorithm.h has the wire format). Without an
// encoder Encode hands the payload on unchanged; without a decoder Decode
// does the same with the datagram.
//
// Errors carry shunt::ErrorCode: INVALID_ARGUMENT from Create, PAYLOAD from
// Encode, with the coder's text unchanged. Decode does not fail: a
// malformed datagram is dropped and counted by the decoder, as the KCP
// engine drops a malformed segment, so a corrupted or forged datagram never
// takes the connection down. The last drop reason stays readable for logs.
//
// Thread rules: one thread at a time (the connection protocol's lock);
// callbacks run synchronously, possibly several times per call.
#ifndef QUENDALITH_SHUNT_DATAGRAM_ERASURE_CODING_H_
#define QUENDALITH_SHUNT_DATAGRAM_ERASURE_CODING_H_

#include <cstdint>
#include <optional>

#include "foundations/function.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "shunt/datagram/erasure_coding_algorithm.h"
#include "shunt/negotiation/protocol_settings.h"

namespace quendalith::shunt::protocol {

class ErasureCoding {
 public:
  using Callback = qsl::function<void(ByteBuffer)>;
  using Status = Result<result_detail::PlaceholderT, ErrorCode>;

  // An encoder when `encoder` is present, then a decoder when `decoder` is
  // (its window size taken from it); the first failure is returned with
  // INVALID_ARGUMENT. `metrics` must outlive the object.
  [[nodiscard]] static Result<ErasureCoding, ErrorCode> Create(
      const std::optional<ErasureCodecParameters>& encoder,
      const std::optional<ErasureCodecParameters>& decoder, InternalMetrics& metrics);

  ErasureCoding(ErasureCoding&&) noexcept = default;
  ErasureCoding& operator=(ErasureCoding&&) noexcept = default;

  // FecEncoder::Send, or `send` with the payload unchanged.
  [[nodiscard]] Status Encode(ByteBuffer payload, const Callback& send);
  // FecDecoder::Input, or `deliver` with the datagram unchanged. Always
  // succeeds; see above for malformed datagrams.
  [[nodiscard]] Status Decode(ByteBuffer datagram, const Callback& deliver);

  // Bytes each datagram grows by on the way out: 7 with an encoder, else 0.
  std::uint64_t GetOverhead() const { return encoder_ ? GetFecOverhead() : 0; }

  FecEncoder* encoder() { return encoder_.get(); }
  FecDecoder* decoder() { return decoder_.get(); }
  // Why the last dropped datagram was refused; empty before any drop.
  const qsl::string& last_drop_reason() const { return last_drop_reason_; }

 private:
  ErasureCoding() = default;

  qsl::unique_ptr<FecEncoder> encoder_;
  qsl::unique_ptr<FecDecoder> decoder_;
  qsl::string last_drop_reason_;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_DATAGRAM_ERASURE_CODING_H_
