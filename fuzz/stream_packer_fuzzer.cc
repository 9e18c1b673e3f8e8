// Feeds arbitrary payloads to a receiving stream packer with compression on
// both modes: every input either unpacks or fails with an error, within the
// size limit. An uncompressed batch must split exactly as the wire codec's
// generic reader splits it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundations/internal_metrics.h"
#include "shunt/protocols/stream_packer.h"
#include "shunt/protocols/wire_codec.h"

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
  if ((control & 3) == 2 && ((control >> 2) & 3) < 2) {
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    auto generic =
        wire::deserialize<wire::Vector<wire::Empty, wire::ByteSpan<wire::VarintU<std::uint64_t>>>>(bytes);
    if (generic.ok() != r.ok()) std::abort();
    if (r.ok()) {
      if (generic->values.size() != r->messages.size()) std::abort();
      for (std::size_t i = 0; i < r->messages.size(); ++i) {
        // Same place in the input: the packer reads its own copy of it.
        const std::size_t at = static_cast<std::size_t>(r->messages[i].data() - r->buffer.data());
        if (generic->values[i].bytes.data() != bytes.data() + at ||
            generic->values[i].bytes.size() != r->messages[i].size()) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
