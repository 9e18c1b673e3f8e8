// The command handler's own messages to the runtime: refusals and failures
// of received requests.
#include "pipeline/command_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "pipeline/testing/harness.h"

namespace quendalith::message_pipeline {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers

// A received request of component 54 with wire id `id`, pending in the
// incoming map.
void ReceiveRequest(PipelineFixture& f, std::uint32_t id) {
  const auto& vtable = *f.state.LookupComponentVtable(54, f.api_logger);
  OpListPtr ops = OpList::Create();
  f.commands.HandleIncomingEntityRequest(
      *ops, id, 1, 100000,
      CommandRequestHandle({54, 1}, &vtable, RequestWithValue(1), true, nullptr), nullptr);
}

// Regression: when the message could not be allocated, a refusal or a
// failure was dropped without a word: the caller waited for its time-out
// while the connection went on as if it had been sent. With the N-th
// allocation failing, for every N the call reaches, the message is either
// queued with its text or the call ends in std::bad_alloc (which fails the
// connection).
TEST(CommandHandler, MessageShortOfMemoryIsSentOrFailsTheCall) {
  struct Case {
    const char* name;
    std::function<void(PipelineFixture&)> prepare;
    std::function<void(PipelineFixture&)> call;
    const char* text;
  };
  const Case cases[] = {
      {"failure", [](PipelineFixture& f) { ReceiveRequest(f, 9); },
       [](PipelineFixture& f) { f.commands.HandleOutgoingEntityResponseFailure(9, "no thanks"); },
       "no thanks"},
      {"refusal", [](PipelineFixture&) {},
       [](PipelineFixture& f) { f.commands.FailUnimplementedCommandRequest(9, 1, "refused"); },
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached_end = false;
    int failed = 0;
    for (int n = 1; n < 100 && !reached_end; ++n) {
      PipelineFixture f;
      c.prepare(f);
      bool threw = false;
      {
        testing_support::CountingAllocator allocator;
        allocator.FailAllocationNumber(n);
        try {
          c.call(f);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        reached_end = allocator.allocations() < n;
      }
      failed += threw;
      auto sent = f.network.TakeSent();
      if (threw) continue;
      ASSERT_EQ(sent.size(), 1u) << "failing allocation " << n;
      auto end = sent[0]->end_command();
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->request_id(), 9u);
      const std::string text(end->has_application_error_message()
                                 ? end->application_error_message()
                                 : end->unimplemented_error_message());
      EXPECT_EQ(text, c.text);
    }
    EXPECT_TRUE(reached_end);
    EXPECT_GT(failed, 0);
  }
}

}  // namespace
}  // namespace quendalith::message_pipeline
