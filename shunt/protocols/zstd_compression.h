// The one zstd compressor of the networking stack.
//
// ZstdCompression pairs a compressing and a decompressing streaming context.
// Mode 0: every Compress call is one self-contained frame and every
// Decompress call must hold complete frames. Mode 1 (any nonzero value):
// one continuous stream per direction for the life of the object; each
// Compress output is flushed so the peer can decode it at once, so both
// ends must see the same payloads in the same order.
//
// Windows come from memory budgets (GetWindowLog); Decompress never produces
// more than the limit it is given and grows its output as data arrives.
// All zstd memory goes through quendalith::Allocator.
//
// Errors carry no code; callers attach one. A context that could not be
// created makes every call fail with a message instead of crashing.
// One object is used by one thread at a time.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_ZSTD_COMPRESSION_H_
#define QUENDALITH_SHUNT_PROTOCOLS_ZSTD_COMPRESSION_H_

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"

namespace quendalith::compression {

using ByteBuffer = qsl::small_devector<std::uint8_t>;

// Front room Compress leaves before output no longer than its input.
inline constexpr std::size_t kCompressFrontRoom = 32;

class ZstdCompression {
 public:
  enum class Mode : std::uint32_t { kFrame = 0, kStream = 1 };

  struct Parameters {
    std::int32_t level = 0;  // 0: zstd's default level
    // Caller-owned scratch for output chunks; kept alive by the caller.
    std::optional<std::span<std::uint8_t>> output_buffer;
    std::uint32_t compression_memory_bytes = 0;
    std::uint32_t decompression_memory_bytes = 0;
  };

  ZstdCompression(Mode mode, const Parameters& parameters);
  ~ZstdCompression();
  ZstdCompression(ZstdCompression&& other) noexcept;
  ZstdCompression& operator=(ZstdCompression&& other) noexcept;
  ZstdCompression(const ZstdCompression&) = delete;
  ZstdCompression& operator=(const ZstdCompression&) = delete;

  static std::size_t RecommendedOutputBufferSize();
  // The largest window log (10..27) whose streaming-compression estimate
  // fits the budget.
  static int GetWindowLog(std::uint64_t memory_bytes);

  Mode mode() const { return mode_; }
  // False when a context could not be created; every call then fails.
  bool valid() const;

  [[nodiscard]] Result<ByteBuffer> Compress(std::span<const std::uint8_t> input);
  [[nodiscard]] Result<ByteBuffer> Decompress(std::span<const std::uint8_t> input,
                                              std::uint64_t max_size);

 private:
  struct State;
  void Destroy();

  Mode mode_;
  State* state_ = nullptr;
};

class ZstdDictionary {
 public:
  struct TrainingParameters {
    std::uint32_t dictionary_id = 0;  // 0 is reserved for untrained compression
    std::int32_t level = 3;
    std::uint64_t dictionary_capacity = 0;
  };

  ~ZstdDictionary();
  ZstdDictionary(ZstdDictionary&& other) noexcept;
  ZstdDictionary& operator=(ZstdDictionary&& other) noexcept;
  ZstdDictionary(const ZstdDictionary&) = delete;
  ZstdDictionary& operator=(const ZstdDictionary&) = delete;

  // samples: all sample bytes end to end; sizes: how they are cut.
  [[nodiscard]] static Result<ZstdDictionary> Train(const TrainingParameters& parameters,
                                                    std::span<const std::uint8_t> samples,
                                                    std::span<const std::uint64_t> sizes);

  std::uint32_t dictionary_id() const;
  std::int32_t level() const;
  std::span<const std::uint8_t> bytes() const;
  // The zstd ZSTD_CDict* / ZSTD_DDict* built over bytes().
  void* compression_dictionary() const;
  void* decompression_dictionary() const;

 private:
  struct State;
  explicit ZstdDictionary(State* state) : state_(state) {}
  void Destroy();

  State* state_ = nullptr;
};

}  // namespace quendalith::compression

#endif  // QUENDALITH_SHUNT_PROTOCOLS_ZSTD_COMPRESSION_H_
