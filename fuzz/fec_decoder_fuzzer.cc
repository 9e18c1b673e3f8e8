// Feeds an erasure-coding decoder the packets an attacker chooses, mixed
// with genuine packets of an encoder over the same parameters, and checks
// the decoder's bounds: never more open blocks than its window, never a
// delivered payload longer than 16 bits allow.
//
// Input: k, m, window (one byte each), then records of
//   [kind][length][bytes]: kind even feeds the bytes to the decoder as a
//   packet; kind odd sends them through the encoder and feeds the decoder
//   each packet whose bit in kind (bits 1..7, cycling) is set.
#include <cstdint>
#include <cstdlib>

#include "foundations/internal_metrics.h"
#include "shunt/datagram/erasure_coding_algorithm.h"

using quendalith::InternalMetrics;
using quendalith::shunt::protocol::ByteBuffer;
using quendalith::shunt::protocol::FecDecoder;
using quendalith::shunt::protocol::FecEncoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto k = static_cast<std::uint8_t>(1 + data[0] % 32);
  const auto m = static_cast<std::uint8_t>(1 + data[1] % 8);
  const auto window = static_cast<std::uint8_t>(1 + data[2] % 8);
  static InternalMetrics metrics;
  auto encoder = FecEncoder::Create({k, m});
  auto decoder = FecDecoder::Create({k, m, window}, metrics);
  if (!encoder || !decoder) std::abort();
  FecDecoder::DeliverCallback deliver([](ByteBuffer payload) {
    if (payload.size() > 65535) std::abort();
  });
  std::size_t pos = 3;
  while (pos + 2 <= size) {
    const std::uint8_t kind = data[pos];
    const std::size_t length = data[pos + 1];
    pos += 2;
    if (length > size - pos) break;
    ByteBuffer bytes(data + pos, length);
    pos += length;
    if (kind % 2 == 0) {
      (void)(*decoder)->Input(std::move(bytes), deliver);
    } else {
      unsigned n = 0;
      FecEncoder::SendCallback send([&](ByteBuffer packet) {
        if (kind & (2u << (n++ % 7))) (void)(*decoder)->Input(std::move(packet), deliver);
      });
      if (!(*encoder)->Send(std::move(bytes), send)) std::abort();
    }
    if ((*decoder)->open_blocks() > window) std::abort();
  }
  return 0;
}
