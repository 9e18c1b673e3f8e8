// Connect attempts and live connections of every connection type while the
// host's allocator refuses memory: every allocation from a point on, or
// allocation N alone for N over the whole range a connect and a short
// session use, or every allocation of the connection's own threads once it
// is live (the user's thread keeps its memory). Each case runs in a child process (the worker) against a
// second child (a fresh test runtime or bridge, or nothing: a closed port),
// so an abort, a crash or a sanitizer report is counted, not fatal to the
// runner. A case passes when the worker exits normally and what it was
// given holds: a connection with a status and its text, or null. A window
// of refusals on a live connection refuses global operator new as well.
// Beside
// them, payloads the writer thread serialises from user handles: with its
// allocations refused, and built damaged by the serialize callback (the far
// end then checks that nothing of them arrives).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/pipe_io.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// --- The worker's allocator: counts, and refuses as the case asks.

std::atomic<std::int64_t> allocations{0};
std::atomic<std::int64_t> fail_at{-1};  // this allocation number, or...
std::atomic<bool> fail_all{false};     // ...every one while set, or...
std::atomic<bool> fail_others{false};  // ...every one but the user thread's
std::atomic<std::thread::id> user_thread{};

// The writer thread's allocations once a serialize callback armed the
// count (the callback runs there): number `fail_writer_at` is refused.
std::atomic<std::thread::id> writer_thread{};
std::atomic<std::int64_t> writer_allocations{0};
std::atomic<std::int64_t> fail_writer_at{-1};
std::atomic<bool> writer_refused{false};

void* Allocate(std::size_t size, void*) {
  const std::int64_t number = allocations.fetch_add(1) + 1;
  if (fail_all.load() || number == fail_at.load()) return nullptr;
  if (std::this_thread::get_id() == writer_thread.load() &&
      writer_allocations.fetch_add(1) + 1 == fail_writer_at.load()) {
    writer_refused.store(true);
    return nullptr;
  }
  if (fail_others.load() && std::this_thread::get_id() != user_thread.load()) return nullptr;
  return ::operator new(size, std::nothrow);
}
void Deallocate(void* block, std::size_t, void*) { ::operator delete(block); }

// The process's global operator new (the standard containers', and all
// that RakNet takes) is refused with the host's allocator on the library's
// threads: a host out of memory is out everywhere, not only in the hook.
// The user's thread keeps it (but inside the library's calls, where a case
// asks), so that the test's own code does not fail.
std::atomic<bool> refuse_global{false};
std::atomic<std::int64_t> global_refused{0};
thread_local bool on_user_thread = false;

void* GlobalAllocate(std::size_t size, std::size_t alignment) noexcept {
  if (refuse_global.load(std::memory_order_relaxed) && !on_user_thread) {
    global_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* block = nullptr;
  return ::posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

// Out of line: the compiler would see free() meet operator new's blocks.
[[gnu::noinline]] void GlobalFree(void* block) noexcept { std::free(block); }

void* GlobalAllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = GlobalAllocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// OpenSSL 3.0 itself leaks the name entries of a method fetch whose
// allocations are refused part-way (EVP_RAND_fetch under RAND_bytes,
// EVP_MD_fetch under SSL_CTX_new_ex): nothing the library holds. Only those
// stacks are left out of the children's leak check; a leaked SSL or SSL_CTX
// of ours is still reported by its own allocation. The fast unwinder stops
// at libcrypto's first frame (no frame pointers), so allocation stacks are
// taken in full to see the fetch.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:EVP_*_fetch\n";
}
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// --- Cases.

enum class Far { kRuntime, kBridge, kClosed };

struct Type {
  const char* name;
  int connection_type;
  bool udp;        // the far end listens on UDP
  Far far;
  std::uint8_t bridge_transport;  // the bridge's: 2 TCP, 1 RakNet; 0 "Kcp"
  // A fault still open on this type's threads (docs/limits.md): the sweep
  // is skipped, saying why, until it is mended.
  const char* open_fault = nullptr;
};

const Type kTypes[] = {
    {"ModularTcp", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, false, Far::kRuntime, 0},
    {"ModularKcp", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, true, Far::kRuntime, 0},
    {"Tcp", WORKER_NETWORK_CONNECTION_TYPE_TCP, false, Far::kBridge, 2},
    {"Kcp", WORKER_NETWORK_CONNECTION_TYPE_KCP, true, Far::kBridge, 0},
    {"RakNet", WORKER_NETWORK_CONNECTION_TYPE_RAKNET, true, Far::kBridge, 1},
};

enum class Refuse {
  kNothing,         // counts the allocations of the case
  kAllFromStart,    // the connect call itself gets nothing
  kAllWhileTrying,  // everything after the connect call returned
  kAllOnceLive,     // everything after the connection was made
  kNumberN,         // allocation N alone, counted from the connect call
  kLibraryThreads,  // every thread's but the user's, once live
  kWriterN,         // the writer's allocation N alone from a serialize callback on
  kNothingDamaged,  // nothing; the serialize callbacks build damaged payloads,
                    // the far end checks what arrives
  kAllForAWhile,    // everything (odd n: every library thread's) for a while once live
};

// What a case sends from a user handle, serialised on the writer thread.
enum class Payload { kUpdate, kAddComponent, kCommandRequest };

struct Case {
  const Type* type;
  bool closed_port;
  Refuse refuse;
  std::int64_t n = 0;
  Payload payload = Payload::kUpdate;
};

std::string Describe(const Case& c) {
  static const char* const kRefuse[] = {"nothing", "all from the start", "all while trying",
                                        "all once live", "allocation ",
                                        "all of the library's threads once live",
                                        "the writer's allocation ",
                                        "nothing, damaged payloads",
                                        ("everything (odd runs: the library's threads) "
                                         "for a while, run ")};
  static const char* const kPayload[] = {"update", "add component", "command request"};
  std::string text = std::string(c.type->name) + (c.closed_port ? " to a closed port" : "") +
                     ", refusing " + kRefuse[static_cast<int>(c.refuse)];
  if (c.refuse == Refuse::kNumberN || c.refuse == Refuse::kWriterN ||
      c.refuse == Refuse::kAllForAWhile) {
    text += std::to_string(c.n);
  }
  if (c.refuse == Refuse::kWriterN) {
    text += std::string(" serialising ") + kPayload[static_cast<int>(c.payload)];
  }
  return text;
}

// What the worker child reports on its pipe.
struct Report {
  std::int64_t allocations = 0;
  std::int32_t connected = 0;  // 1 when the attempt gave status 1
  std::int32_t writer_refused = 0;  // kWriterN: the allocation was refused
  std::int64_t writer_allocations = 0;  // kWriterN with n 0: how many it made
  std::int64_t global_refused = 0;  // global operator new calls refused
  char text[480] = {};         // a fault in what a call returned, or empty
};

// --- The far end, in a child of its own.

// The wire ids of the far end's two command requests to component 1000 of
// entity 7: the worker answers command 1 with a damaged payload, command 2
// with a whole one.
constexpr std::uint32_t kDamagedRequest = 41;
constexpr std::uint32_t kWholeRequest = 42;

Bytes CommandRequestToWorker(std::uint32_t id, std::uint32_t command_index) {
  // The request object sits in field 2 * index - 1 under the component id.
  const WireMessage payload = WireMessage().Message(
      1000, WireMessage().Message(2 * command_index - 1, WireMessage().Varint(1, 7)));
  const WireMessage request = WireMessage().Message(
      1, WireMessage()
             .Message(1, WireMessage().Varint(1, 7).Varint(2, 1000))
             .Bytes(2, payload.view()));
  return WireMessage()
      .Message(14, WireMessage()
                       .Varint(1, id)
                       .Message(2, request)
                       .Message(3, WireMessage().Varint(1, 60000))
                       .Message(4, WireMessage().Bytes(1, "far-end")))
      .bytes();
}

// The far end's verdict on what the worker sent, "ok" or the fault, in
// field 1 of an update of component 1000 of entity 7.
Bytes VerdictToWorker(const std::string& verdict) {
  const WireMessage state = WireMessage().Message(1000, WireMessage().Bytes(1, verdict));
  return WireMessage()
      .Message(8, WireMessage().Varint(1, 7).Varint(2, 1000).Bytes(
                      3, WireMessage().Message(2, state).view()))
      .bytes();
}

// The bytes of the field at `path` below `message`, if all are there.
std::optional<std::string_view> At(std::string_view message,
                                   std::initializer_list<std::uint32_t> path) {
  for (std::uint32_t number : path) {
    const std::optional<WireField> field = FindField(message, number);
    if (!field) return std::nullopt;
    message = field->bytes;
  }
  return message;
}

// True when `object` holds exactly what Fill adds to a whole payload.
bool IsWhole(std::string_view object) {
  const auto fields = SplitFields(object);
  if (!fields || fields->size() != 8) return false;
  const WireMessage half = WireMessage().Double(1, 0.5);
  std::uint32_t seen = 0;
  for (const WireField& field : *fields) {
    const bool value = field.number >= 1 && field.number <= 4 && field.varint == 42 &&
                       field.bytes.empty();
    const bool nested = field.number >= 11 && field.number <= 14 && field.bytes == half.view();
    if (!value && !nested) return false;
    seen |= 1u << field.number;
  }
  return seen == 0x781e;  // fields 1 to 4 and 11 to 14, once each
}

// What the far end makes of one worker message while the worker sends
// damaged payloads: none of them may arrive, in whole or in part; only the
// whole response to kWholeRequest and then the whole update the worker
// sends last. Empty while that holds and the update has not come; "ok"
// once it has; the fault otherwise.
std::string CheckFromWorker(const Bytes& bytes, bool& answered) {
  const std::string_view message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto fields = SplitFields(message);
  if (!fields || fields->size() != 1) return "a malformed message";
  const WireField& field = fields->front();
  switch (field.number) {
    case 10: {  // end_command
      const std::optional<WireField> id = FindField(field.bytes, 1);
      if (!id || id->varint != kWholeRequest) {
        return "a response to request " + (id ? std::to_string(id->varint) : "?") + " arrived";
      }
      // The response object sits in field 2 * index under the component id.
      const auto object = At(field.bytes, {2, 1, 1, 1000, 4});
      if (!object || !IsWhole(*object)) return "the whole response arrived damaged";
      answered = true;
      return {};
    }
    case 4: {  // component_update
      const auto object = At(field.bytes, {3, 2, 1000});
      if (!object || !IsWhole(*object)) return "a damaged component update arrived";
      return answered ? "ok" : "the last update came, the whole response did not";
    }
    case 13: return "a damaged add component arrived";
    case 9: return "a damaged command request arrived";
    default: return {};
  }
}

// Serves one worker ("tok") until the parent writes to `quit` or closes it:
// sends it an entity with a component once it is connected (and, when
// `streams`, the component again every few milliseconds, so that the
// worker's threads always have something to receive) and takes whatever it
// sends. With `checks`, it also sends the two command requests and checks
// what the worker sends (CheckFromWorker), telling the worker its verdict.
// Writes the port it listens on to `answer` first.
void FarEndMain(const Type& type, bool streams, bool checks, int quit, int answer) {
  std::unique_ptr<TestRuntime> runtime;
  std::unique_ptr<TestBridge> bridge;
  std::uint16_t port = 0;
  if (type.far == Far::kRuntime) {
    runtime = TestRuntime::Start(TestRuntime::Options{});
    if (runtime) port = type.udp ? runtime->udp_port() : runtime->port();
  } else {
    TestBridge::Options options;
    options.count_only = !checks;
    if (type.bridge_transport == 0) {
      shunt::LegacyKcpSettings kcp;
      kcp.multiplex_level = 1;
      kcp.security_type = 0;
      options.kcp = kcp;
    } else {
      options.transport_type = type.bridge_transport;
    }
    bridge = TestBridge::Start(options);
    if (bridge) port = bridge->port();
  }
  WriteAll(answer, &port, sizeof port);
  if (port == 0) return;
  TestRuntime::Worker* worker = nullptr;
  if (runtime) {
    shunt::WorkerConfiguration configuration;
    configuration.worker_id = "oom-worker";
    worker = &runtime->AddWorker("tok", configuration);
    // Without a responder every message stays for the checks.
    if (!checks) {
      worker->SetResponder([](std::span<const std::uint8_t>, std::vector<Bytes>&) { return true; });
    }
  }
  std::vector<Bytes> script = {
      WireMessage().Message(2, WireMessage().Varint(1, 7)).bytes(),
      WireMessage()
          .Message(4, WireMessage().Varint(1, 7).Varint(2, 1000).Bytes(
                          3, WireMessage().Message(1000, WireMessage().Varint(1, 42)).view()))
          .bytes(),
  };
  if (checks) {
    script.push_back(CommandRequestToWorker(kDamagedRequest, 1));
    script.push_back(CommandRequestToWorker(kWholeRequest, 2));
  }
  const auto send = [&](const Bytes& message) {
    if (worker == nullptr) return bridge->Send(message);
    worker->Send(message);
    return true;
  };
  bool sent = false;
  bool answered = false;  // the whole response came
  std::string verdict;
  pollfd parent{quit, POLLIN, 0};
  while (::poll(&parent, 1, 0) == 0) {
    const bool ready = worker != nullptr ? worker->WaitConnected(milliseconds(20))
                                         : bridge->WaitReady(milliseconds(20));
    if (ready && !sent) {
      sent = true;
      for (const Bytes& message : script) {
        if (!send(message)) break;
      }
    }
    if (ready && streams && !send(script[1])) streams = false;
    if (ready && checks && verdict.empty()) {
      const std::optional<Bytes> message = worker != nullptr
                                               ? worker->WaitForMessage(milliseconds(20))
                                               : bridge->WaitForMessage(milliseconds(20));
      if (message) verdict = CheckFromWorker(*message, answered);
      if (!verdict.empty()) (void)send(VerdictToWorker(verdict));
      continue;
    }
    if (ready) ::poll(&parent, 1, streams ? 2 : 20);
  }
  // Not under test: the process ends without waiting for its peers' ends.
  ::_exit(0);
}

// --- The worker, in a child of its own.

void Fault(Report& report, const std::string& text) {
  if (report.text[0] != 0) return;
  std::snprintf(report.text, sizeof report.text, "%s", text.c_str());
}

// Checks a connection's status pair; false when it is not connected.
bool CheckStatus(Worker_Connection* connection, Report& report, const char* when) {
  const std::uint8_t code = Worker_Connection_GetConnectionStatusCode(connection);
  const char* detail = Worker_Connection_GetConnectionStatusDetailString(connection);
  if (detail == nullptr) {
    Fault(report, std::string(when) + ": null status text");
    return false;
  }
  if (code == WORKER_CONNECTION_STATUS_CODE_SUCCESS) {
    if (Worker_Connection_IsConnected(connection) == 0) {
      Fault(report, std::string(when) + ": status 1 but not connected");
    }
    return true;
  }
  if (Worker_Connection_IsConnected(connection) != 0) {
    Fault(report, std::string(when) + ": connected with status " + std::to_string(code));
  }
  if (detail[0] == 0) Fault(report, std::string(when) + ": status " + std::to_string(code) + " without a text");
  // An insecure worker's failure never names security, but for the KCP
  // time-out's hint that both ends' security types must match.
  std::string text(detail);
  const std::string hint =
      "; check that the worker's security type (DTLS or insecure) matches the peer's";
  if (text.ends_with(hint)) text.resize(text.size() - hint.size());
  if (text.find("security") != std::string::npos) {
    Fault(report, std::string(when) + ": misleading status text \"" + detail + "\"");
  }
  return false;
}

// An update of component 1000 of entity 7 carrying `round`; without memory
// for the object the call gets null and refuses it.
void SendUpdate(Worker_Connection* connection, std::int64_t round) {
  Worker_ComponentUpdate update{};
  update.component_id = 1000;
  update.schema_type = Schema_CreateComponentUpdate();
  if (update.schema_type != nullptr) {
    Schema_AddInt64(Schema_GetComponentUpdateFields(update.schema_type), 1, round);
  }
  (void)Worker_Connection_SendComponentUpdate(connection, 7, &update, nullptr);
}

// A few op lists, a send of each common kind; the disconnect op, when one
// comes, carries a reason and is the last.
void ShortSession(Worker_Connection* connection, Report& report) {
  bool disconnected = false;
  for (int round = 0; round < 6 && !disconnected; ++round) {
    Worker_LogMessage log{};
    log.level = WORKER_LOG_LEVEL_INFO;
    log.logger_name = "oom";
    log.message = "a log message from a worker low on memory";
    Worker_Connection_SendLogMessage(connection, &log);
    SendUpdate(connection, round);
    std::uint32_t timeout = 1000;
    (void)Worker_Connection_SendReserveEntityIdsRequest(connection, 1, &timeout);
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 30);
    if (ops == nullptr) {
      Fault(report, "null op list");
      return;
    }
    for (std::uint32_t i = 0; i < ops->op_count; ++i) {
      if (ops->ops[i].op_type != WORKER_OP_TYPE_DISCONNECT) continue;
      disconnected = true;
      const char* reason = ops->ops[i].op.disconnect.reason;
      if (reason == nullptr || reason[0] == 0) Fault(report, "disconnect op without a reason");
      if (i + 1 != ops->op_count) Fault(report, "ops after the disconnect op");
    }
    Worker_OpList_Destroy(ops);
  }
  if (disconnected) (void)CheckStatus(connection, report, "after the disconnect op");
}

// Every allocation of the connection's own threads refused while the
// user's thread sends and polls: the connection fails, saying it ran out of
// memory (status 2 and the header's text) in its status and disconnect op.
void LibraryThreadsSession(Worker_Connection* connection, Report& report) {
  user_thread.store(std::this_thread::get_id());
  fail_others.store(true);
  std::string reason;
  int code = -1;
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  for (std::int64_t round = 0; code == -1 && steady_clock::now() < give_up; ++round) {
    SendUpdate(connection, round);
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 20);
    for (std::uint32_t i = 0; i < ops->op_count; ++i) {
      if (ops->ops[i].op_type != WORKER_OP_TYPE_DISCONNECT) continue;
      code = ops->ops[i].op.disconnect.connection_status_code;
      reason = ops->ops[i].op.disconnect.reason;
    }
    Worker_OpList_Destroy(ops);
  }
  fail_others.store(false);
  if (code == -1) return Fault(report, "no disconnect op while the library's threads had no memory");
  if (code != WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR || reason != "Disconnected: out of memory") {
    return Fault(report, "disconnect op " + std::to_string(code) + " \"" + reason + "\"");
  }
  if (reason != Worker_Connection_GetConnectionStatusDetailString(connection)) {
    Fault(report, "the status text differs from the disconnect op's");
  }
}

// --- Payloads serialised on the writer thread.

// The user handles: the callbacks build a whole payload from the first, a
// damaged one from the second.
int user_object = 0;
int damaged_object = 0;

void ArmWriter() {
  writer_allocations.store(0);
  writer_thread.store(std::this_thread::get_id());
}

// A payload the callback builds: the writer's count starts once the schema
// object exists (a callback given no object cannot say why), so what it
// adds, and all the library then does, may be refused. A damaged one is
// nested deeper than can be added, so its root holds an error.
void Fill(Schema_Object* object, void* handle) {
  if (handle == &damaged_object) {
    for (int depth = 0; depth < 300; ++depth) object = Schema_AddObject(object, 1);
    return;
  }
  for (std::uint32_t field = 1; field <= 4; ++field) {
    Schema_AddInt64(object, field, 42);
    Schema_AddDouble(Schema_AddObject(object, 10 + field), 1, 0.5);
  }
}

// The copies of user handles the library holds: each one it makes, it
// frees once, a refused payload's too.
std::atomic<std::int64_t> copies_held{0};
void* Copied(void* handle) {
  copies_held.fetch_add(1);
  return handle;
}
void Freed() { copies_held.fetch_sub(1); }

Worker_ComponentVtable SerializingVtable() {
  Worker_ComponentVtable v{};
  v.component_update_copy = [](std::uint32_t, void*, void* h) { return Copied(h); };
  v.component_update_free = [](std::uint32_t, void*, void*) { Freed(); };
  v.component_data_copy = [](std::uint32_t, void*, void* h) { return Copied(h); };
  v.component_data_free = [](std::uint32_t, void*, void*) { Freed(); };
  v.command_request_copy = [](std::uint32_t, std::uint32_t, void*, void* h) { return Copied(h); };
  v.command_request_free = [](std::uint32_t, std::uint32_t, void*, void*) { Freed(); };
  v.command_response_copy = [](std::uint32_t, std::uint32_t, void*, void* h) { return Copied(h); };
  v.command_response_free = [](std::uint32_t, std::uint32_t, void*, void*) { Freed(); };
  v.component_update_serialize = [](std::uint32_t, void*, void* h, Schema_ComponentUpdate** out) {
    *out = Schema_CreateComponentUpdate();
    if (*out == nullptr) return;
    ArmWriter();
    Fill(Schema_GetComponentUpdateFields(*out), h);
  };
  v.component_data_serialize = [](std::uint32_t, void*, void* h, Schema_ComponentData** out) {
    *out = Schema_CreateComponentData();
    if (*out == nullptr) return;
    ArmWriter();
    Fill(Schema_GetComponentDataFields(*out), h);
  };
  v.command_request_serialize = [](std::uint32_t, std::uint32_t, void*, void* h,
                                   Schema_CommandRequest** out) {
    *out = Schema_CreateCommandRequest();
    if (*out == nullptr) return;
    ArmWriter();
    Fill(Schema_GetCommandRequestObject(*out), h);
  };
  v.command_response_serialize = [](std::uint32_t, std::uint32_t, void*, void* h,
                                    Schema_CommandResponse** out) {
    *out = Schema_CreateCommandResponse();
    if (*out == nullptr) return;
    ArmWriter();
    Fill(Schema_GetCommandResponseObject(*out), h);
  };
  return v;
}

// Sends `payload` from user handle `object` alone (nothing looped back);
// the request id of a command request, else 0; -1 when the call refused it.
std::int64_t SendFromUserHandle(Worker_Connection* connection, Payload payload,
                                void* object = &user_object) {
  const Worker_UpdateParameters no_loopback{WORKER_COMPONENT_UPDATE_LOOPBACK_NONE};
  switch (payload) {
    case Payload::kUpdate: {
      Worker_ComponentUpdate update{nullptr, 1000, nullptr, object};
      return Worker_Connection_SendComponentUpdate(connection, 7, &update, &no_loopback);
    }
    case Payload::kAddComponent: {
      Worker_ComponentData data{nullptr, 1001, nullptr, object};
      return Worker_Connection_SendAddComponent(connection, 7, &data, &no_loopback);
    }
    case Payload::kCommandRequest: {
      Worker_CommandRequest request{nullptr, 1000, 1, nullptr, object};
      const std::uint32_t timeout = 60000;
      return Worker_Connection_SendCommandRequest(connection, 7, &request, &timeout, nullptr);
    }
  }
  return -1;
}

// Regression: allocation N of the writer refused while it serialised a
// user handle's payload ended the connection with status 3 "failed to
// serialize ...: serialization failed". It fails with status 2 and the
// out-of-memory text, or (a refusal the library recovers from) not at all.
void WriterSession(const Case& c, Worker_Connection* connection, Report& report) {
  fail_writer_at.store(c.n == 0 ? -1 : c.n);
  if (SendFromUserHandle(connection, c.payload) < 0) return Fault(report, "the send call refused");
  int code = -1;
  std::string reason;
  auto give_up = steady_clock::now() + milliseconds(c.n == 0 ? 500 : 3000);
  bool refused = false;
  while (code == -1 && steady_clock::now() < give_up) {
    // Once refused, the failure follows at once, if it comes.
    if (!refused && writer_refused.load()) {
      refused = true;
      give_up = std::min(give_up, steady_clock::now() + milliseconds(500));
    }
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 20);
    for (std::uint32_t i = 0; i < ops->op_count; ++i) {
      if (ops->ops[i].op_type != WORKER_OP_TYPE_DISCONNECT) continue;
      code = ops->ops[i].op.disconnect.connection_status_code;
      reason = ops->ops[i].op.disconnect.reason;
    }
    Worker_OpList_Destroy(ops);
    if (code == -1 && !writer_refused.load() && writer_allocations.load() > 0 && c.n != 0 &&
        writer_allocations.load() > c.n) {
      break;  // past allocation N without refusing it: cannot happen
    }
  }
  fail_writer_at.store(-1);
  report.writer_refused = writer_refused.load() ? 1 : 0;
  report.writer_allocations = writer_allocations.load();
  if (code == -1) return;
  if (code != WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR ||
      reason.rfind("Disconnected: out of memory", 0) != 0) {
    Fault(report, "disconnect op " + std::to_string(code) + " \"" + reason + "\"");
  }
}

// Answers request `request_id` (command `command_index` of component 1000)
// from user handle `object`; what the call returned.
int SendResponse(Worker_Connection* connection, std::int64_t request_id,
                 std::uint32_t command_index, void* object) {
  Worker_CommandResponse response{nullptr, 1000, command_index, nullptr, object};
  return Worker_Connection_SendCommandResponse(connection, request_id, &response);
}

// Regression: a payload the serialize callback built with an error in its
// root went out without its deeper part, the call having returned 0.
// Nothing of it is sent (the far end checks what arrives: CheckFromWorker);
// each call is named with the error in an error log op, the request gets
// its failure op, and the connection stays: the whole response and update
// sent after them arrive, and the far end's verdict comes back. The far
// end's two requests are answered first: command 1 damaged, command 2
// whole.
void DamagedSession(Worker_Connection* connection, Report& report) {
  std::int64_t incoming[3] = {-1, -1, -1};  // by command index
  std::int64_t request_id = -1;
  bool sent = false;
  const std::string error = "nesting of objects exceeds the maximum depth of 256";
  std::vector<std::string> calls = {"Worker_Connection_SendComponentUpdate",
                                    "Worker_Connection_SendAddComponent",
                                    "Worker_Connection_SendCommandRequest",
                                    "Worker_Connection_SendCommandResponse"};
  bool responded = false;
  std::string verdict;
  const auto give_up = steady_clock::now() + std::chrono::seconds(15);
  while ((!sent || !calls.empty() || !responded || verdict.empty()) &&
         steady_clock::now() < give_up) {
    if (!sent && incoming[1] >= 0 && incoming[2] >= 0) {
      sent = true;
      for (Payload payload : {Payload::kUpdate, Payload::kAddComponent, Payload::kCommandRequest}) {
        const std::int64_t result = SendFromUserHandle(connection, payload, &damaged_object);
        if (result < 0) return Fault(report, "a send call refused a user handle");
        if (payload == Payload::kCommandRequest) request_id = result;
      }
      if (SendResponse(connection, incoming[1], 1, &damaged_object) != 0 ||
          SendResponse(connection, incoming[2], 2, &user_object) != 0) {
        return Fault(report, "a command response call refused a user handle");
      }
      // Last on the entity's stream: once the far end has it, it has all.
      if (SendFromUserHandle(connection, Payload::kUpdate) != 0) {
        return Fault(report, "the update call refused a user handle");
      }
    }
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 20);
    for (std::uint32_t i = 0; i < ops->op_count; ++i) {
      const Worker_Op& op = ops->ops[i];
      if (op.op_type == WORKER_OP_TYPE_DISCONNECT) {
        Fault(report, std::string("disconnected: ") + op.op.disconnect.reason);
      } else if (op.op_type == WORKER_OP_TYPE_COMMAND_REQUEST) {
        const std::uint32_t index = op.op.command_request.request.command_index;
        if (index != 1 && index != 2) continue;
        incoming[index] = op.op.command_request.request_id;
      } else if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE &&
                 op.op.log_message.level == WORKER_LOG_LEVEL_ERROR) {
        const std::string text = op.op.log_message.message;
        if (text.find(error) == std::string::npos) continue;
        std::erase_if(calls,
                      [&](const std::string& call) { return text.rfind(call + ":", 0) == 0; });
      } else if (op.op_type == WORKER_OP_TYPE_COMMAND_RESPONSE &&
                 op.op.command_response.request_id == request_id) {
        responded = true;
        const int status = op.op.command_response.status_code;
        if (status != 7) Fault(report, "the request's op has status " + std::to_string(status));
      } else if (op.op_type == WORKER_OP_TYPE_COMPONENT_UPDATE &&
                 op.op.component_update.entity_id == 7 && verdict.empty()) {
        Schema_ComponentUpdate* update = op.op.component_update.update.schema_type;
        Schema_Object* fields =
            update != nullptr ? Schema_GetComponentUpdateFields(update) : nullptr;
        const std::uint8_t* bytes = fields != nullptr ? Schema_GetBytes(fields, 1) : nullptr;
        verdict = bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes),
                                                 Schema_GetBytesLength(fields, 1))
                                   : "an update without a verdict";
      }
    }
    Worker_OpList_Destroy(ops);
  }
  if (!sent) return Fault(report, "the far end's command requests did not come");
  // Every fault told, the far end's first: what arrived.
  std::string faults;
  const auto add = [&](const std::string& text) { faults += (faults.empty() ? "" : "; ") + text; };
  if (verdict.empty()) add("no verdict from the far end");
  if (!verdict.empty() && verdict != "ok") add("the far end: " + verdict);
  for (const std::string& call : calls) add("no error log op naming " + call + " and the error");
  if (!responded) add("no command response op for the damaged request");
  if (Worker_Connection_IsConnected(connection) == 0) add("the connection ended");
  if (!faults.empty()) Fault(report, faults);
}

// Every allocation refused for 1.5 s (or, with `library_threads_only`,
// every one of the library's threads, while the user's thread keeps
// sending) while the user polls and the far end keeps sending, then none:
// whatever thread met the refusal, the process lives on, and the
// connection either failed with a status and its text in a last disconnect
// op or still works. The library serves new calls after it. Global
// operator new is refused with the host's allocator on the library's
// threads and, when every allocation is refused, inside the library's
// calls on the user's thread.
void RefusalWindowSession(Worker_Connection* connection, bool library_threads_only,
                          Report& report) {
  constexpr auto kWindow = milliseconds(1500);
  int code = -1;
  std::string reason;
  // While set, the library's calls on the user's thread are refused global
  // operator new too (the test's own code between them keeps it).
  bool refuse_user_calls = false;
  auto library_call = [&](auto&& call) {
    if (refuse_user_calls) on_user_thread = false;
    call();
    on_user_thread = true;
  };
  auto send = [&](std::int64_t round) {
    library_call([&] { SendUpdate(connection, round); });
  };
  auto poll = [&] {
    Worker_OpList* ops = nullptr;
    library_call([&] { ops = Worker_Connection_GetOpList(connection, 10); });
    if (ops == nullptr) return Fault(report, "null op list");
    for (std::uint32_t i = 0; i < ops->op_count; ++i) {
      if (ops->ops[i].op_type != WORKER_OP_TYPE_DISCONNECT) continue;
      if (code != -1) Fault(report, "a second disconnect op");
      code = ops->ops[i].op.disconnect.connection_status_code;
      const char* text = ops->ops[i].op.disconnect.reason;
      reason = text != nullptr ? text : "";
      if (reason.empty()) Fault(report, "disconnect op without a reason");
      if (i + 1 != ops->op_count) Fault(report, "ops after the disconnect op");
    }
    library_call([&] { Worker_OpList_Destroy(ops); });
  };
  // The writer still has messages to hand on when the refusal starts.
  for (std::int64_t round = 0; round < 64; ++round) send(round);
  user_thread.store(std::this_thread::get_id());
  std::atomic<bool>& refusing = library_threads_only ? fail_others : fail_all;
  refuse_user_calls = !library_threads_only;
  refusing.store(true);
  refuse_global.store(true);
  for (const auto end = steady_clock::now() + kWindow; steady_clock::now() < end;) {
    if (library_threads_only && code == -1) send(0);
    poll();
  }
  refuse_global.store(false);
  refusing.store(false);
  refuse_user_calls = false;
  report.global_refused = global_refused.load();
  // A failure some thread met may reach the op list a little later; a
  // connection that lived through it still sends.
  for (const auto end = steady_clock::now() + milliseconds(300); steady_clock::now() < end;) {
    if (code == -1) send(0);
    poll();
  }
  if (code != -1) {
    if (CheckStatus(connection, report, "after the refusal")) {
      Fault(report, "connected after a disconnect op");
    } else if (reason != Worker_Connection_GetConnectionStatusDetailString(connection)) {
      Fault(report, "the status text differs from the disconnect op's");
    }
  } else if (!CheckStatus(connection, report, "after the refusal")) {
    Fault(report, "not connected, but no disconnect op");
  }
}

void WorkerMain(const Case& c, std::uint16_t port, int answer) {
  on_user_thread = true;
  // A std::terminate (an exception no thread caught) says where it came
  // from; the runner sees the abort.
  std::set_terminate([] {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    static const char kHeader[] = "terminate called; stack:\n";
    (void)!::write(2, kHeader, sizeof kHeader - 1);
    ::backtrace_symbols_fd(frames, count, 2);
    std::abort();
  });
  Report report;
  Worker_Alpha_SetAllocator(&Allocate, &Deallocate, nullptr);
  Worker_ComponentVtable vtable{};
  const bool serializes = c.refuse == Refuse::kWriterN || c.refuse == Refuse::kNothingDamaged;
  if (serializes) vtable = SerializingVtable();
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.enable_dynamic_components = serializes ? 1 : 0;
  parameters.network.connection_type = static_cast<std::uint8_t>(c.type->connection_type);
  // An attempt that lost a message to a refused allocation may wait for its
  // deadline: short unless the case must connect.
  const bool must_connect = c.refuse == Refuse::kNothing || c.refuse == Refuse::kLibraryThreads ||
                            c.refuse == Refuse::kAllForAWhile || serializes;
  parameters.network.connection_timeout_millis = must_connect ? 20000 : 1500;
  parameters.built_in_metrics_report_period_millis = 0;
  parameters.default_component_vtable = &vtable;
  parameters.network.kcp.multiplex_level = 1;
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.kcp.enable_erasure_codec = 0;
  parameters.network.tcp.multiplex_level = 1;
  const std::int64_t start = allocations.load();
  if (c.refuse == Refuse::kAllFromStart) fail_all.store(true);
  if (c.refuse == Refuse::kNumberN) fail_at.store(start + c.n);
  Worker_ConnectionFuture* future =
      Worker_Test_ConnectDirectAsync("127.0.0.1", port, "tok", nullptr, 0, &parameters);
  if (c.refuse == Refuse::kAllWhileTrying) fail_all.store(true);
  if (future != nullptr) {
    std::uint32_t wait = 20000;
    Worker_Connection* connection = Worker_ConnectionFuture_Get(future, &wait);
    Worker_ConnectionFuture_Destroy(future);
    if (connection != nullptr) {
      if (CheckStatus(connection, report, "the attempt")) {
        report.connected = 1;
        if (c.refuse == Refuse::kAllOnceLive) fail_all.store(true);
        if (c.refuse == Refuse::kLibraryThreads) {
          LibraryThreadsSession(connection, report);
        } else if (c.refuse == Refuse::kWriterN) {
          WriterSession(c, connection, report);
        } else if (c.refuse == Refuse::kNothingDamaged) {
          DamagedSession(connection, report);
        } else if (c.refuse == Refuse::kAllForAWhile) {
          RefusalWindowSession(connection, c.n % 2 == 1, report);
        } else {
          ShortSession(connection, report);
        }
      }
      Worker_Connection_Destroy(connection);
      if (c.refuse == Refuse::kNothingDamaged && copies_held.load() != 0) {
        Fault(report,
              std::to_string(copies_held.load()) + " user handle copies left after Destroy");
      }
    }
  }
  fail_all.store(false);
  if (c.refuse == Refuse::kAllForAWhile) {
    // The library still serves a new call.
    Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
    if (update == nullptr || Schema_GetError(Schema_GetComponentUpdateFields(update)) != nullptr) {
      Fault(report, "no schema object after the refusal");
    }
    if (update != nullptr) Schema_DestroyComponentUpdate(update);
  }
  report.allocations = allocations.load() - start;
  WriteAll(answer, &report, sizeof report);
}

// --- The runner.

// The parent's ends of the pipes of the cases in flight. A child closes
// them: a far end ends when its parent's end closes, which a copy held by
// another case's child would delay.
std::vector<int> parent_ends;

void CloseParentEnd(int fd) {
  ::close(fd);
  parent_ends.erase(std::remove(parent_ends.begin(), parent_ends.end(), fd), parent_ends.end());
}

pid_t Spawn(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int fd : parent_ends) ::close(fd);
    body();
    std::exit(0);  // the leak check runs at exit
  }
  return child;
}

// How the child ended: empty when it exited with 0 before `deadline`
// (killed at the deadline otherwise).
std::string AwaitChild(pid_t child, steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    if (steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
  return {};
}

// A loopback port nothing listens on (bound, then closed).
std::uint16_t ClosedPort(bool udp) {
  const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// One case in flight: its far end and its worker.
struct Running {
  explicit Running(const Case& c) : c(c) {}

  Case c;
  pid_t far = -1;
  pid_t worker = -1;
  int quit = -1;    // closed to end the far end
  int answer = -1;  // the worker's report
  steady_clock::time_point deadline;
  Report report;
  std::string failure;
};

void Start(Running& run) {
  run.deadline = steady_clock::now() + std::chrono::seconds(60);
  std::uint16_t port = 0;
  if (run.c.closed_port) {
    port = ClosedPort(run.c.type->udp);
  } else {
    int quit[2];
    int far_answer[2];
    if (::pipe(quit) != 0) return void(run.failure = "no pipe");
    if (::pipe(far_answer) != 0) {
      ::close(quit[0]);
      ::close(quit[1]);
      return void(run.failure = "no pipe");
    }
    run.far = Spawn([&] {
      ::close(quit[1]);
      ::close(far_answer[0]);
      FarEndMain(*run.c.type, run.c.refuse == Refuse::kAllForAWhile,
                 run.c.refuse == Refuse::kNothingDamaged, quit[0], far_answer[1]);
      ::_exit(0);  // the far end is not under test
    });
    ::close(quit[0]);
    ::close(far_answer[1]);
    run.quit = quit[1];
    parent_ends.push_back(run.quit);
    if (!ReadAll(far_answer[0], &port, sizeof port)) port = 0;
    ::close(far_answer[0]);
  }
  if (port == 0) return void(run.failure = "no port to connect to");
  int answer[2];
  if (::pipe(answer) != 0) return void(run.failure = "no pipe");
  run.worker = Spawn([&] {
    ::close(answer[0]);
    WorkerMain(run.c, port, answer[1]);
  });
  ::close(answer[1]);
  run.answer = answer[0];
  parent_ends.push_back(run.answer);
}

void Finish(Running& run) {
  if (run.worker > 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(run.deadline - steady_clock::now());
    pollfd report{run.answer, POLLIN, 0};
    const bool reported = ::poll(&report, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) == 1 &&
                          ReadAll(run.answer, &run.report, sizeof run.report);
    CloseParentEnd(run.answer);
    run.failure = AwaitChild(run.worker, run.deadline);
    if (run.failure.empty() && !reported) run.failure = "no report";
    if (run.failure.empty() && run.report.text[0] != 0) run.failure = run.report.text;
  }
  if (run.far > 0) {
    CloseParentEnd(run.quit);
    (void)AwaitChild(run.far, steady_clock::now() + std::chrono::seconds(20));
  }
}

// What the workers of RunCases' cases refused of global operator new.
std::int64_t global_refused_in_runs = 0;

// Runs the cases, `in_flight` at a time; the failures, each named by its
// case.
std::vector<std::string> RunCases(const std::vector<Case>& cases, std::size_t in_flight = 2) {
  std::vector<std::string> failures;
  for (std::size_t first = 0; first < cases.size(); first += in_flight) {
    std::vector<Running> runs;
    for (std::size_t i = first; i < std::min(cases.size(), first + in_flight); ++i) {
      runs.emplace_back(cases[i]);
    }
    for (Running& run : runs) Start(run);
    for (Running& run : runs) {
      Finish(run);
      global_refused_in_runs += run.report.global_refused;
      if (!run.failure.empty()) failures.push_back(Describe(run.c) + ": " + run.failure);
    }
  }
  return failures;
}

// One case alone; the worker's report.
Report RunOne(const Case& c, std::string& failure) {
  Running run(c);
  Start(run);
  Finish(run);
  failure = run.failure;
  return run.report;
}

// Allocation N for N over 1..`range`, with a stride when the range is
// large so that about `samples` runs cover it, the last always included.
void AddSweep(const Type& type, bool closed_port, std::int64_t range, int samples,
              std::vector<Case>& cases) {
  const std::int64_t stride = std::max<std::int64_t>(1, range / samples);
  for (std::int64_t n = 1; n < range; n += stride) {
    cases.push_back({&type, closed_port, Refuse::kNumberN, n});
  }
  cases.push_back({&type, closed_port, Refuse::kNumberN, range});
}

class OutOfMemory : public ::testing::TestWithParam<const Type*> {};

TEST_P(OutOfMemory, AttemptsAndLiveConnectionsFailWithoutAbortingTheHost) {
  const Type& type = *GetParam();
  if (type.open_fault != nullptr) GTEST_SKIP() << type.name << ": " << type.open_fault;
  // With nothing refused the worker connects, and tells how many
  // allocations the sweeps must cover (a connect and a short session, and
  // an attempt that fails at a closed port).
  std::string failure;
  const Report full = RunOne({&type, false, Refuse::kNothing}, failure);
  ASSERT_EQ(failure, "");
  ASSERT_EQ(full.connected, 1) << type.name << " did not connect with nothing refused";
  const Report refused = RunOne({&type, true, Refuse::kNothing}, failure);
  ASSERT_EQ(failure, "");
  std::vector<Case> cases;
  for (Refuse refuse : {Refuse::kAllFromStart, Refuse::kAllWhileTrying, Refuse::kAllOnceLive}) {
    cases.push_back({&type, false, refuse});
  }
  cases.push_back({&type, true, Refuse::kAllWhileTrying});
  // QW_OOM_SAMPLES=k samples k times as many allocation numbers (a deeper
  // sweep by hand; the suite keeps to its time).
  const char* scale_text = std::getenv("QW_OOM_SAMPLES");
  const int scale = scale_text != nullptr ? std::max(1, std::atoi(scale_text)) : 1;
  AddSweep(type, false, full.allocations, 16 * scale, cases);
  AddSweep(type, true, refused.allocations, 6 * scale, cases);
  for (const std::string& text : RunCases(cases)) ADD_FAILURE() << text;
  std::printf("%s: %zu cases; %lld allocations to connect and use, %lld to fail at a closed port\n",
              type.name, cases.size(), static_cast<long long>(full.allocations),
              static_cast<long long>(refused.allocations));
}

// Regression: with every thread of the connection but the user's out of
// memory, the connection failed with status 2 and the bare text
// "Disconnected: " (no memory to copy its reason). It says "Disconnected:
// out of memory", as the header promises.
TEST_P(OutOfMemory, LibraryThreadsWithoutMemoryEndWithTheOutOfMemoryText) {
  const Type& type = *GetParam();
  if (type.open_fault != nullptr) GTEST_SKIP() << type.name << ": " << type.open_fault;
  // A legacy "Tcp" connection whose threads get no memory does not fail
  // while only the worker sends, so there is no text to check.
  if (type.connection_type == WORKER_NETWORK_CONNECTION_TYPE_TCP) {
    GTEST_SKIP() << type.name << ": the connection does not fail";
  }
  std::string failure;
  const Report report = RunOne({&type, false, Refuse::kLibraryThreads}, failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(report.connected, 1) << type.name << " did not connect";
}

// The writer's allocations from a serialize callback on, allocation N
// alone for N over the range serialising and sending each kind of payload
// uses (counted first with nothing refused).
TEST_P(OutOfMemory, WriterSerialisingUserPayloadsFailsWithTheOutOfMemoryStatus) {
  const Type& type = *GetParam();
  if (type.open_fault != nullptr) GTEST_SKIP() << type.name << ": " << type.open_fault;
  std::vector<Case> cases;
  for (Payload payload : {Payload::kUpdate, Payload::kAddComponent, Payload::kCommandRequest}) {
    std::string failure;
    const Report counted = RunOne({&type, false, Refuse::kWriterN, 0, payload}, failure);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(counted.connected, 1) << type.name << " did not connect";
    ASSERT_GT(counted.writer_allocations, 0) << "the writer made no allocation";
    // The first allocations are the payload's conversion and envelope,
    // where the fault was; four of them per kind keep the suite's time.
    const std::int64_t range = std::min<std::int64_t>(counted.writer_allocations, 16);
    const std::int64_t stride = std::max<std::int64_t>(1, range / 4);
    for (std::int64_t n = 1; n <= range; n += stride) {
      cases.push_back({&type, false, Refuse::kWriterN, n, payload});
    }
  }
  for (const std::string& text : RunCases(cases)) ADD_FAILURE() << text;
}

TEST_P(OutOfMemory, DamagedPayloadsOfTheSerializeCallbacksAreReportedNotSent) {
  const Type& type = *GetParam();
  if (type.open_fault != nullptr) GTEST_SKIP() << type.name << ": " << type.open_fault;
  std::string failure;
  const Report report = RunOne({&type, false, Refuse::kNothingDamaged}, failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(report.connected, 1) << type.name << " did not connect";
}

// Out of memory for a while on a live connection, with traffic both ways,
// must not end the host's process from any of the library's threads (a
// fault seen about once in twelve runs): many short runs, every other one
// refusing only the library's threads, so such a fault shows; the types
// where it was reported get the most.
// Regression: with global operator new refused too, as a host out of
// memory refuses it, every "RakNet" run ended in std::terminate (the
// receive thread's record, the update thread's datagram queue), and about
// one in sixty still did once those threads caught it (the receive
// thread's free list); a user's call that ran out waited for ever on the
// transport's shutdown, and the peer lost or leaked what a cycle had taken.
TEST_P(OutOfMemory, AWhileWithoutMemoryNeverAbortsTheHost) {
  const Type& type = *GetParam();
  if (type.open_fault != nullptr) GTEST_SKIP() << type.name << ": " << type.open_fault;
  const bool reported = type.connection_type == WORKER_NETWORK_CONNECTION_TYPE_TCP ||
                        type.connection_type == WORKER_NETWORK_CONNECTION_TYPE_RAKNET;
  const char* scale_text = std::getenv("QW_OOM_SAMPLES");
  const int scale = scale_text != nullptr ? std::max(1, std::atoi(scale_text)) : 1;
  // A "Kcp" run that lost a message waits out its peer at Destroy (about a
  // minute): one batch of runs in flight.
  const bool slow = type.connection_type == WORKER_NETWORK_CONNECTION_TYPE_KCP;
  const int runs = (reported ? 30 : slow ? 6 : 10) * scale;
  std::vector<Case> cases;
  for (int run = 0; run < runs; ++run) cases.push_back({&type, false, Refuse::kAllForAWhile, run});
  global_refused_in_runs = 0;
  const std::vector<std::string> failures = RunCases(cases, 6);
  for (const std::string& text : failures) ADD_FAILURE() << text;
  std::printf("%s: %d runs, %zu failed; %lld calls of global operator new refused\n", type.name,
              runs, failures.size(), static_cast<long long>(global_refused_in_runs));
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, OutOfMemory,
                         ::testing::Values(&kTypes[0], &kTypes[1], &kTypes[2], &kTypes[3],
                                           &kTypes[4]),
                         [](const ::testing::TestParamInfo<const Type*>& info) {
                           return std::string(info.param->name);
                         });

}  // namespace
}  // namespace quendalith::testing

namespace qt = quendalith::testing;

void* operator new(std::size_t size) { return qt::GlobalAllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return qt::GlobalAllocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return qt::GlobalAllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return qt::GlobalAllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return qt::GlobalAllocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return qt::GlobalAllocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return qt::GlobalAllocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return qt::GlobalAllocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { qt::GlobalFree(block); }
void operator delete[](void* block) noexcept { qt::GlobalFree(block); }
void operator delete(void* block, std::size_t) noexcept { qt::GlobalFree(block); }
void operator delete[](void* block, std::size_t) noexcept { qt::GlobalFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { qt::GlobalFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { qt::GlobalFree(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { qt::GlobalFree(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  qt::GlobalFree(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { qt::GlobalFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { qt::GlobalFree(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  qt::GlobalFree(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  qt::GlobalFree(block);
}
