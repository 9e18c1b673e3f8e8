// Outcome codes of snapshot streams and of their readers and writers, and
// the state a stream keeps of its last operation.
#ifndef QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_STATE_H_
#define QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_STATE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"

namespace quendalith {

// The values are those of the exported state codes.
enum class SnapshotStateCode : std::uint32_t {
  kGood = 0,
  kBad = 1,          // the stream cannot go on
  kInvalidData = 2,  // this one entity was rejected; the stream is sound
  kEndOfFile = 3,
};

template <typename T = result_detail::PlaceholderT>
using SnapshotResult = Result<T, SnapshotStateCode>;
using SnapshotError = ErrorT<SnapshotStateCode>;

inline SnapshotError BadSnapshot(std::string_view message) {
  return MakeError(SnapshotStateCode::kBad, message);
}
inline SnapshotError InvalidSnapshotData(std::string_view message) {
  return MakeError(SnapshotStateCode::kInvalidData, message);
}

// The text of a stream that turned bad because memory ran out; shown when
// even the message could not be stored.
inline constexpr const char* kSnapshotOutOfMemory = "The snapshot stream ran out of memory.";

struct SnapshotState {
  SnapshotStateCode code = SnapshotStateCode::kGood;
  std::optional<qsl::string> message;

  void Set(SnapshotStateCode new_code, std::string_view text) {
    code = new_code;
    message.emplace(text);
  }
  void Set(const SnapshotError& error) { Set(error.code, error.message); }
  // Memory ran out mid-operation: the stream cannot be trusted to go on.
  void SetOutOfMemory() noexcept {
    code = SnapshotStateCode::kBad;
    try {
      message.emplace(kSnapshotOutOfMemory);
    } catch (...) {
      message.reset();
    }
  }
  // Code 2 lasts until the next operation starts.
  void ClearInvalidData() {
    if (code == SnapshotStateCode::kInvalidData) *this = SnapshotState{};
  }
};

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_STATE_H_
