/*
 * Compresses and decompresses byte buffers with zstd under memory budgets, and trains zstd
 * dictionaries from samples. ZstdCompression keeps two streaming contexts and one output chunk in
 * a heap State. Its constructor turns each budget into a window log and caps the level; Compress
 * and Decompress then loop over the chunk, appending what zstd wrote to the result. Both
 * directions share that chunk, so calls on one object must not overlap. ZstdDictionary::Train
 * fills a State whose compiled dictionaries point into the bytes stored beside them. Both classes
 * own their State through a raw pointer that a move hands over and Destroy releases.
 */
#include "shunt/protocols/zstd_compression.h"

#define ZSTD_STATIC_LINKING_ONLY
#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "foundations/allocator.h"

namespace quendalith::compression {
namespace {

// zstd frees by pointer alone, while Deallocate also wants the size, so the size is kept in a
// 16-byte prefix. A request for 100 bytes allocates 116, stores 100 at the front and returns the
// address 16 bytes in. A prefix of 16 rather than sizeof(size) keeps whatever alignment up to 16
// the block had.
void* ZstdAllocate(void*, std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(Allocator::Allocate(size + 16));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof(size));
  return block + 16;
}

void ZstdFree(void*, void* pointer) {
  if (pointer == nullptr) return;
  // Steps back over the prefix to the true start of the block; the size passed on must again
  // include those 16 bytes, as in ZstdAllocate.
  auto* block = static_cast<std::uint8_t*>(pointer) - 16;
  std::size_t size;
  std::memcpy(&size, block, sizeof(size));
  Allocator::Deallocate(block, size + 16);
}

const ZSTD_customMem kCustomMem = {ZstdAllocate, ZstdFree, nullptr};

// Returns null without running the constructor when the allocation fails. The result must go to
// DeleteRecord with the same T, since sizeof(T) is the size given back.
template <typename T, typename... Args>
T* NewRecord(Args&&... args) {
  void* p = Allocator::Allocate(sizeof(T));
  return p == nullptr ? nullptr : new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void DeleteRecord(T* p) {
  if (p == nullptr) return;
  p->~T();
  Allocator::Deallocate(p, sizeof(T));
}

// The highest level up to `level` whose context fits `memory_bytes` at
// `window_log`. Above the default level the match tables grow with the
// level whatever the window (level 22 takes some 670 MB), so the window log
// alone cannot keep a high level within the budget. The default level and
// those below are kept: the window log already fits them to it.
int LevelWithinBudget(int level, int window_log, std::uint64_t memory_bytes) {
  if (level <= ZSTD_CLEVEL_DEFAULT) return level;
  // Without this clamp a peer's level of 2147483647 would make the loop below count down through
  // some two billion levels; it starts at 22 instead.
  level = std::min(level, ZSTD_maxCLevel());
  ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
  if (params == nullptr) return ZSTD_CLEVEL_DEFAULT;
  ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, window_log);
  // Tries each level from the top with the window held fixed. When none above the default fits,
  // the loop ends with level equal to the default, which is returned without an estimate of its
  // own.
  for (; level > ZSTD_CLEVEL_DEFAULT; --level) {
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_compressionLevel, level);
    if (ZSTD_estimateCStreamSize_usingCCtxParams(params) <= memory_bytes) break;
  }
  ZSTD_freeCCtxParams(params);
  return level;
}

}  // namespace

// Lives on the heap so that moving the owner moves only a pointer: output may view scratch, and
// that view stays valid because neither changes address. scratch stays empty when the caller
// supplies a buffer.
struct ZstdCompression::State {
  ZSTD_CCtx* cctx = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  qsl::vector<std::uint8_t> scratch;
  std::span<std::uint8_t> output;
};

// One buffer serves both directions, hence the larger of zstd's two suggestions.
std::size_t ZstdCompression::RecommendedOutputBufferSize() {
  return std::max(ZSTD_DStreamOutSize(), ZSTD_CStreamOutSize());
}

int ZstdCompression::GetWindowLog(std::uint64_t memory_bytes) {
  ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
  int result = 27;
  // No level is set on params, so the estimates are for zstd's default level. The first window log
  // over budget ends the search and the one before it is the answer: if 21 fits and 22 does not,
  // the result is 21. A budget of 0 fails at 10, where max(9, 10) still gives 10. Going on to 28
  // caps the result at 27.
  for (int w = 10; w <= 28; ++w) {
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, w);
    if (ZSTD_estimateCStreamSize_usingCCtxParams(params) > memory_bytes) {
      result = std::max(w - 1, 10);
      break;
    }
  }
  ZSTD_freeCCtxParams(params);
  return result;
}

ZstdCompression::ZstdCompression(Mode mode, const Parameters& parameters) : mode_(mode) {
  state_ = NewRecord<State>();
  // The object stays usable as a value: valid() is false and both Compress and Decompress return
  // an error.
  if (state_ == nullptr) return;
  state_->cctx = ZSTD_createCCtx_advanced(kCustomMem);
  state_->dctx = ZSTD_createDCtx_advanced(kCustomMem);
  // An empty span counts as no buffer, because zstd could make no progress with zero bytes of
  // output room.
  if (parameters.output_buffer.has_value() && !parameters.output_buffer->empty()) {
    state_->output = *parameters.output_buffer;
  } else {
    state_->scratch.assign(RecommendedOutputBufferSize(), 0);
    state_->output = state_->scratch;
  }
  if (state_->cctx != nullptr) {
    // The window log comes first, since LevelWithinBudget estimates each level at that very
    // window. Both settings outlast the session-only resets made later.
    const int window_log = GetWindowLog(parameters.compression_memory_bytes);
    ZSTD_CCtx_setParameter(
        state_->cctx, ZSTD_c_compressionLevel,
        LevelWithinBudget(parameters.level, window_log, parameters.compression_memory_bytes));
    ZSTD_CCtx_setParameter(state_->cctx, ZSTD_c_windowLog, window_log);
  }
  // A frame that declares a window above this log makes ZSTD_decompressStream return an error
  // instead of allocating for it.
  if (state_->dctx != nullptr) {
    ZSTD_DCtx_setParameter(state_->dctx, ZSTD_d_windowLogMax,
                           GetWindowLog(parameters.decompression_memory_bytes));
  }
}

ZstdCompression::~ZstdCompression() { Destroy(); }

// Also runs for a partly built State, as zstd's free functions accept null. Clearing state_ makes
// a second call do nothing.
void ZstdCompression::Destroy() {
  if (state_ == nullptr) return;
  qsl::vector<std::uint8_t>().swap(state_->scratch);
  ZSTD_freeDCtx(state_->dctx);
  ZSTD_freeCCtx(state_->cctx);
  DeleteRecord(state_);
  state_ = nullptr;
}

// The source is left with a null state_, so its destructor frees nothing and its valid() returns
// false.
ZstdCompression::ZstdCompression(ZstdCompression&& other) noexcept
    : mode_(other.mode_), state_(std::exchange(other.state_, nullptr)) {}

ZstdCompression& ZstdCompression::operator=(ZstdCompression&& other) noexcept {
  if (this != &other) {
    Destroy();
    mode_ = other.mode_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

bool ZstdCompression::valid() const {
  return state_ != nullptr && state_->cctx != nullptr && state_->dctx != nullptr;
}

Result<ByteBuffer> ZstdCompression::Compress(std::span<const std::uint8_t> input) {
  if (!valid()) return MakeError("zstd compression context could not be created");
  ByteBuffer result(kCompressFrontRoom, input.size(), qsl::initial_capacity_tag{});
  // A flush ends the current block so the peer can decode everything so far, yet keeps the frame
  // and its history open for the next call; kFrame closes the frame instead.
  ZSTD_EndDirective directive = ZSTD_e_flush;
  if (mode_ == Mode::kFrame) {
    // Drops any unfinished frame but keeps the level and window log set by the constructor.
    ZSTD_CCtx_reset(state_->cctx, ZSTD_reset_session_only);
    directive = ZSTD_e_end;
  }
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{state_->output.data(), state_->output.size(), 0};
    const std::size_t rc = ZSTD_compressStream2(state_->cctx, &out, &in, directive);
    if (ZSTD_isError(rc)) {
      // The stream is unusable now; reset so a later frame-mode call can work.
      ZSTD_CCtx_reset(state_->cctx, ZSTD_reset_session_only);
      return MakeError(std::string("zstd compression failed: ") + ZSTD_getErrorName(rc));
    }
    if (out.pos > 0) result.append(state_->output.data(), out.pos);
    // With flush or end, zstd returns how much is still to be written out; 0 means all input was
    // taken and emitted. Otherwise the same chunk is reused for another round.
    if (rc == 0) break;
  }
  return result;
}

Result<ByteBuffer> ZstdCompression::Decompress(std::span<const std::uint8_t> input,
                                               std::uint64_t max_size) {
  if (!valid()) return MakeError("zstd decompression context could not be created");
  // Clears what a failed or truncated earlier call left in the decoder, so that each frame-mode
  // call starts at a frame header.
  if (mode_ == Mode::kFrame) ZSTD_DCtx_reset(state_->dctx, ZSTD_reset_session_only);
  ByteBuffer result;
  if (input.empty()) return result;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t rc = 0;
  for (;;) {
    ZSTD_outBuffer out{state_->output.data(), state_->output.size(), 0};
    rc = ZSTD_decompressStream(state_->dctx, &out, &in);
    if (ZSTD_isError(rc)) return MakeError(ZSTD_getErrorName(rc));
    // Checked before the append, so result never grows past max_size; the excess is at most what
    // one chunk holds. With a limit of 999, a 1000-byte message fails here, while a limit of 1000
    // lets it through.
    if (result.size() + out.pos > max_size) {
      return MakeError("decompressed message size would exceed the limit of " +
                       std::to_string(max_size) + "B");
    }
    if (out.pos > 0) result.append(state_->output.data(), out.pos);
    if (in.pos >= in.size && out.pos < out.size) break;
  }
  if (mode_ == Mode::kFrame && rc != 0) return MakeError("invalid zstd data");
  return result;
}

// ---- dictionaries --------------------------------------------------------------

struct ZstdDictionary::State {
  std::uint32_t dictionary_id = 0;
  std::int32_t level = 0;
  ByteBuffer bytes;
  ZSTD_CDict* cdict = nullptr;
  ZSTD_DDict* ddict = nullptr;
};

ZstdDictionary::~ZstdDictionary() { Destroy(); }

// The compiled dictionaries refer to bytes inside the State, so they are freed before it.
void ZstdDictionary::Destroy() {
  if (state_ == nullptr) return;
  ZSTD_freeDDict(state_->ddict);
  ZSTD_freeCDict(state_->cdict);
  DeleteRecord(state_);
  state_ = nullptr;
}

ZstdDictionary::ZstdDictionary(ZstdDictionary&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

ZstdDictionary& ZstdDictionary::operator=(ZstdDictionary&& other) noexcept {
  if (this != &other) {
    Destroy();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

// These accessors read state_ unchecked: do not call them on a dictionary that was moved from.
std::uint32_t ZstdDictionary::dictionary_id() const { return state_->dictionary_id; }
std::int32_t ZstdDictionary::level() const { return state_->level; }
std::span<const std::uint8_t> ZstdDictionary::bytes() const { return state_->bytes.span(); }
void* ZstdDictionary::compression_dictionary() const { return state_->cdict; }
void* ZstdDictionary::decompression_dictionary() const { return state_->ddict; }

Result<ZstdDictionary> ZstdDictionary::Train(const TrainingParameters& parameters,
                                             std::span<const std::uint8_t> samples,
                                             std::span<const std::uint64_t> sizes) {
  if (parameters.dictionary_id == 0) {
    return MakeError("dictionary ID " + std::to_string(parameters.dictionary_id) +
                     " is reserved for untrained compression");
  }
  if (parameters.level > ZSTD_maxCLevel() || parameters.level < ZSTD_minCLevel()) {
    return MakeError("the compression level must be between " + std::to_string(ZSTD_minCLevel()) +
                     " and " + std::to_string(ZSTD_maxCLevel()) + " inclusive");
  }
  // The sizes cut the sample bytes: they must not claim more than exists.
  std::uint64_t total = 0;
  qsl::vector<std::size_t> cut;
  cut.reserve(sizes.size());
  for (std::uint64_t s : sizes) {
    total += s;
    if (total > samples.size()) return MakeError("error training dictionary, sample sizes exceed the sample bytes");
    cut.push_back(static_cast<std::size_t>(s));
  }
  qsl::vector<std::uint8_t> buffer(parameters.dictionary_capacity);
  ZDICT_fastCover_params_t params;
  // Zero asks the trainer for its own choice, so k, left at 0, is searched for; only d and the
  // number of steps are fixed.
  std::memset(&params, 0, sizeof(params));
  params.d = 8;
  params.steps = 4;
  params.zParams.compressionLevel = parameters.level;
  params.zParams.dictID = parameters.dictionary_id;
  params.zParams.notificationLevel = 0;
  const std::size_t n = ZDICT_optimizeTrainFromBuffer_fastCover(
      buffer.data(), buffer.size(), samples.data(), cut.data(), static_cast<unsigned>(cut.size()),
      &params);
  if (ZDICT_isError(n)) {
    return MakeError(std::string("error training dictionary, ") + ZSTD_getErrorName(n));
  }
  State* state = NewRecord<State>();
  if (state == nullptr) return MakeError("error training dictionary, out of memory");
  // Takes ownership at once, so that the error return below frees the State and whichever
  // dictionary was built.
  ZstdDictionary dictionary(state);
  state->dictionary_id = parameters.dictionary_id;
  state->level = parameters.level;
  state->bytes.append(buffer.data(), n);
  const ZSTD_compressionParameters cparams = ZSTD_getCParams(parameters.level, 0, n);
  // ZSTD_dlm_byRef makes both dictionaries point at state->bytes rather than copy it. The bytes
  // must therefore be complete before this call and stay unchanged until Destroy.
  state->ddict = ZSTD_createDDict_advanced(state->bytes.data(), n, ZSTD_dlm_byRef, ZSTD_dct_auto,
                                           kCustomMem);
  state->cdict = ZSTD_createCDict_advanced(state->bytes.data(), n, ZSTD_dlm_byRef, ZSTD_dct_auto,
                                           cparams, kCustomMem);
  if (state->ddict == nullptr || state->cdict == nullptr) {
    return MakeError("error training dictionary, dictionary could not be loaded");
  }
  return dictionary;
}

}  // namespace quendalith::compression
