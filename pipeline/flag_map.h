// Worker flags by name, hashed with the library's string hash (as every
// flag map of the library, so that flags are listed in one order).
#ifndef QUENDALITH_PIPELINE_FLAG_MAP_H_
#define QUENDALITH_PIPELINE_FLAG_MAP_H_

#include <functional>

#include "foundations/qsl_containers.h"
#include "foundations/string_hash.h"

namespace quendalith::message_pipeline {

using FlagMap = qsl::unordered_map<qsl::string, qsl::string, qsl::string_hash, std::equal_to<>>;

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_FLAG_MAP_H_
