// Records of pending command requests, request ids and status codes.
//
// Request ids: the user sees signed 64-bit ids, the wire carries unsigned
// 32-bit ones. Requests sent to the runtime take ids from a 32-bit counter
// (0 to 2^32 - 1); requests answered inside this worker ("short circuit")
// take theirs from a second counter plus 2^32, so bit 32 marks them.
//
// Each pending request keeps a deadline (now + time-out) and a clean-up
// time (the deadline plus the time-out, at least 1000 ms): an expired
// record is reported once and kept until its clean-up time so that a late
// answer is recognised and dropped.
#ifndef QUENDALITH_PIPELINE_REQUEST_DATA_H_
#define QUENDALITH_PIPELINE_REQUEST_DATA_H_

#include <cstdint>
#include <mutex>

#include "foundations/qsl_containers.h"

namespace quendalith::message_pipeline {

enum class RequestType : std::int32_t {
  kEntityCommand = 0,
  kReserveEntityIds = 1,
  kCreateEntity = 2,
  kDeleteEntity = 3,
  kEntityQuery = 4,
};

struct RequestData {
  bool timed_out = false;
  // Never sent: the writer refused its payload (it is then due at once,
  // and answered with kNotSentMessage instead of a time-out).
  bool not_sent = false;
  std::int64_t deadline_ms = 0;
  std::int64_t cleanup_time_ms = 0;
  RequestType type = RequestType::kEntityCommand;
  std::int64_t entity_id = 0;
  // Entity commands: the component; reservations: the number of ids asked.
  std::uint32_t component_id = 0;
  std::uint32_t command_index = 0;
};

// One map of pending requests with its own mutex.
struct RequestMap {
  std::mutex mutex;
  qsl::unordered_map<std::int64_t, RequestData> records;
};

inline constexpr std::int64_t kShortCircuitBit = std::int64_t{1} << 32;

// A record registered now with the given time-out.
RequestData MakeRequestData(std::int64_t now_ms, std::uint32_t timeout_ms, RequestType type,
                            std::int64_t entity_id);

inline bool IsShortCircuitId(std::int64_t id) { return id >= 0 && (id & kShortCircuitBit) != 0; }
inline std::int64_t ConvertRemoteRawRequestIdToPublic(std::uint32_t id) { return id; }
inline std::uint32_t ConvertPublicRequestIdToRemoteRaw(std::int64_t id) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id));
}

// The op's status code for a runtime status code.
std::uint8_t MapRuntimeStatusCode(std::int32_t status_code);

// Status codes and texts the library makes itself.
inline constexpr std::uint8_t kStatusSuccess = 1;
inline constexpr std::uint8_t kStatusTimeout = 2;
inline constexpr std::uint8_t kStatusAuthorityLost = 4;
inline constexpr std::uint8_t kStatusApplicationError = 6;
inline constexpr std::uint8_t kStatusInternalError = 7;
inline constexpr const char* kSuccessMessage = "success";
inline constexpr const char* kTimedOutMessage = "timed out locally";
inline constexpr const char* kNotSentMessage =
    "not sent: the request's payload holds an error (see the error log op)";
inline constexpr const char* kAuthorityLostMessage = "authority lost";
inline constexpr const char* kMalformedResponseMessage = "malformed response";

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_REQUEST_DATA_H_
