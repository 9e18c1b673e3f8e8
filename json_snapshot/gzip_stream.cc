#include "json_snapshot/gzip_stream.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <zlib.h>

#include "foundations/allocator.h"
#include "foundations/qsl_containers.h"

namespace quendalith {
namespace {

constexpr int kWindowBits = 31;  // 32 KiB window, gzip wrapper only
constexpr int kMemoryLevel = 8;

voidpf ZlibAllocate(voidpf, uInt items, uInt size) { return Allocator::Calloc(items, size); }
void ZlibFree(voidpf, voidpf address) { Allocator::Free(address); }

std::string FormatZlibError(const z_stream& stream, int result) {
  return "code " + std::to_string(result) + ": " +
         (stream.msg != nullptr ? stream.msg : "no message");
}

std::string UnderlyingStreamError() {
  return std::string("underlying stream error: ") + std::strerror(errno);
}

void InstallHooks(z_stream& stream) {
  stream.zalloc = &ZlibAllocate;
  stream.zfree = &ZlibFree;
  stream.opaque = nullptr;
}

}  // namespace

struct ZlibDeflate::ZlibDeflateImpl {
  ZlibDeflateImpl(std::ostream& out, std::size_t size) : output(out), buffer(size == 0 ? 1 : size) {
    staged.reserve(buffer.size());
  }

  ~ZlibDeflateImpl() {
    // Closing may need memory; a destructor that threw would end the
    // process (a stream dropped because memory ran out lands here).
    if (initialized && !closed) {
      try {
        (void)FlushAndClose();
      } catch (...) {
      }
    }
    if (initialized) deflateEnd(&stream);
  }

  Result<> EnsureInitialized() {
    if (initialized) return {};
    InstallHooks(stream);
    const int result = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits,
                                    kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
      return MakeError("error initializing zlib deflate stream : " +
                       FormatZlibError(stream, result));
    }
    initialized = true;
    return {};
  }

  // Runs deflate once over the whole buffer and writes what it produced.
  Result<> Step(int flush, int& result) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    result = deflate(&stream, flush);
    if (result != Z_OK && !(flush == Z_FINISH && result == Z_STREAM_END)) {
      return MakeError("deflate failed : " + FormatZlibError(stream, result));
    }
    const std::size_t produced = buffer.size() - stream.avail_out;
    output.write(reinterpret_cast<const char*>(buffer.data()),
                 static_cast<std::streamsize>(produced));
    if (!output.good()) return MakeError(UnderlyingStreamError());
    return {};
  }

  // Small writes (one record's prefix, a short record) gather in `staged`
  // first: each deflate call has a fixed cost that tiny inputs would pay
  // again and again.
  Result<> Write(std::span<const std::uint8_t> bytes) {
    if (auto ready = EnsureInitialized(); !ready.ok()) return ready;
    // zlib itself refuses input after the end of the member.
    if (closed) return Deflate(bytes);
    if (staged.size() + bytes.size() <= staged.capacity()) {
      staged.insert(staged.end(), bytes.begin(), bytes.end());
      return {};
    }
    if (auto drained = DeflateStaged(); !drained.ok()) return drained;
    if (bytes.size() < staged.capacity()) {
      staged.insert(staged.end(), bytes.begin(), bytes.end());
      return {};
    }
    return Deflate(bytes);
  }

  Result<> DeflateStaged() {
    if (staged.empty()) return {};
    auto result = Deflate(staged);
    staged.clear();
    return result;
  }

  Result<> Deflate(std::span<const std::uint8_t> bytes) {
    // zlib counts input in 32 bits: feed large spans piece by piece.
    while (!bytes.empty()) {
      const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
      stream.next_in = const_cast<Bytef*>(bytes.data());
      stream.avail_in = static_cast<uInt>(piece);
      while (stream.avail_in != 0) {
        int result = 0;
        if (auto step = Step(Z_NO_FLUSH, result); !step.ok()) return step;
      }
      bytes = bytes.subspan(piece);
    }
    return {};
  }

  Result<> FlushAndClose() {
    if (closed) return MakeError("already closed");
    closed = true;
    if (auto ready = EnsureInitialized(); !ready.ok()) return ready;
    if (auto drained = DeflateStaged(); !drained.ok()) return drained;
    for (;;) {
      int result = 0;
      if (auto step = Step(Z_FINISH, result); !step.ok()) return step;
      if (result == Z_STREAM_END) break;
    }
    output.flush();
    if (!output.good()) return MakeError(UnderlyingStreamError());
    return {};
  }

  Result<> CopyTo(ZlibDeflateImpl& copy) {
    if (closed) return MakeError("already closed");
    if (copy.initialized || copy.buffer.size() != buffer.size()) {
      return MakeError("copy must be new and of the same size");
    }
    if (auto ready = EnsureInitialized(); !ready.ok()) return ready;
    const int result = deflateCopy(&copy.stream, &stream);
    if (result != Z_OK) {
      return MakeError("error copying zlib deflate stream : " + FormatZlibError(stream, result));
    }
    copy.initialized = true;
    // Same capacity as ours (reserved alike), so it gathers input alike.
    copy.staged.assign(staged.begin(), staged.end());
    return {};
  }

  z_stream stream{};
  std::ostream& output;
  qsl::vector<std::uint8_t> buffer;
  // Input not yet given to zlib; never grows past its reserved capacity.
  qsl::vector<std::uint8_t> staged;
  bool initialized = false;
  bool closed = false;
};

struct ZlibInflate::ZlibInflateImpl {
  ZlibInflateImpl(std::istream& in, std::size_t size)
      : input(in), input_buffer(size == 0 ? 1 : size), output_buffer(size == 0 ? 1 : size) {}

  ~ZlibInflateImpl() {
    if (initialized) inflateEnd(&stream);
  }

  Result<> EnsureInitialized() {
    if (initialized) return {};
    InstallHooks(stream);
    stream.next_in = nullptr;
    stream.avail_in = 0;
    const int result = inflateInit2(&stream, kWindowBits);
    if (result != Z_OK) {
      return MakeError("error initializing zlib inflate stream: " +
                       FormatZlibError(stream, result));
    }
    initialized = true;
    return {};
  }

  Result<std::span<const std::uint8_t>> Read() {
    if (auto ready = EnsureInitialized(); !ready.ok()) return ready.error();
    if (ended) return std::span<const std::uint8_t>();
    // Loops past calls that produce nothing (empty stored blocks, headers)
    // so that an empty chunk always means the end.
    for (;;) {
      if (stream.avail_in == 0) {
        if (input.eof()) return Truncated();
        input.read(reinterpret_cast<char*>(input_buffer.data()),
                   static_cast<std::streamsize>(input_buffer.size()));
        if (input.bad()) return MakeError(UnderlyingStreamError());
        const std::size_t got = static_cast<std::size_t>(input.gcount());
        if (got == 0) return Truncated();
        consumed_any = true;
        stream.next_in = input_buffer.data();
        stream.avail_in = static_cast<uInt>(got);
      }
      stream.next_out = output_buffer.data();
      stream.avail_out = static_cast<uInt>(output_buffer.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        return MakeError("inflate failed :" + FormatZlibError(stream, result));
      }
      // Z_STREAM_END comes only after the trailer's CRC and length matched.
      if (result == Z_STREAM_END) ended = true;
      const std::size_t produced = output_buffer.size() - stream.avail_out;
      if (produced != 0 || ended) return std::span<const std::uint8_t>(output_buffer.data(), produced);
    }
  }

  // The input ended: fine before any byte, a failure inside the member.
  Result<std::span<const std::uint8_t>> Truncated() {
    if (!consumed_any) return std::span<const std::uint8_t>();
    return MakeError("inflate failed :code " + std::to_string(Z_BUF_ERROR) +
                     ": gzip stream ends before its trailer");
  }

  z_stream stream{};
  std::istream& input;
  qsl::vector<std::uint8_t> input_buffer;
  qsl::vector<std::uint8_t> output_buffer;
  bool initialized = false;
  bool ended = false;
  bool consumed_any = false;
};

ZlibDeflate::ZlibDeflate(std::ostream& output, std::size_t buffer_size)
    : impl_(qsl::make_unique<ZlibDeflateImpl>(output, buffer_size)) {
  // Callers hold the exception at their boundary; a null impl would crash.
  if (impl_ == nullptr) throw std::bad_alloc();
}
ZlibDeflate::~ZlibDeflate() = default;
Result<> ZlibDeflate::Write(std::span<const std::uint8_t> bytes) { return impl_->Write(bytes); }
Result<> ZlibDeflate::FlushAndClose() { return impl_->FlushAndClose(); }
Result<> ZlibDeflate::CopyTo(ZlibDeflate& copy) { return impl_->CopyTo(*copy.impl_); }

ZlibInflate::ZlibInflate(std::istream& input, std::size_t buffer_size)
    : impl_(qsl::make_unique<ZlibInflateImpl>(input, buffer_size)) {
  // Callers hold the exception at their boundary; a null impl would crash.
  if (impl_ == nullptr) throw std::bad_alloc();
}
ZlibInflate::~ZlibInflate() = default;
Result<std::span<const std::uint8_t>> ZlibInflate::Read() { return impl_->Read(); }

}  // namespace quendalith
