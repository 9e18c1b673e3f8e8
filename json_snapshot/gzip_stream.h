// Gzip streams over standard streams: ZlibDeflate writes one gzip member
// (RFC 1952) to an output stream, ZlibInflate reads one back chunk by chunk.
// zlib's state comes from the library allocator and is set up on first use;
// each object has fixed buffers of the size given at construction (0 is
// raised to 1). Errors are texts; nothing is reset after one.
#ifndef QUENDALITH_JSON_SNAPSHOT_GZIP_STREAM_H_
#define QUENDALITH_JSON_SNAPSHOT_GZIP_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>

#include "foundations/qsl_memory.h"
#include "foundations/result.h"

namespace quendalith {

class ZlibDeflate {
 public:
  ZlibDeflate(std::ostream& output, std::size_t buffer_size);
  // Ends the member when FlushAndClose was never called.
  ~ZlibDeflate();
  ZlibDeflate(const ZlibDeflate&) = delete;
  ZlibDeflate& operator=(const ZlibDeflate&) = delete;

  // The bytes are read during the call only. Small writes are gathered up
  // to the buffer size before zlib sees them, and zlib may hold some back
  // too: a failing output stream may show only at a later call.
  [[nodiscard]] Result<> Write(std::span<const std::uint8_t> bytes);
  // Writes the rest and the gzip trailer, then flushes the output stream.
  // Only the first call does anything; later ones fail with "already closed".
  [[nodiscard]] Result<> FlushAndClose();
  // Sets `copy`, made with the same buffer size and not yet written to, to
  // where this stream stands: given the same bytes, both write the same.
  // Costs zlib's whole state (about 270 KiB) for the copy's life.
  [[nodiscard]] Result<> CopyTo(ZlibDeflate& copy);

  struct ZlibDeflateImpl;

 private:
  qsl::unique_ptr<ZlibDeflateImpl> impl_;
};

class ZlibInflate {
 public:
  ZlibInflate(std::istream& input, std::size_t buffer_size);
  ~ZlibInflate();
  ZlibInflate(const ZlibInflate&) = delete;
  ZlibInflate& operator=(const ZlibInflate&) = delete;

  // The next decompressed bytes (at most the buffer size), valid until the
  // next call. Empty only once the member has ended and its checksum and
  // length matched, or when the input holds no byte at all; empty blocks
  // inside the stream are read past. Input that stops before the member's
  // end fails ("inflate failed :code -5: ..."). Bytes after the first
  // member are never read.
  [[nodiscard]] Result<std::span<const std::uint8_t>> Read();

  struct ZlibInflateImpl;

 private:
  qsl::unique_ptr<ZlibInflateImpl> impl_;
};

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_GZIP_STREAM_H_
