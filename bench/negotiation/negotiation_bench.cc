// Decode a negotiation response into its in-memory values: the library's
// decoder against libprotobuf's generated classes (with an arena) and the
// same reading of every field, on identical bytes. Prints the time ratio.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include "bench/ratio_reporter.h"
#include "negotiation.pb.h"
#include "shunt/negotiation/negotiation_client.h"
#include "shunt/negotiation/negotiation_server.h"

namespace {

namespace shunt = ::quendalith::shunt;
namespace connection = ::quendalith::shunt::connection;
namespace pb = ::quendalith::shunt::connection::negotiation_proto;

// Builds one response with a value in many of its fields, encodes it once with the library's
// encoder and keeps the bytes in a static string that both benchmarks decode. BM_Library turns the
// bytes straight into a NegotiationResponse. BM_Libprotobuf parses them into a generated message
// and then copies that message field by field into the same struct, with ReadDelta handling the
// two delta encoding sections. Both fetch the bytes before their timed loop, so the encoding is
// not measured. main passes the two row names on for the ratio.
const std::string& ResponseBytes() {
  static const std::string bytes = [] {
    connection::NegotiationResponse r;
    r.initial_configuration.worker_id = "UnrealWorker-4f3c9a1e";
    r.initial_configuration.worker_layers = {"physics", "ai", "gameplay"};
    for (int i = 0; i < 8; ++i) {
      r.initial_configuration.worker_flags.emplace("flag_" + std::to_string(i), "value");
    }
    r.initial_configuration.worker_entity_id = 12345;
    shunt::ProtocolSettings& s = r.determined_settings;
    // These fields are optionals; emplace gives each one a default-constructed value, so that the
    // section is present when the response is encoded.
    s.tcp_settings.emplace();
    s.flow_control.emplace();
    s.general_upstream.emplace();
    s.general_downstream.emplace();
    s.heartbeating_upstream.emplace();
    s.heartbeating_downstream.emplace();
    s.compression_upstream.emplace();
    s.compression_downstream.emplace();
    s.delta_encoding_upstream.emplace();
    // Ids 100 to 131 give 32 map entries. With the copy below, one decode has to rebuild 64
    // entries over the two directions.
    for (std::uint32_t id = 100; id < 132; ++id) {
      s.delta_encoding_upstream->component_settings.emplace(id, shunt::ComponentDiffFormat::binary_v1);
    }
    // The copy has to follow the loop; taken earlier, the downstream map would be empty.
    s.delta_encoding_downstream = s.delta_encoding_upstream;
    r.internal_settings = connection::InternalSettings::ShuntBinaryInternalSettings();
    auto encoded = connection::EncodeNegotiationResponse(r);
    return std::string(encoded->begin(), encoded->end());
  }();
  return bytes;
}

void BM_Library(benchmark::State& state) {
  const std::string& bytes = ResponseBytes();
  // The span only views the static string, which outlives the loop, so no iteration copies the
  // input.
  std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    auto response = connection::DecodeNegotiationResponse(span);
    if (!response.ok()) state.SkipWithError("decode failed");
    // Keeps the compiler from dropping a decode whose result is otherwise unused. The response is
    // destroyed within the iteration, so freeing it is timed too.
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_Library);

// Replaces whatever out held with a fresh value, then converts the default format and each map
// entry. The section comes out engaged even when the input has no entries.
void ReadDelta(const pb::ProtocolSettings::DeltaEncoding& in,
               std::optional<shunt::ProtocolSettings_DeltaEncoding>& out) {
  out.emplace();
  out->default_setting = shunt::ComponentDiffFormat(in.default_setting());
  for (const auto& [id, format] : in.component_settings()) {
    out->component_settings.insert_or_assign(id, shunt::ComponentDiffFormat(format));
  }
}

void BM_Libprotobuf(benchmark::State& state) {
  const std::string& bytes = ResponseBytes();
  for (auto _ : state) {
    // The arena lives for one iteration, so its allocations and their release are part of the
    // measured time. It owns the message, which is therefore never deleted by hand.
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<pb::NegotiationResponse>(&arena);
    if (!message->ParseFromString(bytes)) state.SkipWithError("parse failed");
    connection::NegotiationResponse response;
    const auto& c = message->initial_configuration();
    response.initial_configuration.worker_id = c.worker_id();
    for (const auto& layer : c.worker_layer()) response.initial_configuration.worker_layers.emplace_back(layer);
    for (const auto& [name, value] : c.worker_flags()) {
      // Names and values become the library's own string type, so this row pays for building the
      // same containers that the library's decoder fills.
      response.initial_configuration.worker_flags.insert_or_assign(quendalith::qsl::string(name),
                                                                   quendalith::qsl::string(value));
    }
    response.initial_configuration.worker_entity_id = c.worker_entity_id();
    // A generated getter for an unset submessage returns a default instance, so the reads below
    // need no presence checks. In turn, each section they fill is engaged whether or not the bytes
    // held it.
    const auto& s = message->determined_settings();
    shunt::ProtocolSettings& out = response.determined_settings;
    out.tcp_settings.emplace();
    // The message has a single multiplex level, while the struct keeps one per side, so the same
    // value goes into client and server. The cast keeps the low 8 bits: 300 would become 44.
    out.tcp_settings->client = {static_cast<std::uint8_t>(s.tcp_settings().multiplex_level()),
                                s.tcp_settings().client().flush_delay_ms()};
    out.tcp_settings->server = {static_cast<std::uint8_t>(s.tcp_settings().multiplex_level()),
                                s.tcp_settings().server().flush_delay_ms()};
    // The values are matched to members by position, here and in the sections below, so their
    // order must follow the declaration order of each struct.
    out.flow_control = shunt::ProtocolSettings_FlowControl{
        s.flow_control().client_receive_window_size_bytes(),
        s.flow_control().server_receive_window_size_bytes()};
    out.general_upstream = shunt::ProtocolSettings_General{
        s.general_upstream().shutdown_timeout_ms(), s.general_upstream().shutdown_retry_interval_ms()};
    out.general_downstream = shunt::ProtocolSettings_General{
        s.general_downstream().shutdown_timeout_ms(),
        s.general_downstream().shutdown_retry_interval_ms()};
    out.heartbeating_upstream = shunt::HeartbeatParameters{s.heartbeating_upstream().interval_ms(),
                                                           s.heartbeating_upstream().timeout_ms()};
    out.heartbeating_downstream = shunt::HeartbeatParameters{
        s.heartbeating_downstream().interval_ms(), s.heartbeating_downstream().timeout_ms()};
    out.compression_upstream = shunt::CompressionParameters{
        s.compression_upstream().compression_level(), s.compression_upstream().max_window_size_bytes()};
    out.compression_downstream = shunt::CompressionParameters{
        s.compression_downstream().compression_level(),
        s.compression_downstream().max_window_size_bytes()};
    ReadDelta(s.delta_encoding_upstream(), out.delta_encoding_upstream);
    ReadDelta(s.delta_encoding_downstream(), out.delta_encoding_downstream);
    // The message carries the diff formats and the maximum message size inside its protocol
    // settings, but in memory both belong to internal_settings. The generated code stores a
    // repeated enum as int, hence the cast.
    for (int format : s.supported_diff_format()) {
      response.internal_settings.supported_diff_formats.push_back(shunt::ComponentDiffFormat(format));
    }
    response.internal_settings.max_message_size_bytes = s.max_message_size_bytes();
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_Libprotobuf);

}  // namespace

int main(int argc, char** argv) {
  // The two names must match the BENCHMARK registrations above. The library's row comes first, so
  // a ratio below 1 means that the library is faster.
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_Library", "BM_Libprotobuf",
           "library / libprotobuf time ratio (decode one negotiation response)"},
      },
      3);
}
