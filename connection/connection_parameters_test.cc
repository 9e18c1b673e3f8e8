/*
 * Checks default parameters, sanitising, the API version and connection type names, mostly through
 * one table of parameter fields. Each row of the table carries a getter, a setter, the expected
 * default and an optional fallback, so a single loop covers scalars and pointers alike. The tests
 * compare those rows with a default record, a zeroed record and a record filled with distinct
 * non-zero values. Pointers with a default other than null, such as the shared heartbeat and
 * flow-control records and the log prefix, are outside the table and are checked by hand. A field
 * added to the record is covered by these loops only once it has a row.
 */
#include "connection/connection_parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quendalith {
namespace {

using namespace worker::c;
using P = Worker_ConnectionParameters;

// One row per field of the record: how to read and write it as an integer,
// its default, and the value sanitising puts in place of a zero (if any).
struct Field {
  // Text of the member path, made by the macros below; it is streamed into a failed expectation to
  // tell which row broke.
  const char* name;
  // Widens every field to 64 bits, so small integers and pointers go through the same comparison.
  // A plain function pointer is enough because the macros' lambdas capture nothing.
  std::uint64_t (*get)(const P&);
  // Narrows the value to the field's own type, so a test must pass a number that fits the smallest
  // field it writes.
  void (*set)(P&, std::uint64_t);
  std::uint64_t default_value;
  // Empty means that sanitising leaves a zero as zero. The zero-record test reads it with
  // value_or(0), so a row without a fallback expects 0.
  std::optional<std::uint64_t> fallback;
};

// The path may run through nested members, since it is pasted after "p." as it stands. The
// fallback comes in through the variadic part, either as a number or as std::nullopt.
#define QW_FIELD(path, def, ...)                                                       \
  Field {                                                                              \
    #path, [](const P& p) { return static_cast<std::uint64_t>(p.path); },             \
        [](P& p, std::uint64_t v) { p.path = static_cast<decltype(p.path)>(v); }, def, \
        __VA_ARGS__                                                                    \
  }
// Pointers go through uintptr_t to become integers and back. Default and fallback are fixed at
// null and none, so a pointer that has a real default cannot use this macro.
#define QW_POINTER(path)                                                              \
  Field {                                                                             \
    #path, [](const P& p) { return static_cast<std::uint64_t>(                        \
                                reinterpret_cast<std::uintptr_t>(p.path)); },         \
        [](P& p, std::uint64_t v) {                                                   \
          p.path = reinterpret_cast<decltype(p.path)>(static_cast<std::uintptr_t>(v)); \
        },                                                                            \
        0, std::nullopt                                                               \
  }

// Built on the first call and shared by the tests afterwards. Wherever a row has a fallback, it
// equals that row's default; this is what lets sanitised defaults come back unchanged.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      QW_FIELD(network.use_external_ip, 0, std::nullopt),
      QW_FIELD(network.connection_type, 4, std::nullopt),
      QW_FIELD(network.raknet.heartbeat_timeout_millis, 60000, 60000),
      QW_FIELD(network.tcp.multiplex_level, 32, 32),
      QW_FIELD(network.tcp.send_buffer_size, 65536, 65536),
      QW_FIELD(network.tcp.receive_buffer_size, 65536, 65536),
      QW_FIELD(network.tcp.no_delay, 0, std::nullopt),
      QW_FIELD(network.kcp.fast_retransmission, 1, std::nullopt),
      QW_FIELD(network.kcp.early_retransmission, 1, std::nullopt),
      QW_FIELD(network.kcp.non_concessional_flow_control, 1, std::nullopt),
      QW_FIELD(network.kcp.multiplex_level, 1, std::nullopt),
      QW_FIELD(network.kcp.update_interval_millis, 10, std::nullopt),
      QW_FIELD(network.kcp.min_rto_millis, 10, std::nullopt),
      QW_FIELD(network.kcp.send_window_size, 500, std::nullopt),
      QW_FIELD(network.kcp.recv_window_size, 1000, std::nullopt),
      QW_FIELD(network.kcp.enable_erasure_codec, 0, std::nullopt),
      QW_FIELD(network.kcp.erasure_codec.original_packet_count, 10, std::nullopt),
      QW_FIELD(network.kcp.erasure_codec.recovery_packet_count, 2, std::nullopt),
      QW_FIELD(network.kcp.erasure_codec.window_size, 16, std::nullopt),
      QW_FIELD(network.kcp.heartbeat.interval_millis, 10000, std::nullopt),
      QW_FIELD(network.kcp.heartbeat.timeout_millis, 60000, std::nullopt),
      QW_FIELD(network.kcp.security_type, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.security_type, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.multiplex_level, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.downstream_kcp.update_interval_millis, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.downstream_kcp.fast_retransmission, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.downstream_kcp.early_retransmission, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.downstream_kcp.non_concessional_flow_control, 1,
               std::nullopt),
      QW_FIELD(network.modular_kcp.downstream_kcp.min_rto_millis, 10, std::nullopt),
      QW_FIELD(network.modular_kcp.upstream_kcp.update_interval_millis, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.upstream_kcp.fast_retransmission, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.upstream_kcp.early_retransmission, 1, std::nullopt),
      QW_FIELD(network.modular_kcp.upstream_kcp.non_concessional_flow_control, 1,
               std::nullopt),
      QW_FIELD(network.modular_kcp.upstream_kcp.min_rto_millis, 10, std::nullopt),
      QW_POINTER(network.modular_kcp.downstream_erasure_codec),
      QW_POINTER(network.modular_kcp.upstream_erasure_codec),
      QW_POINTER(network.modular_kcp.downstream_compression),
      QW_POINTER(network.modular_kcp.upstream_compression),
      QW_FIELD(network.modular_tcp.security_type, 1, std::nullopt),
      QW_FIELD(network.modular_tcp.multiplex_level, 1, std::nullopt),
      QW_FIELD(network.modular_tcp.downstream_flush_delay_millis, 1, std::nullopt),
      QW_FIELD(network.modular_tcp.upstream_flush_delay_millis, 1, std::nullopt),
      QW_POINTER(network.modular_tcp.downstream_compression),
      QW_POINTER(network.modular_tcp.upstream_compression),
      QW_FIELD(network.connection_timeout_millis, 60000, std::nullopt),
      QW_FIELD(network.default_command_timeout_millis, 5000, std::nullopt),
      QW_FIELD(send_queue_capacity, 4096, 4096),
      QW_FIELD(receive_queue_capacity, 4096, 4096),
      QW_FIELD(log_message_queue_capacity, 256, 256),
      QW_FIELD(built_in_metrics_report_period_millis, 5000, std::nullopt),
      QW_FIELD(protocol_logging.max_log_files, 10, 10),
      QW_FIELD(protocol_logging.max_log_file_size_bytes, 1048576, 1048576),
      QW_FIELD(enable_protocol_logging_at_startup, 0, std::nullopt),
      QW_FIELD(logsink_count, 0, std::nullopt),
      QW_POINTER(logsinks),
      QW_FIELD(enable_logging_at_startup, 0, std::nullopt),
      QW_FIELD(enable_dynamic_components, 0, std::nullopt),
      QW_FIELD(thread_affinity.receive_threads_affinity_mask, 0, std::nullopt),
      QW_FIELD(thread_affinity.send_threads_affinity_mask, 0, std::nullopt),
      QW_FIELD(thread_affinity.temporary_threads_affinity_mask, 0, std::nullopt),
      QW_FIELD(component_vtable_count, 0, std::nullopt),
      QW_POINTER(component_vtables),
      QW_POINTER(default_component_vtable),
  };
  return fields;
}

// Goes through the exported call, so it covers what users of the C interface receive. The two
// strings are compared as text because the table holds numbers and plain pointers only.
TEST(ConnectionParameters, DefaultsHoldEveryDocumentedValue) {
  const P p = Worker_DefaultConnectionParameters();
  for (const Field& f : Fields()) EXPECT_EQ(f.get(p), f.default_value) << f.name;
  ASSERT_NE(p.worker_type, nullptr);
  EXPECT_STREQ(p.worker_type, "");
  ASSERT_NE(p.protocol_logging.log_prefix, nullptr);
  EXPECT_STREQ(p.protocol_logging.log_prefix, "protocol-log-");
}

// Compares addresses as well as contents: four heartbeat pointers lead to one record, and both
// transports share one flow-control record. Writing through any of these pointers would therefore
// change the setting for every other holder.
TEST(ConnectionParameters, DefaultsShareOneHeartbeatAndOneFlowControlRecord) {
  const P p = Worker_DefaultConnectionParameters();
  const Worker_ModularKcpNetworkParameters& kcp = p.network.modular_kcp;
  const Worker_ModularTcpNetworkParameters& tcp = p.network.modular_tcp;
  for (const Worker_HeartbeatParameters* h :
       {kcp.downstream_heartbeat, kcp.upstream_heartbeat, tcp.downstream_heartbeat,
        tcp.upstream_heartbeat}) {
    ASSERT_NE(h, nullptr);
    // The first heartbeat is the reference, so the first pass compares it with itself and the
    // other three passes prove the sharing.
    EXPECT_EQ(h, kcp.downstream_heartbeat);
    EXPECT_EQ(h->interval_millis, 10000u);
    EXPECT_EQ(h->timeout_millis, 60000u);
  }
  ASSERT_NE(kcp.flow_control, nullptr);
  EXPECT_EQ(kcp.flow_control, tcp.flow_control);
  EXPECT_EQ(kcp.flow_control->downstream_window_size_bytes, 262144u);
  EXPECT_EQ(kcp.flow_control->upstream_window_size_bytes, 262144u);
  // A second call hands out the same records, unchanged.
  const P again = Worker_DefaultConnectionParameters();
  // Equal addresses across two calls show that the record is not allocated per call, so a caller
  // has nothing to free.
  EXPECT_EQ(again.network.modular_tcp.flow_control, tcp.flow_control);
}

// Starts from a record where every number is 0 and every pointer null, so whatever is non-zero
// afterwards was put there by sanitising.
TEST(ConnectionParameters, SanitisingAZeroRecordFillsExactlyTheFieldsWithAFallback) {
  P zero;
  std::memset(&zero, 0, sizeof zero);
  const P s = SanitizeConnectionParameters(zero);
  // For example, send_queue_capacity has the fallback 4096 and must read 4096, while
  // network.kcp.send_window_size has none and must stay 0 although its default is 500.
  for (const Field& f : Fields()) EXPECT_EQ(f.get(s), f.fallback.value_or(0)) << f.name;
  EXPECT_EQ(s.worker_type, nullptr);
  ASSERT_NE(s.protocol_logging.log_prefix, nullptr);
  EXPECT_STREQ(s.protocol_logging.log_prefix, "protocol-log-");
  // Time-outs and the report period keep their zero: 0 means never.
  EXPECT_EQ(s.network.connection_timeout_millis, 0u);
  EXPECT_EQ(s.network.default_command_timeout_millis, 0u);
  EXPECT_EQ(s.built_in_metrics_report_period_millis, 0u);
}

// Gives each row its own number, so a field that is reset, or overwritten with a neighbour's
// value, shows up as a mismatch.
TEST(ConnectionParameters, SanitisingKeepsEveryNonZeroValue) {
  P p;
  std::memset(&p, 0, sizeof p);
  std::uint64_t next = 1;
  // Numbering starts at 1 so that no field is left at zero, and the table is short enough for the
  // last number to fit in a byte. Pointer rows receive these small numbers as addresses, so
  // sanitising must copy such pointers without following them.
  for (const Field& f : Fields()) f.set(p, next++);
  const char* prefix = "mine-";
  p.protocol_logging.log_prefix = prefix;
  const P s = SanitizeConnectionParameters(p);
  for (const Field& f : Fields()) EXPECT_EQ(f.get(s), f.get(p)) << f.name;
  // Compares the address, not the text: the caller's prefix is passed through without a copy, so
  // its storage has to outlive the sanitised record.
  EXPECT_EQ(s.protocol_logging.log_prefix, prefix);
}

// Sanitising may run on parameters that are already complete, because its fallbacks must agree
// with the defaults.
TEST(ConnectionParameters, SanitisingTheDefaultsChangesNothing) {
  const P d = Worker_DefaultConnectionParameters();
  const P s = SanitizeConnectionParameters(d);
  for (const Field& f : Fields()) EXPECT_EQ(f.get(s), f.get(d)) << f.name;
}

TEST(ConnectionParameters, RotatingLogFileSanitisingFillsOnlyZeroFields) {
  struct Case {
    Worker_RotatingLogFileParameters in;
    const char* prefix;
    std::uint32_t files;
    std::uint32_t size;
  };
  // Each of the three fields is decided by itself: with a null prefix, 3 files and size 0, the
  // prefix and size are filled and the 3 stays.
  const Case cases[] = {
      {{nullptr, 0, 0}, "protocol-log-", 10, 1048576},
      {{"a-", 0, 0}, "a-", 10, 1048576},
      {{nullptr, 3, 0}, "protocol-log-", 3, 1048576},
      {{nullptr, 0, 77}, "protocol-log-", 10, 77},
      {{"", 1, 1}, "", 1, 1},
  };
  for (const Case& c : cases) {
    // Works on a copy because the call edits its argument in place and the table is const.
    Worker_RotatingLogFileParameters p = c.in;
    SanitizeRotatingLogFileParameters(p);
    EXPECT_STREQ(p.log_prefix, c.prefix);
    EXPECT_EQ(p.max_log_files, c.files);
    EXPECT_EQ(p.max_log_file_size_bytes, c.size);
  }
}

// Ties the packed number to the text, so that raising one without the other fails. 14 * 65536 + 6
// * 256 + 1 = 919041.
TEST(ConnectionParameters, VersionNumberAndTextAgree) {
  const std::uint32_t v = Worker_ApiVersion();
  EXPECT_EQ(v, 919041u);
  // The two lower parts have 8 bits each and are masked; the major part is everything above bit 16
  // and needs no mask.
  const std::string text = std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) +
                           "." + std::to_string(v & 0xff);
  EXPECT_EQ(text, Worker_ApiVersionStr());
  EXPECT_STREQ(Worker_ApiVersionStr(), "14.6.1");
}

// Covers all five known types, then 5 as the first value past them and 255 as the largest the byte
// can hold.
TEST(ConnectionParameters, ConnectionTypeNames) {
  const struct {
    std::uint8_t type;
    bool known;
    const char* name;
  } cases[] = {{0, true, "Tcp"},         {1, true, "RakNet"},       {2, true, "Kcp"},
               {3, true, "ModularKcp"}, {4, true, "ModularTcp"},   {5, false, "UNKNOWN"},
               {255, false, "UNKNOWN"}};
  for (const auto& c : cases) {
    // The cast to int makes a failure print a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(IsKnownConnectionType(c.type), c.known) << int(c.type);
    EXPECT_STREQ(ConnectionTypeName(c.type), c.name);
  }
}

}  // namespace
}  // namespace quendalith
