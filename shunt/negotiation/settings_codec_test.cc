// The in-memory settings, their defaults and their codec.
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "schema_object/pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/settings_codec.h"

namespace {

namespace shunt = ::quendalith::shunt;
namespace connection = ::quendalith::shunt::connection;
namespace np = connection::negotiation_proto;
namespace runtime = ::pbio_temporary::quendalith::platform::runtime;
using quendalith::pbio::lib::PbioRoot;
using shunt::ComponentDiffFormat;
using shunt::ErrorCode;
using shunt::ProtocolSettings;

// Pins the value each member has right after its group is made present. Everything is widened to
// one unsigned type so flags, enumerations and sizes fit a single table, with true shown as 1. A
// changed default has to be changed here too.
TEST(ProtocolSettingsDefaults, GroupsMadePresentHoldTheirDefaults) {
  struct Case {
    const char* member;
    std::uint64_t actual;
    std::uint64_t expected;
  };
  shunt::KcpParameters kcp;
  shunt::ProtocolSettings_Tcp::Endpoint tcp;
  shunt::ProtocolSettings_FlowControl flow;
  shunt::ProtocolSettings_General general;
  shunt::HeartbeatParameters heartbeat;
  shunt::ErasureCodecParameters erasure;
  shunt::CompressionParameters compression;
  shunt::ProtocolSettings_DeltaEncoding delta;
  // The compression level is signed and the default setting is a scoped enumeration, so both need
  // a cast inside the braces; the unsigned numbers and flags widen by themselves.
  const Case cases[] = {
      {"shove multiplex_level", shunt::ProtocolSettings_Shove{}.multiplex_level, 1},
      {"kcp fast_retransmission", kcp.fast_retransmission, 1},
      {"kcp early_retransmission", kcp.early_retransmission, 1},
      {"kcp non_concessional_flow_control", kcp.non_concessional_flow_control, 1},
      {"kcp multiplex_level", kcp.multiplex_level, 32},
      {"kcp update_interval_ms", kcp.update_interval_ms, 10},
      {"kcp min_rto_ms", kcp.min_rto_ms, 10},
      {"tcp multiplex_level", tcp.multiplex_level, 1},
      {"tcp flush_delay_ms", tcp.flush_delay_ms, 5},
      {"client window", flow.client_receive_window_size_bytes, 262144},
      {"server window", flow.server_receive_window_size_bytes, 262144},
      {"shutdown_timeout_ms", general.shutdown_timeout_ms, 30000},
      {"shutdown_retry_interval_ms", general.shutdown_retry_interval_ms, 1000},
      {"heartbeat interval_ms", heartbeat.interval_ms, 3000},
      {"heartbeat timeout_ms", heartbeat.timeout_ms, 60000},
      {"original_packets", erasure.original_packets, 10},
      {"recovery_packets", erasure.recovery_packets, 2},
      {"window_size", erasure.window_size, 16},
      {"compression_level", static_cast<std::uint64_t>(compression.compression_level), 0},
      {"max_window_size_bytes", compression.max_window_size_bytes, 4194304},
      {"default_setting", static_cast<std::uint64_t>(delta.default_setting), 1},
      {"component_settings", delta.component_settings.size(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.member;

  // Presence is separate from defaults: fresh settings hold none of the groups named here, so the
  // values above appear once a group is emplaced.
  ProtocolSettings settings;
  EXPECT_EQ(settings, ProtocolSettings{});
  EXPECT_FALSE(settings.shove_settings || settings.kcp_settings || settings.tcp_settings ||
               settings.flow_control || settings.delta_encoding_downstream);
}

// Contrasts a plain object, whose format list is empty, with the built-in one that
// DecodeInternalSettings falls back on for versions.
TEST(InternalSettings, DefaultAndBuiltIn) {
  connection::InternalSettings plain;
  EXPECT_TRUE(plain.supported_diff_formats.empty());
  EXPECT_EQ(plain.max_message_size_bytes, 4294967295u);

  auto builtin = connection::InternalSettings::ShuntBinaryInternalSettings();
  // Comparing vectors checks the order of the formats as well as which ones are present.
  EXPECT_EQ(builtin.supported_diff_formats,
            (quendalith::qsl::vector<ComponentDiffFormat>{
                ComponentDiffFormat::none, ComponentDiffFormat::binary_v1,
                ComponentDiffFormat::queue_v1, ComponentDiffFormat::heuristic_v1}));
  EXPECT_EQ(builtin.kcp_version, shunt::ProtocolSettings_Kcp::Version::V2);
  EXPECT_EQ(builtin.compression_version, connection::InternalSettings::CompressionVersion::V1);
  EXPECT_EQ(builtin.max_message_size_bytes, 4294967295u);
}

// Runs the same numbers through both directions. 1 to 4 come back unchanged, and anything else,
// below or above, becomes 0: 4 stays 4 while 5 gives 0.
TEST(ComponentDiffFormatConversion, KnownNumbersMapThroughOthersToZero) {
  for (std::int32_t value : {-1, 0, 1, 2, 3, 4, 5, 1000}) {
    std::int32_t expected = value >= 1 && value <= 4 ? value : 0;
    EXPECT_EQ(static_cast<std::int32_t>(shunt::ComponentDiffFormatToProto(
                  static_cast<ComponentDiffFormat>(value))),
              expected);
    EXPECT_EQ(static_cast<std::int32_t>(shunt::ComponentDiffFormatFromProto(
                  static_cast<runtime::ComponentDiff_Format>(value))),
              expected);
  }
}

// The smallest settings that encode: one protocol with default values. Tests that start from it
// must reset TCP before choosing another protocol, or the count becomes 2.
ProtocolSettings Tcp() {
  ProtocolSettings settings;
  settings.tcp_settings.emplace();
  return settings;
}

// Each case breaks one rule in settings that would otherwise encode, then checks the code, the
// message and the text form of the error.
TEST(SettingsCodec, EncodeRefusesWhatCannotTravel) {
  struct Case {
    const char* name;
    std::function<void(ProtocolSettings&)> change;
    const char* error;
  };
  // The second row keeps TCP and adds shove, so it fails with a count of 2, where the first fails
  // with 0.
  const Case cases[] = {
      {"no protocol", [](ProtocolSettings& s) { s.tcp_settings.reset(); },
       "exactly one protocol should be set"},
      {"two protocols", [](ProtocolSettings& s) { s.shove_settings.emplace(); },
       "exactly one protocol should be set"},
      {"kcp levels",
       [](ProtocolSettings& s) {
         // TCP goes first; with both present, the count check would refuse the settings before the
         // levels were compared.
         s.tcp_settings.reset();
         s.kcp_settings.emplace();
         // The client keeps its default level of 32, which makes 16 on the server the mismatch.
         s.kcp_settings->server.multiplex_level = 16;
       },
       "mismatched KCP multiplex levels"},
      {"tcp levels", [](ProtocolSettings& s) { s.tcp_settings->client.multiplex_level = 2; },
       "mismatched TCP multiplex levels"},
  };
  for (const Case& c : cases) {
    ProtocolSettings settings = Tcp();
    c.change(settings);
    PbioRoot<np::ProtocolSettings> message;
    auto result = connection::EncodeProtocolSettings(settings, *message);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, ErrorCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(result.message(), c.error) << c.name;
    // The text form encodes the settings again, so it meets the same error and shows it as the
    // code name, a colon and the message.
    EXPECT_EQ(std::string(connection::ProtocolSettingsToString(settings)),
              std::string("INVALID_ARGUMENT: ") + c.error);
  }
}

// Decodes a message built by `fill` into fresh settings, so whatever is present in the result came
// from the message.
ProtocolSettings Decode(const std::function<void(np::ProtocolSettings)>& fill) {
  PbioRoot<np::ProtocolSettings> message;
  fill(*message);
  ProtocolSettings settings;
  auto result = connection::DecodeProtocolSettings(*message, settings);
  // EXPECT is used because ASSERT returns without a value, which a function returning settings
  // cannot do.
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.message().c_str());
  return settings;
}

// Three messages cover numbers above a cap, members the message lacks, and format numbers outside
// the enumeration.
TEST(SettingsCodec, DecodeCapsAndMapsOutOfRangeNumbers) {
  ProtocolSettings tcp = Decode([](np::ProtocolSettings m) {
    auto t = m.add_tcp_settings();
    // One level is sent for both ends, so both must read as 255.
    t.set_multiplex_level(1000);
    // Only the server is added. The client's delay must therefore read as 0, not as its default of
    // 5.
    t.add_server().set_flush_delay_ms(7);
    auto e = m.add_erasure_codec_downstream();
    // 256 is the first value above the cap and would turn into 0 if merely cast; 255 is the last
    // one that passes unchanged.
    e.set_original_packets(300);
    e.set_recovery_packets(256);
    e.set_window_size(255);
  });
  EXPECT_EQ(tcp.tcp_settings->client.multiplex_level, 255);
  EXPECT_EQ(tcp.tcp_settings->server.multiplex_level, 255);
  EXPECT_EQ(tcp.tcp_settings->client.flush_delay_ms, 0u);
  EXPECT_EQ(tcp.tcp_settings->server.flush_delay_ms, 7u);
  EXPECT_EQ(tcp.erasure_codec_downstream, (shunt::ErasureCodecParameters{255, 255, 255}));

  // Groups read whole: the defaults of a member the message lacks never
  // survive.
  ProtocolSettings kcp = Decode([](np::ProtocolSettings m) {
    // The level belongs to the group and not to an end, so the client, which is never added, still
    // gets 8 beside its zeros.
    auto k = m.add_kcp_settings();
    k.set_multiplex_level(8);
    k.add_server().set_min_rto_ms(30);
    // An empty group still counts as present, and its two numbers must read as 0 in place of the
    // defaults 30000 and 1000.
    m.add_general_upstream();
  });
  // The last three values are the level, the update interval and the minimum RTO, so the 30 set on
  // the server shows up in the last place.
  EXPECT_EQ(kcp.kcp_settings->client, (shunt::KcpParameters{false, false, false, 8, 0, 0}));
  EXPECT_EQ(kcp.kcp_settings->server, (shunt::KcpParameters{false, false, false, 8, 0, 30}));
  EXPECT_EQ(kcp.general_upstream, (shunt::ProtocolSettings_General{0, 0}));
  // The downstream group was not sent, so it must stay absent even though its upstream twin is
  // there.
  EXPECT_FALSE(kcp.general_downstream.has_value());

  ProtocolSettings delta = Decode([](np::ProtocolSettings m) {
    // Present just to meet the rule of exactly one protocol; this case is about the delta group.
    m.add_shove_settings();
    auto d = m.add_delta_encoding_upstream();
    // 9 is not a known format, so it must read as `unrecognised`, the value 0.
    d.set_default_setting(static_cast<runtime::ComponentDiff_Format>(9));
    // The same id is appended twice with different formats; the later one, BINARY_V1, has to win.
    d.component_settings_append(5, runtime::ComponentDiff_Format_QUEUE_V1);
    d.component_settings_append(5, runtime::ComponentDiff_Format_BINARY_V1);
    d.component_settings_append(6, static_cast<runtime::ComponentDiff_Format>(-1));
    // Builds an entry by hand with key 8 alone, because the typed append takes a key and a value
    // together. Id 8 must be missing from the map expected below.
    Pbio_AddUint32(Pbio_AddNewObject(d.GetPbioObject(), 2), 1, 8);  // no value: skipped
  });
  // Stops the test if the group is absent, since the checks below dereference it.
  ASSERT_TRUE(delta.delta_encoding_upstream.has_value());
  EXPECT_EQ(delta.delta_encoding_upstream->default_setting, ComponentDiffFormat::unrecognised);
  EXPECT_EQ(delta.delta_encoding_upstream->component_settings,
            (quendalith::qsl::unordered_map<std::uint32_t, ComponentDiffFormat>{
                {5, ComponentDiffFormat::binary_v1}, {6, ComponentDiffFormat::unrecognised}}));
}

// Tries the counts 0, 2 and 3, leaving out 1, which is the accepted one.
TEST(SettingsCodec, DecodeRefusesOtherThanOneProtocolAndLeavesTargetAlone) {
  for (int protocols : {0, 2, 3}) {
    PbioRoot<np::ProtocolSettings> message;
    // The conditions build on each other: 2 gives KCP and TCP, and 3 adds shove to those.
    if (protocols >= 1) message->add_kcp_settings();
    if (protocols >= 2) message->add_tcp_settings();
    if (protocols >= 3) message->add_shove_settings();
    // Gives the decoder something it could write. If it read any group before checking the count,
    // this one would show up in `settings` and the comparison at the end would fail.
    message->add_flow_control();
    ProtocolSettings settings;
    auto result = connection::DecodeProtocolSettings(*message, settings);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(result.message(), "exactly one protocol should be set");
    EXPECT_EQ(settings, ProtocolSettings{});
  }
}

// Each row fills a message and lists the versions and message size expected after decoding into an
// object whose size starts at 77.
TEST(SettingsCodec, InternalSettingsDecodeTable) {
  struct Case {
    const char* name;
    std::function<void(np::ProtocolSettings)> fill;
    std::int32_t kcp_version;
    std::int32_t compression_version;
    std::uint32_t max_message_size;
  };
  // The first row expects versions 0 and 0, not the built-in 2 and 1: a missing field reads as 0,
  // and 0 is a valid version.
  const Case cases[] = {
      {"absent", [](np::ProtocolSettings) {}, 0, 0, 77},
      {"in range",
       [](np::ProtocolSettings m) {
         m.set_supported_kcp_version(np::ProtocolSettings_Kcp_Version_VERSION_1);
         m.set_supported_compression_version(np::ProtocolSettings_Compression_Version_VERSION_1);
         // An explicit 0 has to replace the 77, which tells a size that was sent as 0 from one
         // that was not sent.
         m.set_max_message_size_bytes(0);
       },
       1, 1, 0},
      {"out of range",
       [](np::ProtocolSettings m) {
         // 7 and 5 lie above the valid ranges, so the built-in versions 2 and 1 are expected.
         m.set_supported_kcp_version(static_cast<np::ProtocolSettings_Kcp_Version>(7));
         m.set_supported_compression_version(
             static_cast<np::ProtocolSettings_Compression_Version>(5));
       },
       2, 1, 77},
      {"negative",
       [](np::ProtocolSettings m) {
         // Covers the lower end of the range: a test against the upper bound alone would let -1
         // through.
         m.set_supported_kcp_version(static_cast<np::ProtocolSettings_Kcp_Version>(-1));
         m.set_supported_compression_version(
             static_cast<np::ProtocolSettings_Compression_Version>(-1));
       },
       2, 1, 77},
  };
  for (const Case& c : cases) {
    PbioRoot<np::ProtocolSettings> message;
    c.fill(*message);
    connection::InternalSettings internal;
    // 77 is sent by no row, so finding it afterwards proves that the size was kept.
    internal.max_message_size_bytes = 77;
    connection::DecodeInternalSettings(*message, internal);
    EXPECT_EQ(static_cast<std::int32_t>(internal.kcp_version), c.kcp_version) << c.name;
    EXPECT_EQ(static_cast<std::int32_t>(internal.compression_version), c.compression_version)
        << c.name;
    EXPECT_EQ(internal.max_message_size_bytes, c.max_message_size) << c.name;
  }
}

// Unknown numbers are treated in two ways: an unknown version is left out of the message, while an
// unknown format keeps its place in the list as 0.
TEST(SettingsCodec, InternalSettingsEncodeSkipsUnknownVersionsKeepsUnknownFormats) {
  connection::InternalSettings internal;
  internal.supported_diff_formats = {ComponentDiffFormat::queue_v1,
                                     static_cast<ComponentDiffFormat>(12)};
  // 3 here and 2 on the next line are each one past the highest version that is written, so they
  // test the upper edge of both ranges.
  internal.kcp_version = static_cast<shunt::ProtocolSettings_Kcp::Version>(3);
  internal.compression_version = static_cast<connection::InternalSettings::CompressionVersion>(2);
  PbioRoot<np::ProtocolSettings> message;
  connection::EncodeInternalSettings(internal, *message);
  EXPECT_FALSE(message->has_supported_kcp_version());
  EXPECT_FALSE(message->has_supported_compression_version());
  // The message size appears although the test never set it, since encoding writes it every time.
  // The list holds 3 for queue_v1 and 0 for the unknown 12.
  EXPECT_EQ(std::string(message->DebugString()),
            R"({"max_message_size_bytes":4294967295,"supported_diff_format":[3,0]})");

  // Reading the message back shows what is lost: the 12 returns as `unrecognised`, but the list
  // still has two entries in the same order.
  connection::InternalSettings decoded;
  connection::DecodeInternalSettings(*message, decoded);
  EXPECT_EQ(decoded.supported_diff_formats,
            (quendalith::qsl::vector<ComponentDiffFormat>{ComponentDiffFormat::queue_v1,
                                                         ComponentDiffFormat::unrecognised}));
}

// Fills every group except shove and TCP, which KCP rules out as the one protocol allowed. Values
// differ between the two ends and the two directions, so a swap in the codec would break the round
// trip.
ProtocolSettings Everything() {
  ProtocolSettings s;
  s.kcp_settings.emplace();
  // Both ends have level 4, as encoding requires, while each flag is the opposite of the server's,
  // so mixed-up ends would be noticed.
  s.kcp_settings->client = {true, false, true, 4, 20, 30};
  s.kcp_settings->server = {false, true, false, 4, 25, 35};
  s.flow_control = shunt::ProtocolSettings_FlowControl{1000, 2000};
  s.general_upstream = shunt::ProtocolSettings_General{1, 2};
  s.general_downstream = shunt::ProtocolSettings_General{3, 4};
  // 2 to the power 40 does not fit in 32 bits; a timeout cut to that width would come back as 0.
  s.heartbeating_upstream = shunt::HeartbeatParameters{5, 1ull << 40};
  s.heartbeating_downstream = shunt::HeartbeatParameters{7, 8};
  // All three numbers are within the cap of 255, so they must return unchanged.
  s.erasure_codec_upstream = shunt::ErasureCodecParameters{200, 100, 255};
  // A group of zeros must come back as present, not as absent.
  s.erasure_codec_downstream = shunt::ErasureCodecParameters{0, 0, 0};
  // Checks that the sign of the level survives and that the window size keeps its full 32 bits.
  s.compression_upstream = shunt::CompressionParameters{-7, 4294967295u};
  s.compression_downstream = shunt::CompressionParameters{22, 0};
  // A group with its defaults and an empty map, which must still be present after decoding.
  s.delta_encoding_upstream.emplace();
  s.delta_encoding_downstream = shunt::ProtocolSettings_DeltaEncoding{
      ComponentDiffFormat::heuristic_v1,
      {{1, ComponentDiffFormat::none}, {4294967295u, ComponentDiffFormat::binary_v1}}};
  return s;
}

// Sends one value per protocol through encoding, serialization, parsing and decoding, and expects
// the original back.
TEST(SettingsCodec, EncodeThenDecodeGivesAnEqualValue) {
  ProtocolSettings shove;
  shove.shove_settings = shunt::ProtocolSettings_Shove{9};
  ProtocolSettings tcp = Tcp();
  // 255 is the highest level that the decoder's cap leaves alone; anything larger would not
  // compare equal.
  tcp.tcp_settings->client = {255, 0};
  tcp.tcp_settings->server = {255, 4294967295u};
  for (const ProtocolSettings& original : {Everything(), shove, tcp}) {
    PbioRoot<np::ProtocolSettings> message;
    ASSERT_TRUE(connection::EncodeProtocolSettings(original, *message).ok());
    // Going through bytes into a second root means the decoder reads what parsing rebuilt, not the
    // objects the encoder filled.
    auto bytes = message->Serialize();
    ASSERT_TRUE(bytes.ok());
    PbioRoot<np::ProtocolSettings> parsed;
    ASSERT_TRUE(parsed->MergeFrom(quendalith::pbio::lib::ByteSpan(*bytes)).ok());
    ProtocolSettings decoded;
    ASSERT_TRUE(connection::DecodeProtocolSettings(*parsed, decoded).ok());
    EXPECT_EQ(decoded, original) << connection::ProtocolSettingsToString(original);
  }
}

// Fixes the log text exactly, including the order of the keys.
TEST(SettingsCodec, ToStringIsTheMessageAsJson) {
  ProtocolSettings settings;
  settings.shove_settings.emplace();
  settings.compression_downstream.emplace();
  settings.delta_encoding_upstream = shunt::ProtocolSettings_DeltaEncoding{
      ComponentDiffFormat::queue_v1, {{54, ComponentDiffFormat::binary_v1}}};
  // The keys come out in alphabetical order, not in the order the groups were set. Formats are
  // shown as numbers, 2 for binary_v1 and 3 for queue_v1, and the component id 54 becomes a quoted
  // key.
  EXPECT_EQ(std::string(connection::ProtocolSettingsToString(settings)),
            R"({"compression_downstream":{"compression_level":0,"max_window_size_bytes":4194304},)"
            R"("delta_encoding_upstream":{"component_settings":{"54":2},"default_setting":3},)"
            R"("shove_settings":{"multiplex_level":1}})");
}

// Tests both edges of the window range from each side: 16 and 4294967280 are accepted, while 15
// and 4294967281 are refused with the offending number in the text.
TEST(SettingsCodec, UsableSettingsBoundLevelsAndWindows) {
  struct Case {
    const char* name;
    std::function<void(ProtocolSettings&)> change;
    const char* error;  // null when usable
  };
  const Case cases[] = {
      {"defaults", [](ProtocolSettings&) {}, nullptr},
      {"tcp level 0",
       [](ProtocolSettings& s) {
         // Both ends are set to 0, which is what decoding a level of 0 would produce.
         s.tcp_settings->client.multiplex_level = 0;
         s.tcp_settings->server.multiplex_level = 0;
       },
       "TCP multiplex level must be at least 1"},
      {"kcp level 0",
       [](ProtocolSettings& s) {
         // Swaps TCP for KCP, so the settings still hold one protocol and the KCP message is the
         // one expected.
         s.tcp_settings.reset();
         s.kcp_settings.emplace();
         s.kcp_settings->client.multiplex_level = 0;
         s.kcp_settings->server.multiplex_level = 0;
       },
       "KCP multiplex level must be at least 1"},
      {"windows at the bounds",
       [](ProtocolSettings& s) { s.flow_control = {16, 4294967280u}; }, nullptr},
      {"client window 0", [](ProtocolSettings& s) { s.flow_control = {0, 262144}; },
       "client receive window of 0 bytes is outside [16, 4294967280]"},
      {"client window 15", [](ProtocolSettings& s) { s.flow_control = {15, 262144}; },
       "client receive window of 15 bytes is outside [16, 4294967280]"},
      {"server window too large",
       [](ProtocolSettings& s) { s.flow_control = {16, 4294967281u}; },
       "server receive window of 4294967281 bytes is outside [16, 4294967280]"},
  };
  for (const Case& c : cases) {
    ProtocolSettings settings = Tcp();
    c.change(settings);
    auto result = connection::CheckUsableSettings(settings);
    // A null error marks a usable row; `continue` skips the checks below, which read an error that
    // is not there.
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, ErrorCode::PAYLOAD) << c.name;
    EXPECT_EQ(result.message(), c.error) << c.name;
  }
}

}  // namespace
