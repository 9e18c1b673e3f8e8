// A worker through the C API against the test runtime over loopback
// ("ModularTcp", and "ModularKcp" over insecure and DTLS UDP sessions):
// what each send call puts on the wire reaches the runtime, a command goes
// round trip both ways, destroying the connection returns promptly, and each
// way a connection can end gives its status code and text (among them a
// relay that breaks one KCP fragment run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "shunt/negotiation/testing/binary_logger.h"
#include "tests/runtime/test_certificate.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/lossy_network.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;

shunt::WorkerConfiguration Configuration() {
  shunt::WorkerConfiguration configuration;
  configuration.worker_entity_id = 9;
  configuration.worker_id = "e2e-worker";
  configuration.worker_layers.push_back("physics");
  configuration.worker_flags.emplace("mode", "test");
  return configuration;
}

class EndToEnd : public WorkerEndToEnd {
 protected:
  void SetUp() override { Start({}); }

  void Start(const TestRuntime::Options& options) {
    std::string error;
    runtime_ = TestRuntime::Start(options, &error);
    ASSERT_NE(runtime_, nullptr) << error;
  }

  Worker_ConnectionParameters Parameters() {
    Worker_ConnectionParameters parameters = BaseParameters();
    if (kcp_) {
      parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
      auto& kcp = parameters.network.modular_kcp;
      kcp.security_type = kcp_->dtls ? 1 : 0;
      if (kcp_->erasure_coding) {
        kcp.upstream_erasure_codec = &codec_;
        kcp.downstream_erasure_codec = &codec_;
      }
      if (kcp_->compression) {
        kcp.upstream_compression = &compression_;
        kcp.downstream_compression = &compression_;
      }
    } else {
      parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
      parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    }
    return parameters;
  }

  // Connects through the C API; the connection is kept for the test.
  void Connect(const std::string& token, const Worker_ConnectionParameters& parameters) {
    const std::uint16_t port =
        port_override_ ? port_override_ : kcp_ ? runtime_->udp_port() : runtime_->port();
    WorkerEndToEnd::Connect(port, token.c_str(),
                            certificate_ ? certificate_->certificate : std::string(), parameters);
  }
  TestRuntime::Worker& ConnectWorker(bool dynamic_components = false,
                                     const std::string& token = "tok") {
    TestRuntime::Worker& worker = runtime_->AddWorker(token, Configuration());
    peer_ = Peer::Of(worker);
    Worker_ConnectionParameters parameters = Parameters();
    parameters.enable_dynamic_components = dynamic_components ? 1 : 0;
    Connect(token, parameters);
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
        << Worker_Connection_GetConnectionStatusDetailString(connection_);
    EXPECT_TRUE(worker.WaitConnected());
    return worker;
  }

  // "ModularKcp" instead of "ModularTcp" when set.
  struct Kcp {
    bool dtls = false;
    bool erasure_coding = false;
    bool compression = false;
  };
  std::optional<Kcp> kcp_;
  std::uint16_t port_override_ = 0;  // e.g. a lossy relay in front of the runtime
  std::unique_ptr<TestCertificate> certificate_;
  Worker_ErasureCodecParameters codec_{8, 2, 16};
  Worker_CompressionParameters compression_{};

  std::unique_ptr<TestRuntime> runtime_;
};

// The traffic tests over every transport: "ModularTcp", and "ModularKcp"
// over insecure and DTLS sessions with and without erasure coding and
// compression (the runtime answers DTLS with a certificate made here).
struct Transport {
  const char* name;
  bool kcp, dtls, erasure_coding, compression;
  int kcp_version = 2;  // the newest the runtime grants
};

class EndToEndTransports : public EndToEnd, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    const Transport& t = GetParam();
    if (!t.kcp) {
      Start({});
      return;
    }
    kcp_ = Kcp{t.dtls, t.erasure_coding, t.compression};
    certificate_ = std::make_unique<TestCertificate>();
    ASSERT_TRUE(certificate_->ok);
    shunt::ProtocolLimits limits = TestRuntime::TestLimits();
    limits.max_kcp_version = static_cast<shunt::ProtocolSettings_Kcp::Version>(t.kcp_version);
    Start({certificate_->certificate, certificate_->key, limits, false});
  }
};

INSTANTIATE_TEST_SUITE_P(
    All, EndToEndTransports,
    ::testing::Values(Transport{"Tcp", false, false, false, false},
                      Transport{"KcpInsecure", true, false, false, false},
                      Transport{"KcpDtls", true, true, false, false},
                      Transport{"KcpErasureCoding", true, false, true, false},
                      Transport{"KcpCompression", true, false, false, true},
                      Transport{"KcpDtlsErasureCodingCompression", true, true, true, true},
                      Transport{"KcpVersion0", true, false, false, false, 0},
                      Transport{"KcpVersion1", true, false, false, false, 1},
                      Transport{"KcpVersion1Compression", true, true, true, true, 1},
                      Transport{"KcpVersion0ErasureCodingCompression", true, true, true, true, 0}),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

TEST_P(EndToEndTransports, ScriptedTrafficBecomesOps) {
  ConnectWorker();
  EXPECT_STREQ(Worker_Connection_GetWorkerId(connection_), "e2e-worker");
  // 6: authority, with the state as an update. Removing an entity first
  // ends authority (loss imminent, then lost) and removes its components.
  EXPECT_EQ(PlayEntityLifetime(6), (std::vector<std::uint8_t>{
                                       WORKER_OP_TYPE_ADD_ENTITY, WORKER_OP_TYPE_ADD_COMPONENT,
                                       WORKER_OP_TYPE_COMPONENT_UPDATE,
                                       WORKER_OP_TYPE_AUTHORITY_CHANGE,
                                       WORKER_OP_TYPE_AUTHORITY_CHANGE,
                                       WORKER_OP_TYPE_AUTHORITY_CHANGE,
                                       WORKER_OP_TYPE_REMOVE_COMPONENT,
                                       WORKER_OP_TYPE_REMOVE_ENTITY}));
}

TEST_P(EndToEndTransports, SendCallsReachTheRuntime) {
  ConnectWorker(/*dynamic_components=*/true);
  ExpectEverySendKindReaches();
}

// Protocol logging at start-up records the connection's traffic in the
// binary protocol log (files named the prefix, "binary-", the index and
// ".log"): the clock pairing first, each message the worker sent (client
// to server, on its entity's stream), each it received (server to client)
// and each flush. Without it no file is written.
TEST_P(EndToEndTransports, ProtocolLoggingAtStartupRecordsTheBinaryLog) {
  using shunt::replay::testing::Eventually;
  using shunt::replay::testing::ParsedEntry;
  using shunt::replay::testing::ReadFile;
  using shunt::replay::testing::SplitRecords;
  using shunt::replay::testing::TempDirectory;
  namespace wire = ::pbio_temporary::quendalith::replay;
  TempDirectory directory;
  const std::string prefix = directory.path() + "/proto-";
  TestRuntime::Worker& worker = runtime_->AddWorker("tok", Configuration());
  Worker_ConnectionParameters parameters = Parameters();
  parameters.enable_protocol_logging_at_startup = 1;
  parameters.protocol_logging.log_prefix = prefix.c_str();
  Connect("tok", parameters);
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
  ASSERT_TRUE(worker.WaitConnected());

  const Bytes added = WireMessage().Message(2, WireMessage().Varint(1, kEntity)).bytes();
  worker.Send(added);
  ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_ADD_ENTITY));
  Worker_ComponentUpdate update{};
  update.component_id = kComponent;
  update.schema_type = Schema_CreateComponentUpdate();
  Schema_AddDouble(Schema_GetComponentUpdateFields(update.schema_type), 2, 1.5);
  ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
  Bytes sent;
  const auto field = Peer::Of(worker).NextMessage(sent);
  ASSERT_TRUE(field);
  ASSERT_EQ(field->number, 4u);
  Worker_Connection_Alpha_Flush(connection_);
  const std::string path = prefix + "binary-0.log";
  // The writer thread batches; the flush entry comes last of these.
  ASSERT_TRUE(Eventually([&] {
    const auto records = SplitRecords(ReadFile(path));
    for (const auto& record : records) {
      if (ParsedEntry(record)->has_flush_requested()) return true;
    }
    return false;
  }));
  DestroyConnection();

  const auto records = SplitRecords(ReadFile(path));
  ASSERT_GE(records.size(), 4u);
  ParsedEntry clock(records[0]);
  EXPECT_FALSE(clock->has_sent() || clock->has_received() || clock->has_flush_requested());
  EXPECT_GT(clock->unix_timestamp_ns(), 0);
  int sent_seen = 0, received_seen = 0, flushes = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    ParsedEntry entry(records[i]);
    EXPECT_FALSE(entry->entries_dropped());
    EXPECT_GT(entry->timestamp_ns(), 0);
    if (entry->has_flush_requested()) ++flushes;
    if (entry->has_sent()) {
      auto raw = entry->sent()->raw();
      EXPECT_EQ(raw->raw_message_type(), wire::CLIENT_TO_SERVER);
      if (entry.payload() == std::string(sent.begin(), sent.end())) {
        ++sent_seen;
        EXPECT_EQ(raw->stream(), static_cast<std::uint64_t>(kEntity));
      }
    }
    if (entry->has_received()) {
      auto raw = entry->received()->raw();
      EXPECT_EQ(raw->raw_message_type(), wire::SERVER_TO_CLIENT);
      EXPECT_EQ(raw->stream(), 0u);
      if (entry.payload() == std::string(added.begin(), added.end())) ++received_seen;
    }
  }
  EXPECT_EQ(sent_seen, 1);
  EXPECT_EQ(received_seen, 1);
  EXPECT_GE(flushes, 1);

  // The same connection without protocol logging at start-up records nothing.
  TempDirectory quiet;
  const std::string quiet_prefix = quiet.path() + "/proto-";
  TestRuntime::Worker& second = runtime_->AddWorker("tok2", Configuration());
  parameters = Parameters();
  parameters.protocol_logging.log_prefix = quiet_prefix.c_str();
  Connect("tok2", parameters);
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1);
  ASSERT_TRUE(second.WaitConnected());
  second.Send(added);
  ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_ADD_ENTITY));
  Worker_Connection_Alpha_Flush(connection_);
  DestroyConnection();
  EXPECT_EQ(quiet.file_count(), 0u);
}

TEST_P(EndToEndTransports, CommandsGoRoundTripBothWays) {
  ConnectWorker();
  ExpectCommandsRoundTripBothWays("the-runtime");
}

TEST_F(EndToEnd, UnansweredRequestTimesOutLocally) {
  ConnectWorker();
  const std::uint32_t timeout = 100;
  const std::int64_t id = Worker_Connection_SendReserveEntityIdsRequest(connection_, 2, &timeout);
  const auto result = WaitForOp(WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->request_id, id);
  EXPECT_EQ(result->status, 2);
  EXPECT_EQ(result->text, "timed out locally");
}

TEST_P(EndToEndTransports, DestroyIsPromptOnceTheRuntimeAcknowledges) {
  TestRuntime::Worker& worker = ConnectWorker();
  const auto start = std::chrono::steady_clock::now();
  DestroyConnection();
  // The graceful budget is 5 s; an acknowledged shutdown ends well before.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  const auto end = worker.WaitForEnd();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->failed_before_connecting);
}

// Every message the runtime sent before it ended the connection becomes an
// op, in order, before the one disconnect op: a worker that stops at the
// disconnect must not lose the last messages.
TEST_P(EndToEndTransports, MessagesSentBeforeTheRuntimeEndsArriveBeforeTheDisconnect) {
  for (int round = 0; round < 4; ++round) {
    TestRuntime::Worker& worker = ConnectWorker(false, "tok" + std::to_string(round));
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1);
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i) {
      SendEnvelope(2, WireMessage().Varint(1, kEntity + i));  // add entity
    }
    worker.Shutdown("round over");
    ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_DISCONNECT));
    for (int i = 0; i < 5; ++i) PollOnce(10);
    std::vector<std::int64_t> added;
    int disconnects = 0;
    for (const SeenOp& op : seen_) {
      if (op.type == WORKER_OP_TYPE_DISCONNECT) ++disconnects;
      if (op.type != WORKER_OP_TYPE_ADD_ENTITY) continue;
      EXPECT_EQ(disconnects, 0) << "an op after the disconnect";
      added.push_back(op.entity_id);
    }
    EXPECT_EQ(disconnects, 1);
    ASSERT_EQ(added.size(), std::size_t(kCount)) << "round " << round;
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(added[i], kEntity + i);
    DestroyConnection();
    seen_.clear();
  }
}

// Destroy while the runtime still sends and then ends the connection its
// own way (a graceful shutdown, an abrupt close, or not at all), with the
// user's thread having polled and sent just before: every thread of the
// connection stops, nothing is used after it is freed.
TEST_P(EndToEndTransports, DestroyWhileTheRuntimeSendsAndEnds) {
  for (int round = 0; round < 6; ++round) {
    TestRuntime::Worker& worker = ConnectWorker(false, "tok" + std::to_string(round));
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1);
    std::atomic<bool> stop{false};
    std::thread far([&] {
      const Bytes add = WireMessage().Message(2, WireMessage().Varint(1, kEntity)).bytes();
      for (int i = 0; i < 200 && !stop.load(); ++i) worker.Send(add, i % 16 == 0);
      if (round % 3 == 0) worker.Shutdown("going away");
      if (round % 3 == 1) worker.Abort();
    });
    for (int i = 0; i < 20; ++i) {
      SendBytesUpdate("x");
      PollOnce(0);
    }
    if (round % 2 == 0) std::this_thread::sleep_for(milliseconds(2));
    DestroyConnection();
    stop.store(true);
    far.join();
    EXPECT_TRUE(worker.WaitForEnd(milliseconds(20000)));
    seen_.clear();
  }
}

// Each way a connection ends, with the status and the start of the text.
TEST_F(EndToEnd, ServerShutdownWithAText) {
  TestRuntime::Worker& worker = ConnectWorker();
  worker.Shutdown("maintenance");
  ASSERT_TRUE(ExpectDisconnect(
      WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN,
      "Disconnected: the server shutdown with message: LOCAL_SHUTDOWN: maintenance"));
  // Polling after the end stays safe and reports the end only once.
  Worker_OpList* list = Worker_Connection_GetOpList(connection_, 0);
  for (std::uint32_t i = 0; i < list->op_count; ++i) {
    EXPECT_NE(list->ops[i].op_type, WORKER_OP_TYPE_DISCONNECT);
  }
  Worker_OpList_Destroy(list);
}

// A plain TCP peer that closes its side is a remote shutdown of the
// transport, without the runtime's shutdown text.
TEST_F(EndToEnd, AbruptCloseIsARemoteShutdownWithoutText) {
  TestRuntime::Worker& worker = ConnectWorker();
  worker.Abort();
  ExpectDisconnect(WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN, "Disconnected: connection closed");
}

TEST_F(EndToEnd, GarbageIsAnInternalError) {
  TestRuntime::Worker& worker = ConnectWorker();
  worker.Send(Bytes{0xff, 0xff, 0xff});
  ExpectDisconnect(WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
}

TEST_F(EndToEnd, UnknownTokenIsRejected) {
  Connect("nobody", Parameters());
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
            WORKER_CONNECTION_STATUS_CODE_REJECTED);
  EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(connection_))
                .rfind("Connection failed: ", 0),
            0u);
  ExpectDisconnect(WORKER_CONNECTION_STATUS_CODE_REJECTED);
}

TEST_F(EndToEnd, StalledNegotiationTimesOut) {
  runtime_.reset();
  TestRuntime::Options options;
  options.stall_negotiation = true;
  Start(options);
  Worker_ConnectionParameters parameters = Parameters();
  parameters.network.connection_timeout_millis = 300;
  Connect("tok", parameters);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
            WORKER_CONNECTION_STATUS_CODE_TIMEOUT)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
}

TEST_F(EndToEnd, SilentRuntimeEndsByHeartbeatTimeOut) {
  runtime_->AddWorker("tok", Configuration());
  Worker_ConnectionParameters parameters = Parameters();
  Worker_HeartbeatParameters heartbeat{50, 300};
  parameters.network.modular_tcp.downstream_heartbeat = &heartbeat;
  parameters.network.modular_tcp.upstream_heartbeat = &heartbeat;
  Connect("tok", parameters);
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
  runtime_->SetPaused(true);
  const auto op = WaitForOp(WORKER_OP_TYPE_DISCONNECT);
  runtime_->SetPaused(false);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR);
  EXPECT_EQ(op->text, "Disconnected: heartbeat timeout after 300 ms");
}

}  // namespace
}  // namespace quendalith::testing

namespace quendalith::testing {
namespace {

// "ModularKcp" through a relay that drops, duplicates and reorders
// datagrams (seeded): negotiation and data are resent as needed, and every
// op arrives once and in order both ways.
TEST_F(EndToEnd, KcpOverALossyLinkDeliversEveryOpOnceInOrder) {
  for (bool dtls : {false, true}) {
    SCOPED_TRACE(dtls ? "DTLS" : "insecure");
    DestroyConnection();
    seen_.clear();
    certificate_ = std::make_unique<TestCertificate>();
    ASSERT_TRUE(certificate_->ok);
    Start({certificate_->certificate, certificate_->key, {}, false});
    kcp_ = Kcp{dtls, true, true};
    LossyOptions lossy;
    lossy.seed = dtls ? 11 : 7;
    lossy.loss = 0.05;
    lossy.duplicate = 0.02;
    lossy.reorder = 0.05;
    lossy.max_delay_ms = 2;
    LossyUdpRelay relay(lossy, runtime_->udp_port());
    port_override_ = relay.port();
    TestRuntime::Worker& worker = ConnectWorker();
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1);

    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
      SendEnvelope(2, WireMessage().Varint(1, kEntity + i));  // add entity
    }
    const std::vector<std::int64_t> added = WaitForAddedEntities(kCount, milliseconds(30000));
    ASSERT_EQ(added.size(), std::size_t(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(added[i], kEntity + i);

    SendNumberedLogs(kCount, ";");
    ExpectNumberedLogs(kCount, ";");
    EXPECT_GT(relay.upstream_counters().dropped + relay.downstream_counters().dropped, 0u);
    DestroyConnection();
    ASSERT_TRUE(worker.WaitForEnd(milliseconds(20000)));
    port_override_ = 0;
  }
}

// Rewrites the fragment number of one data segment the runtime sends on
// "ModularKcp" (insecure session, no erasure coding, no compression): the
// first segment of a new sequence number whose fragment number is 0 gets
// 2, and the insecure checksum follows the change. Datagram: session header
// (1 byte and 0, 1, 2 or 8 id bytes), sequence (2, big-endian; 0 for the
// handshake), checksum (2; payload bytes at even offsets summed), one
// connection-message byte (0x04: a payload of type 0), then KCP segments
// of 24 header bytes (conversation at 0, command at 4, fragment at 5,
// sequence number at 12, data length at 20, little-endian) and their data.
class FragmentRewriter {
 public:
  // Called on the relay's thread.
  void operator()(std::span<std::uint8_t> d) {
    static constexpr std::size_t kIdBytes[] = {0, 1, 2, 8};
    if (d.empty() || (d[0] & 0x30) != 0) return;  // DTLS or a rejection
    const std::size_t header = 1 + kIdBytes[d[0] & 3];
    if (d.size() < header + 5 || (d[header] == 0 && d[header + 1] == 0)) return;
    const std::size_t payload = header + 4;
    if (d[payload] != 0x04) return;
    const auto u32 = [&d](std::size_t at) {
      return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 |
             std::uint32_t{d[at + 2]} << 16 | std::uint32_t{d[at + 3]} << 24;
    };
    // Only a datagram that is segments to its last byte.
    std::vector<std::size_t> segments;
    std::size_t at = payload + 1;
    while (at < d.size()) {
      if (d.size() - at < 24 || d[at + 4] < 81 || d[at + 4] > 84) return;
      const std::uint64_t length = u32(at + 20);
      if (d.size() - at - 24 < length) return;
      segments.push_back(at);
      at += 24 + static_cast<std::size_t>(length);
    }
    std::lock_guard lock(mutex_);
    for (std::size_t segment : segments) {
      if (d[segment + 4] != 81) continue;  // data
      const auto key = std::pair(u32(segment), u32(segment + 12));
      if (!seen_.insert(key).second || !armed_ || stream_) continue;
      if (d[segment + 5] != 0) continue;
      d[segment + 5] = 2;
      if ((segment + 5 - payload) % 2 == 0) {
        const std::uint16_t sum = static_cast<std::uint16_t>((d[header + 2] << 8 | d[header + 3]) + 2);
        d[header + 2] = static_cast<std::uint8_t>(sum >> 8);
        d[header + 3] = static_cast<std::uint8_t>(sum);
      }
      stream_ = key.first;
      changed_.notify_all();
    }
  }

  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // The stream (conversation) of the rewritten segment, once there is one.
  std::optional<std::uint32_t> WaitForRewrite(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return stream_.has_value(); });
    return stream_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen_;
  bool armed_ = false;
  std::optional<std::uint32_t> stream_;
};

// A runtime whose data segment's fragment run does not count down (2, then
// an ordinary segment) has broken that KCP stream for good: the worker
// acknowledged both, so nothing after them can be delivered in order. The
// worker must fail the connection naming the stream and the fault, not
// drop every later datagram of the stream in silence.
TEST_F(EndToEnd, KcpFragmentRunThatDoesNotCountDownFailsTheConnection) {
  kcp_ = Kcp{};
  auto rewriter = std::make_shared<FragmentRewriter>();
  LossyUdpRelay relay(LossyOptions{}, runtime_->udp_port(),
                      [rewriter](std::span<std::uint8_t> d) { (*rewriter)(d); });
  port_override_ = relay.port();
  TestRuntime::Worker& worker = ConnectWorker();
  ASSERT_NO_FATAL_FAILURE(AssertConnected());

  rewriter->Arm();
  const auto added = [](std::int64_t entity) {
    return WireMessage().Message(2, WireMessage().Varint(1, entity)).bytes();
  };
  worker.Send(added(kEntity));
  const std::optional<std::uint32_t> stream = rewriter->WaitForRewrite(milliseconds(10000));
  ASSERT_TRUE(stream) << "no data segment to rewrite";
  worker.Send(added(kEntity + 1));
  const auto op = ExpectDisconnect(WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR);
  ASSERT_TRUE(op);
  const std::string name =
      "KCP stream " + std::to_string(*stream) + (*stream == 0 ? " (control)" : "");
  EXPECT_NE(op->text.find(name + " input error: fragment numbers do not count down by one, so the "
                                 "stream can no longer deliver in order"),
            std::string::npos)
      << op->text;
  for (const SeenOp& seen : seen_) {
    EXPECT_NE(seen.type, WORKER_OP_TYPE_ADD_ENTITY) << "a message of the broken run was delivered";
  }
  DestroyConnection();
  port_override_ = 0;
}

}  // namespace
}  // namespace quendalith::testing
