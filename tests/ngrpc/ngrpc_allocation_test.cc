// Every exported gRPC client function under an allocator that fails the
// N-th allocation, for every N a whole call sequence reaches: nothing may
// throw out of the C boundary (std::terminate in a C host), crash or leak,
// and a failure comes back as a status.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "quendalith/c_ngrpc.h"
#include "tests/ngrpc/peer_process.h"

namespace quendalith::ngrpc {
namespace {

using testing::PeerProcess;
using testing::SourcePath;
using testing_support::CountingAllocator;
using namespace worker::c;  // NOLINT: the C API under test

// The codes a sequence may end with when an allocation failed somewhere:
// success (a failure nothing depended on), RESOURCE_EXHAUSTED, or what the
// server made of a request cut short (UNAVAILABLE, CANCELLED). Never
// INTERNAL: out of memory in nghttp2 is RESOURCE_EXHAUSTED too.
const std::set<int> kAllowedCodes = {0, 1, 8, 14};

// One channel, one call with metadata, one call left for Ngrpc_Destroy.
// Returns the final status code of the first call.
int RunSequence(int port) {
  const Ngrpc_ChannelParameters plain{5000, 0, nullptr};
  Ngrpc_Channel* channel = Ngrpc_Create("127.0.0.1", static_cast<uint32_t>(port), &plain);
  EXPECT_NE(channel, nullptr);
  const Ngrpc_Status created = Ngrpc_GetStatus(channel);
  EXPECT_NE(created.message, nullptr);
  const Ngrpc_Metadata metadata[2] = {{"x-one", "1"}, {"x-two", "2"}};
  const Ngrpc_CallParameters parameters{5000, 2, metadata};
  Ngrpc_Call* call = Ngrpc_MakeCall(channel, "/test.Echo/Echo", &parameters);
  EXPECT_NE(call, nullptr);
  if (Ngrpc_Send(call, reinterpret_cast<const uint8_t*>("hello"), 5) != 0) {
    const Ngrpc_Buffer response = Ngrpc_Receive(call);
    if (response.data != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(response.data), response.length),
                "hello");
    }
  }
  const Ngrpc_Status finished = Ngrpc_FinishCall(call);
  EXPECT_NE(finished.message, nullptr);
  const int code = finished.code;
  Ngrpc_DestroyCall(call);
  (void)Ngrpc_MakeCall(channel, "/test.Echo/Echo", nullptr);
  Ngrpc_Destroy(channel);
  return code;
}

TEST(NgrpcAllocation, NoExportedFunctionThrowsWhenTheNthAllocationFails) {
  PeerProcess peer({SourcePath("grpc_server.py")});
  ASSERT_NE(peer.port(), 0) << "grpc server did not start";
  ASSERT_EQ(RunSequence(peer.port()), 0);  // the sequence works at all
  int failed_runs = 0;
  for (int n = 1; n < 20000; ++n) {
    CountingAllocator allocator;
    allocator.FailAllocationNumber(n);
    int code = -1;
    EXPECT_NO_THROW(code = RunSequence(peer.port())) << "allocation " << n;
    EXPECT_TRUE(kAllowedCodes.contains(code)) << "allocation " << n << ": code " << code;
    if (allocator.allocations() < n) break;  // the sequence no longer reaches n
    ++failed_runs;
  }
  EXPECT_GT(failed_runs, 10);
}

}  // namespace
}  // namespace quendalith::ngrpc
