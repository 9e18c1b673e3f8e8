// The generated negotiation message classes: map access, unknown fields and
// the JSON renderings that the negotiation log lines use.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema_object/pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/gen/negotiation.pbio.h"

namespace {

namespace np = ::pbio_temporary::quendalith::shunt::connection::negotiation_proto;
namespace runtime = ::pbio_temporary::quendalith::platform::runtime;
using quendalith::pbio::lib::ByteSpan;
using quendalith::pbio::lib::PbioRoot;

std::string Debug(const quendalith::qsl::string& text) { return std::string(text); }

// An id that the schema does not declare stays in the message, is listed by UnknownFieldIds and
// renders under its number as a text key. Declared fields are left out of that list but share the
// rendering, where "4" sorts before "max_message_size_bytes".
TEST(NegotiationProto, UnknownFieldsAreListedAndRendered) {
  PbioRoot<np::ProtocolSettings> settings;
  Pbio_AddUint32(settings->GetPbioObject(), 4, 7);
  settings->set_max_message_size_bytes(9);
  EXPECT_EQ(settings->UnknownFieldIds(), (quendalith::qsl::vector<std::uint32_t>{4}));
  EXPECT_EQ(Debug(settings->DebugString()), R"({"4":7,"max_message_size_bytes":9})");

  // Both ids are added in the same raw way, yet only 3 is reported: the schema decides what is
  // unknown, and 5 is declared for this message.
  PbioRoot<np::ProtocolSettings_Kcp_Endpoint> endpoint;
  Pbio_AddUint32(endpoint->GetPbioObject(), 3, 1);
  Pbio_AddUint32(endpoint->GetPbioObject(), 5, 1);
  EXPECT_EQ(endpoint->UnknownFieldIds(), (quendalith::qsl::vector<std::uint32_t>{3}));
}

TEST(NegotiationProto, EmptyMessagesRenderAsObjects) {
  PbioRoot<np::NegotiationRequest> request;
  EXPECT_EQ(Debug(request->DebugString()), "{}");
  PbioRoot<np::NegotiationResponse> response;
  // Adding a nested message makes it present before anything is set in it, so it renders as an
  // empty object, whereas the untouched request above renders no member at all.
  response->add_error();
  EXPECT_TRUE(response->has_error());
  EXPECT_EQ(Debug(response->DebugString()), R"({"error":{}})");
}

// The reader looks for the key first, so an entry with neither part gets the key's error. Access
// by index reports the fault; the map leaves the entry out.
TEST(NegotiationProto, MapEntryErrors) {
  struct Case {
    bool key;
    bool value;
    const char* error;
  };
  for (const Case& c : {Case{false, true, "Entry is missing the key field"},
                        Case{true, false, "Entry is missing the value field"},
                        Case{false, false, "Entry is missing the key field"}}) {
    PbioRoot<np::NegotiationResponse_WorkerConfiguration> configuration;
    // The typed append takes a name and a value together, so a half-filled entry has to be built
    // at the object level: field 3 holds the flags, and within an entry 1 is the key and 2 the
    // value.
    Pbio_Object* entry = Pbio_AddNewObject(configuration->GetPbioObject(), 3);
    if (c.key) Pbio_AddBytes(entry, 1, reinterpret_cast<const std::uint8_t*>("k"), 1);
    if (c.value) Pbio_AddBytes(entry, 2, reinterpret_cast<const std::uint8_t*>("v"), 1);
    auto result = configuration->worker_flags_at_index(0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.error);
    EXPECT_TRUE(configuration->worker_flags_as_map().empty());
  }
}

TEST(NegotiationProto, LaterDuplicateFlagWins) {
  PbioRoot<np::NegotiationResponse_WorkerConfiguration> configuration;
  configuration->worker_flags_append("mode", "first");
  configuration->worker_flags_append("mode", "second");
  // The map and the rendering must resolve the duplicate alike, to the value appended last.
  auto map = configuration->worker_flags_as_map();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("mode"), "second");
  EXPECT_EQ(Debug(configuration->DebugString()), R"({"worker_flags":{"mode":"second"}})");
}

TEST(NegotiationProto, MalformedComponentSettingsAreListedInOrder) {
  PbioRoot<np::ProtocolSettings_DeltaEncoding> delta;
  Pbio_Object* object = delta->GetPbioObject();
  // The good entry in the middle takes index 1, so the faulty ones are listed as 0 and 2. Each
  // listing shows the part that was there: the key as text, "5", and the value as the number 2.
  Pbio_AddUint32(Pbio_AddNewObject(object, 2), 1, 5);  // key only
  delta->component_settings_append(7, runtime::ComponentDiff_Format_QUEUE_V1);
  Pbio_AddInt32(Pbio_AddNewObject(object, 2), 2, 2);  // value only
  EXPECT_EQ(Debug(delta->DebugString()),
            R"({"component_settings":{"7":3,"_malformed_entries":[{"index":0,"key":"5"},)"
            R"({"index":2,"value":2}]}})");
}

// A flag named like the list of malformed entries must neither clash with it
// nor break the rendering: text keys that begin with "_" get one more "_".
TEST(NegotiationProto, FlagNamesCannotCollideWithMalformedEntries) {
  PbioRoot<np::NegotiationResponse_WorkerConfiguration> configuration;
  configuration->worker_flags_append("_malformed_entries", "x");
  // Added second, hence index 1 in the listing. Keys are sorted after the extra underscore is put
  // on, so "__a" precedes "_malformed_entries": "_" sorts before "m".
  Pbio_AddNewObject(configuration->GetPbioObject(), 3);  // malformed
  configuration->worker_flags_append("_a", "y");
  configuration->worker_flags_append("b", "z");
  EXPECT_EQ(Debug(configuration->DebugString()),
            R"({"worker_flags":{"__a":"y","__malformed_entries":"x",)"
            R"("_malformed_entries":[{"index":1}],"b":"z"}})");
  // The accessors still see the names as they are.
  EXPECT_EQ(configuration->worker_flags_as_map().at("_malformed_entries"), "x");
}

TEST(NegotiationProto, AddReplacesAndGettersMergeOccurrences) {
  PbioRoot<np::NegotiationRequest> request;
  // The second add starts from an empty message: the 5 set on the first is gone, though the group
  // stays present. Where the group was never added the getter gives no value, so absent and empty
  // remain distinct.
  request->add_requested_settings().set_max_message_size_bytes(5);
  EXPECT_TRUE(request->add_requested_settings().UnknownFieldIds().empty());
  ASSERT_TRUE(request->requested_settings().has_value());
  EXPECT_FALSE(request->requested_settings()->has_max_message_size_bytes());
  EXPECT_FALSE(PbioRoot<np::NegotiationRequest>()->requested_settings().has_value());

  // Two occurrences of a singular message merge, as protobuf readers do.
  const std::vector<std::uint8_t> bytes = {0x12, 0x03, 0x98, 0x01, 0x05, 0x12, 0x04, 0x1a, 0x02, 0x08, 0x04};
  PbioRoot<np::NegotiationRequest> parsed;
  ASSERT_TRUE(parsed->MergeFrom(ByteSpan(bytes)).ok());
  auto settings = parsed->requested_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_TRUE(settings->has_max_message_size_bytes());
  EXPECT_EQ(settings->tcp_settings()->multiplex_level(), 4u);
}

TEST(NegotiationProto, DiffFormatsReadPackedAndUnpacked) {
  // Field 11: unpacked 1, then a packed run 2, 4, then 3 unpacked.
  const std::vector<std::uint8_t> bytes = {0x58, 0x01, 0x5a, 0x02, 0x02, 0x04, 0x58, 0x03};
  PbioRoot<np::ProtocolSettings> settings;
  ASSERT_TRUE(settings->MergeFrom(ByteSpan(bytes)).ok());
  std::vector<int> formats;
  for (auto format : settings->supported_diff_format()) formats.push_back(format);
  // Order counts as well as content: the packed run is spliced in where it stood, between the two
  // unpacked values.
  EXPECT_EQ(formats, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(Debug(settings->DebugString()), R"({"supported_diff_format":[1,2,4,3]})");
}

TEST(NegotiationProto, JsonRendersEveryKind) {
  PbioRoot<np::NegotiationResponse> response;
  auto configuration = response->add_initial_configuration();
  configuration.set_worker_id("w\xc3\xa9\xff");
  configuration.add_worker_layer("physics");
  configuration.add_worker_layer("ai");
  configuration.set_worker_entity_id(-3);
  auto settings = response->add_determined_settings();
  auto kcp = settings.add_kcp_settings();
  kcp.set_multiplex_level(2);
  kcp.add_client().set_fast_retransmission(true);
  settings.add_compression_upstream().set_compression_level(-5);
  // 2^40 does not fit 32 bits; it must render with all its digits, as a bare number.
  settings.add_heartbeating_downstream().set_timeout_ms(1ull << 40);
  settings.set_supported_kcp_version(np::ProtocolSettings_Kcp_Version_VERSION_2);
  // Object keys are sorted by name, so the configuration, although filled first, comes last. List
  // items keep the order in which they were added: "physics" stays ahead of "ai".
  EXPECT_EQ(Debug(response->DebugString()),
            R"({"determined_settings":{"compression_upstream":{"compression_level":-5},)"
            R"("heartbeating_downstream":{"timeout_ms":1099511627776},)"
            R"("kcp_settings":{"client":{"fast_retransmission":true},"multiplex_level":2},)"
            R"("supported_kcp_version":2},)"
            R"("initial_configuration":{"worker_entity_id":-3,"worker_id":"w\u00e9\ufffd",)"
            R"("worker_layer":["physics","ai"]}})");
}

}  // namespace
