// Test support: puts a command handler's request-id counters where a test
// needs them (e.g. just before the 32-bit wrap).
#ifndef QUENDALITH_PIPELINE_TESTING_COMMAND_COUNTERS_H_
#define QUENDALITH_PIPELINE_TESTING_COMMAND_COUNTERS_H_

#include <cstdint>

#include "pipeline/command_handler.h"

namespace quendalith::pipeline_testing {

class CommandCounters {
 public:
  // The next id the outgoing counter hands out.
  static void SetOutgoing(message_pipeline::CommandHandler& handler, std::uint32_t next) {
    handler.outgoing_counter_ = next;
  }
};

}  // namespace quendalith::pipeline_testing

#endif  // QUENDALITH_PIPELINE_TESTING_COMMAND_COUNTERS_H_
