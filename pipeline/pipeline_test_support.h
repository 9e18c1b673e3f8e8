// Test support for the pipeline suites: a component vtable whose callbacks
// count what they do, schema values with one int32 field, and protoc as the
// independent decoder of payloads and envelopes.
#ifndef QUENDALITH_PIPELINE_PIPELINE_TEST_SUPPORT_H_
#define QUENDALITH_PIPELINE_PIPELINE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundations/logger.h"
#include "quendalith/c_worker.h"

namespace quendalith::pipeline_testing {

// The user's object: an int and the number of live objects.
struct UserObject {
  std::int32_t value;
};

struct CallbackCounts {
  int frees = 0;
  int copies = 0;
  int deserializes = 0;
  int serializes = 0;
  int live = 0;  // user objects made and not yet freed
  std::uint32_t last_command_index = 0;
  bool deserialize_result = true;
  bool serialize_writes = true;
};

// Counts go to the CallbackCounts at `user_data`. Every kind reads and
// writes int32 field 1 of its schema object.
worker::c::Worker_ComponentVtable CountingVtable(std::uint32_t component_id,
                                                 CallbackCounts* counts);
// The same without copy and free callbacks.
worker::c::Worker_ComponentVtable VtableWithoutCopyAndFree(std::uint32_t component_id,
                                                           CallbackCounts* counts);

worker::c::Schema_ComponentData* DataWithValue(std::int32_t value);
worker::c::Schema_ComponentUpdate* UpdateWithValue(std::int32_t value);
worker::c::Schema_CommandRequest* RequestWithValue(std::int32_t value);
worker::c::Schema_CommandResponse* ResponseWithValue(std::int32_t value);

// A logging-library logger without sinks.
inline std::shared_ptr<logging::Logger> SilentLogger() {
  return std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
}

using Bytes = std::vector<std::uint8_t>;
Bytes FromHex(const std::string& hex);
std::string ToHex(const std::uint8_t* data, std::size_t size);

// protoc's text for the bytes: "--decode_raw", or "--decode=TYPE FILE"
// against the worker protocol's .proto files.
std::string Protoc(const std::string& mode, const std::uint8_t* data, std::size_t size);

}  // namespace quendalith::pipeline_testing

#endif  // QUENDALITH_PIPELINE_PIPELINE_TEST_SUPPORT_H_
