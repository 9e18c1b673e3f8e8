// Two peers on loopback connect and exchange large (split) messages while
// allocations are refused: allocation N alone, counted from the connect
// on, for every N the exchange makes; every allocation for a while; one in
// ten for a while. The global operator new throws and the raw-buffer hooks
// (and the nothrow new) return null, on the peers' threads and inside the
// calls the test makes; or, as on a system whose address space runs out
// under malloc, only the hooks and the nothrow new refuse.
// Whatever a refusal broke, every message arrives intact, or a peer reports
// that it ran out of memory, or the call that queued it failed: never a
// message gone while both ends carry on. Once both peers are destroyed
// nothing they took may still be in use (the counts below; LeakSanitizer
// checks the process at exit as well). A program of its own: it replaces
// the global operator new.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// Only the allocations that answer with null (the raw hooks, the nothrow
// new) are counted and refused; the throwing new always succeeds.
std::atomic<bool> null_only{false};
std::atomic<std::int64_t> refused{0};
std::atomic<std::int64_t> bytes_in_use{0};
std::atomic<std::int64_t> blocks_in_use{0};
// The test's own code on its thread is never refused (gtest, the harness);
// the calls it makes into a peer are (Call).
thread_local bool test_code = false;

bool Refuse(bool throws) {
  if (!armed.load(std::memory_order_relaxed) || test_code) return false;
  if (throws && null_only.load(std::memory_order_relaxed)) return false;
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

void* Take(std::size_t size, bool throws) {
  if (Refuse(throws)) return nullptr;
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

void* RawMalloc(std::size_t size, const char*, unsigned int) { return Take(size, false); }
void RawFree(void* block, const char*, unsigned int) { Give(block); }
void* RawRealloc(void* block, std::size_t size, const char*, unsigned int) {
  if (block == nullptr) return Take(size, false);
  if (Refuse(false)) return nullptr;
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
  void* block = Take(size, true);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) {
  void* block = Take(size, true);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Take(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Take(size, false);
}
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
// The least a case waits, once its refusals are over, for the exchange to
// finish or what they broke to show (a refusal may stop it for good); not
// a timing assertion.
constexpr std::int32_t kCaseMs = 400;
constexpr std::int32_t kAfterRefusalMs = 20;
// A refusal nobody reported may have cost a datagram, which comes again
// after the longest retransmission timeout (2 s before any round trip was
// measured): how long such a case still waits for its messages after the
// refusal or the last progress (the connect, a message), with room for a
// loaded machine. A case that ends well ends as soon as they are in.
constexpr std::int32_t kUnreportedWaitMs = 8000;
// How long a case waits for the exchange while refusals may still come
// (with nothing refused, it must finish).
constexpr std::int32_t kUnrefusedWaitMs = 30000;

enum class Mode { kNothing, kNumberN, kAllForAWhile, kOneInTenForAWhile };
// What a refusal is: the throwing new throws and the rest return null, or
// only the allocations that return null do (the throwing new is then
// neither refused nor counted).
enum class Refusal { kThrowOrNull, kNullOnly };

struct Outcome {
  std::int64_t allocations = 0;  // counted while armed
  std::int64_t refused = 0;
  std::int64_t bytes_left = 0;   // in use after both peers went, against before
  std::int64_t blocks_left = 0;
  bool delivered = false;        // every message arrived
  bool damaged = false;          // one arrived with other bytes, or too many
  bool reported = false;         // a peer ran out of memory, a connect or send
                                 // call failed, or the connection's end or
                                 // failure was told
  // For the report of a message missing.
  bool connected = false;
  int to_server = 0;
  int to_client = 0;
  std::int32_t waited_after_refusal_ms = 0;
};

// A peer call the refusals reach: out of memory thrown at the caller is a
// refused call, as for a host. False then.
template <typename F>
bool Call(F&& call) {
  test_code = false;
  bool done = true;
  try {
    call();
  } catch (const std::bad_alloc&) {
    done = false;
  }
  test_code = true;
  return done;
}

std::vector<char> Message(int sequence) {
  std::vector<char> bytes(kMessageBytes);
  for (int i = 0; i < kMessageBytes; ++i) bytes[i] = static_cast<char>(i * 7 + sequence);
  bytes[0] = static_cast<char>(UserTransportData);
  return bytes;
}

// Takes what `peer` received; counts the messages, which must be those
// sent to it (`expected`) in order (one channel, ordered). `told`: the
// connection failed or ended, and the peer said so.
void Drain(PeerHarness& side, const std::vector<const std::vector<char>*>& expected,
           int& messages, bool& damaged, bool& told) {
  for (;;) {
    Packet* packet = nullptr;
    Call([&] { packet = side.peer->Receive(); });
    if (packet == nullptr) return;
    if (packet->length > 0) {
      const unsigned char id = packet->data[0];
      if (id == ConnectFailed || id == AlreadyConnected || id == NoFreeSlots ||
          id == DisconnectNotice || id == ConnectionLost) {
        told = true;
      }
    }
    if (packet->length > 0 && packet->data[0] == UserTransportData) {
      const auto at = static_cast<std::size_t>(messages);
      if (at >= expected.size() || packet->length != kMessageBytes ||
          std::memcmp(packet->data, expected[at]->data(), kMessageBytes) != 0) {
        damaged = true;
      }
      ++messages;
    }
    Call([&] { side.peer->DeallocatePacket(packet); });
  }
}

Outcome RunCase(Mode mode, std::int64_t n, Refusal refusal = Refusal::kThrowOrNull) {
  test_code = true;
  null_only.store(refusal == Refusal::kNullOnly);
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
    bool call_failed = !Call([&] {
      if (client.peer->Connect("127.0.0.1", server.port, nullptr, 0, nullptr, 0, 3, 50, 0) !=
          ConnectStarted) {
        throw std::bad_alloc();
      }
    });
    const TimeMS start = GetTimeMS();
    bool connected = false;
    bool sent = false;
    TimeMS refusals_over_at = 0;
    TimeMS progress_at = 0;
    int to_server = 0;
    int to_client = 0;
    bool told = false;
    const auto reported = [&] {
      return call_failed || told || client.peer->RanOutOfMemory() ||
             server.peer->RanOutOfMemory();
    };
    // What each side must receive: the sends whose call succeeded.
    std::vector<const std::vector<char>*> for_server;
    std::vector<const std::vector<char>*> for_client;
    const auto send = [&](PeerHarness& from, const std::vector<char>& bytes,
                          const SystemAddress& target,
                          std::vector<const std::vector<char>*>& expected) {
      if (Call([&] {
            if (from.peer->Send(bytes.data(), kMessageBytes, PriorityHigh, ReliableOrdered, 0,
                                target, false) == 0) {
              throw std::bad_alloc();
            }
          })) {
        expected.push_back(&bytes);
      } else {
        call_failed = true;
      }
    };
    for (;;) {
      const std::int32_t elapsed = TimeMSElapsed(GetTimeMS(), start);
      // Before the refusals are over nothing excuses a missing message: the
      // exchange must finish, or the refusals come and go.
      if (refusals_over_at == 0
              ? elapsed >= kUnrefusedWaitMs
              : elapsed >= kCaseMs &&
                    (reported() ||
                     TimeMSElapsed(GetTimeMS(), std::max(refusals_over_at, progress_at)) >=
                         kUnreportedWaitMs)) {
        break;
      }
      if (!connected && client.peer->GetConnectionState(to) == StateConnected) {
        connected = true;
        progress_at = GetTimeMS();
      }
      if (connected && !sent) {
        sent = true;
        for (const std::vector<char>& bytes : message) send(client, bytes, to, for_server);
        send(server, message[0], client.Address(), for_client);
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
      const int arrived = to_server + to_client;
      Drain(server, for_server, to_server, outcome.damaged, told);
      Drain(client, for_client, to_client, outcome.damaged, told);
      if (to_server + to_client != arrived) progress_at = GetTimeMS();
      if (to_server == kMessages && to_client == 1) {
        outcome.delivered = true;
        break;
      }
      // What the refusals broke shows within a few cycles after them,
      // whether the exchange can still finish or not (a peer that ran out
      // part-way is done for: its owner would end it). Unreported, the
      // messages must still come, after resends if need be.
      if (refusals_over_at != 0 && reported() &&
          TimeMSElapsed(GetTimeMS(), refusals_over_at) > kAfterRefusalMs) {
        break;
      }
      RakSleep(1);
    }
    outcome.reported = reported();
    outcome.connected = connected;
    outcome.to_server = to_server;
    outcome.to_client = to_client;
    if (refusals_over_at != 0) {
      outcome.waited_after_refusal_ms = TimeMSElapsed(GetTimeMS(), refusals_over_at);
    }
    refuse_all.store(false);
    refuse_one_in.store(0);
    outcome.allocations = counted.load();
    // The peers go with refusals still possible at allocation N.
  }
  armed.store(false);
  null_only.store(false);
  outcome.refused = refused.load();
  outcome.bytes_left = bytes_in_use.load() - bytes_before;
  outcome.blocks_left = blocks_in_use.load() - blocks_before;
  return outcome;
}

std::string Describe(Mode mode, std::int64_t n, Refusal refusal) {
  const std::string what =
      refusal == Refusal::kNullOnly ? "null-returning allocation" : "allocation";
  switch (mode) {
    case Mode::kNothing:
      return "nothing refused";
    case Mode::kNumberN:
      return what + " " + std::to_string(n) + " refused";
    case Mode::kAllForAWhile:
      return "every " + what + " refused for a while (run " + std::to_string(n) + ")";
    case Mode::kOneInTenForAWhile:
      return "one " + what + " in ten refused for a while (run " + std::to_string(n) + ")";
  }
  return "";
}

// What went wrong in a case, one line each (none when it went right).
std::vector<std::string> Faults(Mode mode, std::int64_t n, Refusal refusal,
                                const Outcome& outcome) {
  std::vector<std::string> faults;
  const std::string name = Describe(mode, n, refusal);
  if (outcome.bytes_left != 0) {
    faults.push_back(name + ": " + std::to_string(outcome.bytes_left) + " bytes in " +
                     std::to_string(outcome.blocks_left) +
                     " blocks left in use after the peers went");
  }
  if (outcome.damaged) faults.push_back(name + ": a message arrived with other bytes");
  if (!outcome.delivered && !outcome.reported) {
    faults.push_back(name +
                     ": a message never arrived, yet neither peer ran out of memory nor did a "
                     "call fail (" + (outcome.connected ? "connected" : "never connected") +
                     "; " + std::to_string(outcome.to_server) + " of " +
                     std::to_string(kMessages) + " to the server, " +
                     std::to_string(outcome.to_client) + " of 1 to the client, " +
                     std::to_string(outcome.waited_after_refusal_ms) +
                     " ms waited after the refusal)");
  }
  return faults;
}

class RakPeerOutOfMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kHooksInstalled);
    // What the first peers make once for the process (the address list,
    // the clock) is not theirs to give back.
    RunCase(Mode::kNothing, 0);
  }
  static void Check(Mode mode, std::int64_t n, Refusal refusal, const Outcome& outcome) {
    for (const std::string& fault : Faults(mode, n, refusal, outcome)) ADD_FAILURE() << fault;
  }
};

// Allocation N alone for every N in [1, last], split over `ways` child
// processes at once (a case mostly waits on the network): the faults of
// the cases, and a child's end other than a normal exit (a sanitizer's
// report, LeakSanitizer's at its exit included, is on stderr). `refusals`:
// allocations refused in all.
std::vector<std::string> SweepInChildren(std::int64_t last, int ways, Refusal refusal,
                                         std::int64_t& refusals) {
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
        const Outcome outcome = RunCase(Mode::kNumberN, n, refusal);
        refused_here += outcome.refused;
        for (const std::string& fault : Faults(Mode::kNumberN, n, refusal, outcome)) {
          report += fault + "\n";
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

constexpr Refusal kRefusals[] = {Refusal::kThrowOrNull, Refusal::kNullOnly};

// Allocation N alone, for N over all that the exchange with nothing
// refused makes (once each; the threads' order varies from run to run, so
// a few more past the end); counted over every allocation, then over those
// that return null alone.
// Regression: a refusal while a large send was being split into fragments
// freed its payload under the fragments queued so far (or, with the
// payload copied, left them, the message and the copy in use); one in a
// handshake step left the connection attempt's record or the received
// connection request in use, or freed the accepted or confirmed message
// the user's queue had taken. A null from the raw hooks or the record
// pools dropped a send, the fragments past it, a received message or a
// reassembled one (already acknowledged) without a word.
TEST_F(RakPeerOutOfMemory, EachAllocationOfConnectAndSplitSendsRefusedLosesNothingUnreported) {
  for (Refusal refusal : kRefusals) {
    const Outcome full = RunCase(Mode::kNothing, 0, refusal);
    ASSERT_TRUE(full.delivered) << "the exchange did not finish with nothing refused";
    Check(Mode::kNothing, 0, refusal, full);
    ASSERT_GT(full.allocations, 0);
    std::int64_t refusals = 0;
    const std::vector<std::string> failures =
        SweepInChildren(full.allocations + full.allocations / 8, 4, refusal, refusals);
    for (const std::string& text : failures) ADD_FAILURE() << text;
    EXPECT_GT(refusals, full.allocations / 2) << "few of the allocations were reached";
    std::printf("%s: %lld in an exchange; %lld refused over the sweep\n",
                refusal == Refusal::kNullOnly ? "null-returning allocations" : "allocations",
                static_cast<long long>(full.allocations), static_cast<long long>(refusals));
  }
}

TEST_F(RakPeerOutOfMemory, RefusalsForAWhileLoseNothingUnreported) {
  for (Refusal refusal : kRefusals) {
    for (Mode mode : {Mode::kAllForAWhile, Mode::kOneInTenForAWhile}) {
      std::int64_t refusals = 0;
      for (int run = 0; run < 8; ++run) {
        const Outcome outcome = RunCase(mode, run, refusal);
        Check(mode, run, refusal, outcome);
        refusals += outcome.refused;
      }
      EXPECT_GT(refusals, 0) << Describe(mode, 0, refusal) << ": nothing was refused";
      std::printf("%s: %lld refused over 8 runs\n", Describe(mode, 0, refusal).c_str(),
                  static_cast<long long>(refusals));
    }
  }
}

}  // namespace
}  // namespace RakNet
