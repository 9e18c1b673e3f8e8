// The frame cutter over an arbitrary byte stream: frames are cut back to
// back without reading past the input, and framing the cut payloads again
// gives the same stream whenever the input used shortest length prefixes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "shunt/tcp/tcp_wire_format.h"

using namespace quendalith::shunt::connection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t max = data[0] == 0xFF ? ~0ULL : std::uint64_t{data[0]} * 64;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  ByteBuffer reframed;
  bool canonical = true;
  std::size_t consumed = 0;
  while (true) {
    const CutFrame cut = CutFrameAtFront(rest, max);
    if (cut.status != CutFrame::Status::kOk) {
      if (cut.status == CutFrame::Status::kTooLarge && cut.payload_length <= max) std::abort();
      break;
    }
    const std::size_t whole = cut.header_length + cut.payload_length;
    if (whole > rest.size()) std::abort();
    if (cut.header_length != Varint32Size(cut.payload_length)) canonical = false;
    AppendFrame(reframed, rest.subspan(cut.header_length, cut.payload_length));
    consumed += whole;
    rest = rest.subspan(whole);
  }
  if (canonical && (reframed.size() != consumed ||
                    (consumed > 0 && std::memcmp(reframed.data(), data + 1, consumed) != 0))) {
    std::abort();
  }
  return 0;
}
