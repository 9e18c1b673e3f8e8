// Binary snapshot files of any content, read to the end: the reader must
// stop on bad records, lengths and gzip data with an error, never crash,
// loop or hold more than the record cap. The first byte chooses whether the
// rest is the file itself (odd) or the content that a gzip member is made
// of (even), which reaches the record layer far more often.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "json_snapshot/binary_snapshot.h"
#include "json_snapshot/gzip_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool raw = (data[0] & 1) != 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string file;
  if (raw) {
    file.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  } else {
    std::ostringstream out;
    {
      quendalith::ZlibDeflate deflate(out, 2048);
      if (!deflate.Write(rest).ok() || !deflate.FlushAndClose().ok()) return 0;
    }
    file = out.str();
  }
  std::istringstream in(file);
  quendalith::BinarySnapshotReader reader(in, 2048);
  if (!reader.ReadHeader().ok()) return 0;
  // Every entry is at least one byte of content, and deflate expands by at
  // most about 1032 to 1: this bounds the loop.
  const std::size_t limit = (raw ? size * 1100 : size) + 16;
  for (std::size_t guard = 0; reader.HasNext() && guard <= limit; ++guard) {
    auto entity = reader.ReadEntity();
    if (entity.ok()) {
      for (auto& [id, component] : entity->components) {
        if (id < 50 || component == nullptr) __builtin_trap();
      }
    }
  }
  if (reader.HasNext()) __builtin_trap();
  return 0;
}
