// Two peers on loopback connect and exchange large (split) messages while
// allocations are refused: allocation N alone, counted from the connect
// on, for every N the exchange makes; every allocation for a while; one in
// ten for a while. The global operator new throws and the raw-buffer hooks
// return null, on the peers' threads and inside the calls the test makes.
// Whatever a refusal broke, once both peers are destroyed nothing they
// took may still be in use (the counts below; LeakSanitizer checks the
// process at exit as well). A program of its own: it replaces the global
// operator new.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/message_identifiers.h"
#include "external/raknet/Source/rak_memory_override.h"
#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/testing/peer_harness.h"

namespace {

// --- The process's allocator: counts what is in use, refuses on demand.

std::atomic<bool> armed{false};
std::atomic<std::int64_t> counted{0};    // allocations since arming
std::atomic<std::int64_t> refuse_at{0};  // this one alone (1-based), or...
std::atomic<bool> refuse_all{false};     // ...every one, or...
std::atomic<int> refuse_one_in{0};       // ...every k-th
std::atomic<std::int64_t> refused{0};
std::atomic<std::int64_t> bytes_in_use{0};
std::atomic<std::int64_t> blocks_in_use{0};
// The test's own code on its thread is never refused (gtest, the harness);
// the calls it makes into a peer are (Call).
thread_local bool test_code = false;

bool Refuse() {
  if (!armed.load(std::memory_order_relaxed) || test_code) return false;
  const std::int64_t n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
  const int one_in = refuse_one_in.load(std::memory_order_relaxed);
  if (refuse_all.load(std::memory_order_relaxed) ||
      n == refuse_at.load(std::memory_order_relaxed) || (one_in > 0 && n % one_in == 0)) {
    refused.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void Count(void* block, int sign) {
  bytes_in_use.fetch_add(sign * static_cast<std::int64_t>(::malloc_usable_size(block)),
                         std::memory_order_relaxed);
  blocks_in_use.fetch_add(sign, std::memory_order_relaxed);
}

void* Take(std::size_t size) {
  if (Refuse()) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) Count(block, 1);
  return block;
}

// Out of line: the compiler would see free() meet operator new's blocks.
[[gnu::noinline]] void Give(void* block) {
  if (block == nullptr) return;
  Count(block, -1);
  std::free(block);
}

void* RawMalloc(std::size_t size, const char*, unsigned int) { return Take(size); }
void RawFree(void* block, const char*, unsigned int) { Give(block); }
void* RawRealloc(void* block, std::size_t size, const char*, unsigned int) {
  if (block == nullptr) return Take(size);
  if (Refuse()) return nullptr;
  const auto before = static_cast<std::int64_t>(::malloc_usable_size(block));
  void* moved = std::realloc(block, size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  bytes_in_use.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(moved)) - before);
  return moved;
}

// Before any peer exists, as the hooks require.
const bool kHooksInstalled = [] {
  RakNet::rakMalloc_Ex = RawMalloc;
  RakNet::rakRealloc_Ex = RawRealloc;
  RakNet::rakFree_Ex = RawFree;
  return true;
}();

}  // namespace

void* operator new(std::size_t size) {
  void* block = Take(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) {
  void* block = Take(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void operator delete(void* block) noexcept { Give(block); }
void operator delete[](void* block) noexcept { Give(block); }
void operator delete(void* block, std::size_t) noexcept { Give(block); }
void operator delete[](void* block, std::size_t) noexcept { Give(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Give(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Give(block); }

namespace RakNet {
namespace {

using testing::PeerHarness;

// Large enough for a few dozen fragments each at the loopback MTU.
constexpr int kMessageBytes = 40000;
constexpr int kMessages = 3;
// How long a case waits for the exchange to finish (a refusal may stop
// it for good); not a timing assertion.
constexpr std::int32_t kCaseMs = 400;
constexpr std::int32_t kAfterRefusalMs = 20;

enum class Mode { kNothing, kNumberN, kAllForAWhile, kOneInTenForAWhile };

struct Outcome {
  std::int64_t allocations = 0;  // counted while armed
  std::int64_t refused = 0;
  std::int64_t bytes_left = 0;   // in use after both peers went, against before
  std::int64_t blocks_left = 0;
  bool delivered = false;        // every message arrived
};

// A peer call the refusals reach: out of memory thrown at the caller is a
// refused call, as for a host.
template <typename F>
void Call(F&& call) {
  test_code = false;
  try {
    call();
  } catch (const std::bad_alloc&) {
  }
  test_code = true;
}

std::vector<char> Message(int sequence) {
  std::vector<char> bytes(kMessageBytes);
  for (int i = 0; i < kMessageBytes; ++i) bytes[i] = static_cast<char>(i * 7 + sequence);
  bytes[0] = static_cast<char>(UserTransportData);
  return bytes;
}

// Takes what `peer` received; counts the messages of kMessageBytes.
void Drain(PeerHarness& side, int& messages) {
  for (;;) {
    Packet* packet = nullptr;
    Call([&] { packet = side.peer->Receive(); });
    if (packet == nullptr) return;
    if (packet->length == kMessageBytes) ++messages;
    Call([&] { side.peer->DeallocatePacket(packet); });
  }
}

Outcome RunCase(Mode mode, std::int64_t n) {
  test_code = true;
  Outcome outcome;
  const std::int64_t bytes_before = bytes_in_use.load();
  const std::int64_t blocks_before = blocks_in_use.load();
  {
    PeerHarness server(2, 2);
    PeerHarness client(1, 0);
    EXPECT_EQ(server.outcome, StartupOk);
    EXPECT_EQ(client.outcome, StartupOk);
    const SystemAddress to = server.Address();
    const std::vector<char> message[kMessages] = {Message(0), Message(1), Message(2)};

    // A window opens as the sends (both ways) are queued, so that it meets
    // the splitting on the peers' threads and the reassembly; every other
    // run with the connect, so that it meets the handshake.
    const bool window = mode == Mode::kAllForAWhile || mode == Mode::kOneInTenForAWhile;
    TimeMS window_end = 0;
    const auto open_window = [&] {
      if (mode == Mode::kAllForAWhile) refuse_all.store(true);
      if (mode == Mode::kOneInTenForAWhile) refuse_one_in.store(10);
      window_end = GetTimeMS() + (mode == Mode::kAllForAWhile ? 20 : 100);
    };
    counted.store(0);
    refused.store(0);
    refuse_at.store(mode == Mode::kNumberN ? n : 0);
    armed.store(true);
    if (window && n % 2 == 1) open_window();
    Call([&] {
      client.peer->Connect("127.0.0.1", server.port, nullptr, 0, nullptr, 0, 3, 50, 0);
    });
    const TimeMS start = GetTimeMS();
    bool connected = false;
    bool sent = false;
    TimeMS refusals_over_at = 0;
    int to_server = 0;
    int to_client = 0;
    while (TimeMSElapsed(GetTimeMS(), start) < kCaseMs) {
      if (!connected && client.peer->GetConnectionState(to) == StateConnected) connected = true;
      if (connected && !sent) {
        sent = true;
        for (const std::vector<char>& bytes : message) {
          Call([&] {
            client.peer->Send(bytes.data(), kMessageBytes, PriorityHigh, ReliableOrdered, 0, to,
                              false);
          });
        }
        Call([&] {
          server.peer->Send(message[0].data(), kMessageBytes, PriorityHigh, ReliableOrdered, 0,
                            client.Address(), false);
        });
        if (window && window_end == 0) open_window();
      }
      if (window_end != 0 && refusals_over_at == 0 &&
          TimeMSElapsed(GetTimeMS(), window_end) >= 0) {
        refuse_all.store(false);
        refuse_one_in.store(0);
        refusals_over_at = GetTimeMS();
      }
      if (mode == Mode::kNumberN && refusals_over_at == 0 && refused.load() > 0) {
        refusals_over_at = GetTimeMS();
      }
      Drain(server, to_server);
      Drain(client, to_client);
      if (to_server == kMessages && to_client == 1) {
        outcome.delivered = true;
        break;
      }
      // What the refusals broke shows within a few cycles after them,
      // whether the exchange can still finish or not (a peer that ran out
      // part-way is done for: its owner would end it); resends after a
      // loss add nothing to look at.
      if (refusals_over_at != 0 && TimeMSElapsed(GetTimeMS(), refusals_over_at) > kAfterRefusalMs) {
        break;
      }
      RakSleep(1);
    }
    refuse_all.store(false);
    refuse_one_in.store(0);
    outcome.allocations = counted.load();
    // The peers go with refusals still possible at allocation N.
  }
  armed.store(false);
  outcome.refused = refused.load();
  outcome.bytes_left = bytes_in_use.load() - bytes_before;
  outcome.blocks_left = blocks_in_use.load() - blocks_before;
  return outcome;
}

std::string Describe(Mode mode, std::int64_t n) {
  switch (mode) {
    case Mode::kNothing:
      return "nothing refused";
    case Mode::kNumberN:
      return "allocation " + std::to_string(n) + " refused";
    case Mode::kAllForAWhile:
      return "every allocation refused for a while (run " + std::to_string(n) + ")";
    case Mode::kOneInTenForAWhile:
      return "one allocation in ten refused for a while (run " + std::to_string(n) + ")";
  }
  return "";
}

class RakPeerOutOfMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kHooksInstalled);
    // What the first peers make once for the process (the address list,
    // the clock) is not theirs to give back.
    RunCase(Mode::kNothing, 0);
  }
  static void Check(Mode mode, std::int64_t n, const Outcome& outcome) {
    EXPECT_EQ(outcome.bytes_left, 0) << Describe(mode, n) << ": " << outcome.blocks_left
                                     << " blocks left in use after the peers went";
  }
};

// Allocation N alone for every N in [1, last], split over `ways` child
// processes at once (a case mostly waits on the network): the texts of the
// cases that left memory in use, and a child's end other than a normal
// exit (a sanitizer's report, LeakSanitizer's at its exit included, is on
// stderr). `refusals`: allocations refused in all.
std::vector<std::string> SweepInChildren(std::int64_t last, int ways, std::int64_t& refusals) {
  std::vector<std::string> failures;
  std::vector<std::pair<pid_t, int>> children;
  std::fflush(nullptr);
  for (int way = 0; way < ways; ++way) {
    int fds[2];
    if (::pipe(fds) != 0) {
      failures.push_back("no pipe");
      break;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      std::string report;
      std::int64_t refused_here = 0;
      for (std::int64_t n = 1 + way; n <= last; n += ways) {
        const Outcome outcome = RunCase(Mode::kNumberN, n);
        refused_here += outcome.refused;
        if (outcome.bytes_left != 0) {
          report += Describe(Mode::kNumberN, n) + ": " + std::to_string(outcome.bytes_left) +
                    " bytes in " + std::to_string(outcome.blocks_left) +
                    " blocks left in use after the peers went\n";
        }
      }
      report += "refused " + std::to_string(refused_here) + "\n";
      (void)!::write(fds[1], report.data(), report.size());
      ::close(fds[1]);
      std::exit(0);  // LeakSanitizer looks at the child as it exits
    }
    ::close(fds[1]);
    if (child < 0) {
      ::close(fds[0]);
      failures.push_back("no child process");
      break;
    }
    children.emplace_back(child, fds[0]);
  }
  for (const auto& [child, fd] : children) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures.push_back("a sweep process ended with status " + std::to_string(status) +
                         " (its report is on stderr)");
    }
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.rfind("refused ", 0) == 0) {
        refusals += std::stoll(line.substr(8));
      } else {
        failures.push_back(line);
      }
    }
  }
  return failures;
}

// Allocation N alone, for N over all that the exchange with nothing
// refused makes (once each; the threads' order varies from run to run, so
// a few more past the end).
// Regression: a refusal while a large send was being split into fragments
// freed its payload under the fragments queued so far (or, with the
// payload copied, left them, the message and the copy in use); one in a
// handshake step left the connection attempt's record or the received
// connection request in use, or freed the accepted or confirmed message
// the user's queue had taken.
TEST_F(RakPeerOutOfMemory, EachAllocationOfConnectAndSplitSendsRefusedLeavesNothing) {
  const Outcome full = RunCase(Mode::kNothing, 0);
  ASSERT_TRUE(full.delivered) << "the exchange did not finish with nothing refused";
  Check(Mode::kNothing, 0, full);
  ASSERT_GT(full.allocations, 0);
  std::int64_t refusals = 0;
  const std::vector<std::string> failures =
      SweepInChildren(full.allocations + full.allocations / 8, 4, refusals);
  for (const std::string& text : failures) ADD_FAILURE() << text;
  EXPECT_GT(refusals, full.allocations / 2) << "few of the allocations were reached";
  std::printf("%lld allocations in an exchange; %lld refused over the sweep\n",
              static_cast<long long>(full.allocations), static_cast<long long>(refusals));
}

TEST_F(RakPeerOutOfMemory, RefusalsForAWhileLeaveNothing) {
  for (Mode mode : {Mode::kAllForAWhile, Mode::kOneInTenForAWhile}) {
    std::int64_t refusals = 0;
    for (int run = 0; run < 8; ++run) {
      const Outcome outcome = RunCase(mode, run);
      Check(mode, run, outcome);
      refusals += outcome.refused;
    }
    EXPECT_GT(refusals, 0) << Describe(mode, 0) << ": nothing was refused";
    std::printf("%s: %lld allocations refused over 8 runs\n",
                mode == Mode::kAllForAWhile ? "every one for a while" : "one in ten for a while",
                static_cast<long long>(refusals));
  }
}

}  // namespace
}  // namespace RakNet
