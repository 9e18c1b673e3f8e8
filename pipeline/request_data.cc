/*
 * Builds the timing record of a pending request and folds runtime status codes into the op's own
 * range of 1 to 7.
 */
#include "pipeline/request_data.h"

namespace quendalith::message_pipeline {

RequestData MakeRequestData(std::int64_t now_ms, std::uint32_t timeout_ms, RequestType type,
                            std::int64_t entity_id) {
  RequestData record;
  record.deadline_ms = now_ms + timeout_ms;
  // With now 10000, a time-out of 200 gives deadline 10200 and clean-up 11200; 5000 gives 15000
  // and 20000.
  record.cleanup_time_ms = record.deadline_ms + (timeout_ms >= 1000 ? timeout_ms : 1000);
  record.type = type;
  record.entity_id = entity_id;
  return record;
}

std::uint8_t MapRuntimeStatusCode(std::int32_t status_code) {
  switch (status_code) {
    case 1: return 1;
    case 4: return 2;
    case 6: return 3;
    case 7: return 4;
    case 8: return 5;
    case 9: return 6;
    default: return 7;  // 2, 3, 5 and every unknown code
  }
}

}  // namespace quendalith::message_pipeline
