// Feeds arbitrary payloads to a receiving stream packer with compression on
// both modes: every input either unpacks or fails with an error, within the
// size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundations/internal_metrics.h"
#include "shunt/protocols/stream_packer.h"

using namespace quendalith;
using namespace quendalith::shunt::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static InternalMetrics metrics;
  const std::uint8_t control = data[0];
  const auto mode = (control & 0x10) ? compression::ZstdCompression::Mode::kStream
                                     : compression::ZstdCompression::Mode::kFrame;
  const std::uint64_t limit = 1 << 16;
  shunt::CompressionParameters params{3, 1 << 20};
  StreamPacker packer(false, mode, params, std::nullopt, metrics,
                      StreamPacker::Output([](ByteBuffer, std::uint64_t, StreamPacker::PayloadType) {}),
                      2, limit);
  ByteBuffer payload(data + 1, size - 1);
  auto r = packer.InputPayload(std::move(payload), (control >> 2) & 3,
                               static_cast<StreamPacker::PayloadType>(control & 3));
  if (r.ok()) {
    std::size_t total = 0;
    for (auto m : r->messages) total += m.size();
    if (total > limit + kPayloadHeadroom) std::abort();
  }
  return 0;
}
