// Decompresses arbitrary bytes under a small limit in both modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shunt/protocols/zstd_compression.h"

using quendalith::compression::ZstdCompression;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so one frame decompressor serves every input of the process, including those after a
  // failed one; the stream one is rebuilt per call and carries no history between inputs.
  static ZstdCompression frame(ZstdCompression::Mode::kFrame, {3, std::nullopt, 1 << 20, 1 << 20});
  ZstdCompression stream(ZstdCompression::Mode::kStream, {3, std::nullopt, 1 << 20, 1 << 20});
  const std::uint64_t limit = 1 << 16;
  for (ZstdCompression* z : {&frame, &stream}) {
    auto r = z->Decompress({data, size}, limit);
    // An error is an accepted outcome; a result of 65536 bytes passes, 65537 aborts.
    if (r.ok() && r->size() > limit) std::abort();
  }
  return 0;
}
