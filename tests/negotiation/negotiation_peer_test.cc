// The negotiation messages against independent implementations of the same
// .proto: protoc --decode/--encode and python3-protobuf.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/negotiation_client.h"
#include "shunt/negotiation/negotiation_server.h"
#include "shunt/negotiation/settings_codec.h"

namespace {

namespace shunt = ::quendalith::shunt;
namespace connection = ::quendalith::shunt::connection;
namespace np = connection::negotiation_proto;
using shunt::ComponentDiffFormat;
using Bytes = std::vector<std::uint8_t>;

// A missing variable fails the test but does not stop it, so null is turned into an empty string;
// building a std::string from null is undefined.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  EXPECT_NE(value, nullptr) << name << " is not set (run through ctest)";
  return value == nullptr ? std::string() : std::string(value);
}

// The process id keeps test processes running side by side apart. Within one process a stem always
// gives the same path, so two Run calls must not overlap.
std::string TempPath(const std::string& stem) {
  return testing::TempDir() + "qw_negotiation_peer_" + std::to_string(::getpid()) + "_" + stem;
}

// Runs a shell command with `input` on its standard input; returns what it
// printed.
std::string Run(const std::string& command, const std::string& input = "") {
  std::string in_path = TempPath("in"), out_path = TempPath("out");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command opens it.
  std::ofstream(in_path, std::ios::binary) << input;
  // Input and output go through files, so binary bytes never pass through the command line. The
  // redirections bind to the last command in the string, so callers pass a single one.
  int status = std::system((command + " < " + in_path + " > " + out_path).c_str());
  EXPECT_EQ(status, 0) << command;
  std::stringstream output;
  // An empty file inserts nothing and sets failbit on `output`, but str() still returns an empty
  // string.
  output << std::ifstream(out_path, std::ios::binary).rdbuf();
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return output.str();
}

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Copies any container with iterators into Bytes, so that results of the library's own vector type
// compare with plain ones.
template <typename V>
Bytes ToBytes(const V& vector) {
  return Bytes(vector.begin(), vector.end());
}

// Turns "0aff" into {0x0a, 0xff}. A newline at the start of a pair ends the input, a single
// leftover digit is ignored, and stoi throws on a pair that does not begin with a hex digit. Empty
// input gives an empty result, which some callers assert against.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// With "decode" the input is wire bytes and the result is text; with "encode" it is the reverse.
// `type` is the bare message name, since the package is added here.
std::string Protoc(const std::string& mode, const std::string& type, const std::string& input) {
  return Run(Env("QW_PROTOC") + " -I" + Env("QW_NEG_PROTO_DIR") + " -I" + Env("QW_PROTO_DIR") +
                 " --" + mode + "=quendalith.shunt.connection.negotiation_proto." + type +
                 " negotiation.proto",
             input);
}

// The arguments reach the shell unquoted, so "build response" arrives as two words. The variable
// assignment in front applies to this one command.
std::string Python(const std::string& args, const std::string& input = "") {
  return Run("QW_PB_PY_DIR=" + Env("QW_PB_PY_DIR") + " /usr/bin/python3 " + Env("QW_PEER") + " " +
                 args,
             input);
}

// The values of peer.py's "response" case.
connection::NegotiationResponse Expected() {
  connection::NegotiationResponse r;
  r.initial_configuration.worker_id = "worker-1";
  r.initial_configuration.worker_layers = {"physics", "ai"};
  r.initial_configuration.worker_flags = {{"a", "1"}, {"_b", "2"}};
  // Negative, as is the compression level below, so that a lost sign shows up.
  r.initial_configuration.worker_entity_id = -5;
  shunt::ProtocolSettings& s = r.determined_settings;
  s.kcp_settings.emplace();
  s.kcp_settings->client = {true, false, true, 3, 10, 11};
  s.kcp_settings->server = {true, false, true, 3, 30, 31};
  s.flow_control = shunt::ProtocolSettings_FlowControl{65536, 131072};
  // 1 << 40 does not fit in 32 bits, so a truncated interval would change the value. The component
  // key 4294967295 below likewise sits at the top of the 32-bit range.
  s.heartbeating_upstream = shunt::HeartbeatParameters{1000, 1ull << 40};
  s.compression_downstream = shunt::CompressionParameters{-3, 1024};
  s.delta_encoding_downstream = shunt::ProtocolSettings_DeltaEncoding{
      ComponentDiffFormat::binary_v1,
      {{54, ComponentDiffFormat::queue_v1}, {4294967295u, ComponentDiffFormat::heuristic_v1}}};
  // The preset has to come first: assigned after the size limit, it would overwrite the 1048576
  // set on the next line.
  r.internal_settings = connection::InternalSettings::ShuntBinaryInternalSettings();
  r.internal_settings.max_message_size_bytes = 1 << 20;
  return r;
}

Bytes OurResponseBytes() {
  auto bytes = connection::EncodeNegotiationResponse(Expected());
  EXPECT_TRUE(bytes.ok());
  return ToBytes(*bytes);
}

TEST(NegotiationPeer, OurResponseReadsAsTheirsInProtocAndPython) {
  Bytes ours = OurResponseBytes();
  Bytes theirs = FromHex(Python("build response"));
  // Guards the comparisons below: an empty message is valid protobuf and would decode without
  // complaint.
  ASSERT_FALSE(theirs.empty());
  // Maps print sorted by key in both text forms, so equal text is equal
  // values whatever the order of entries on the wire.
  std::string protoc_text = Protoc("decode", "NegotiationResponse", AsString(ours));
  EXPECT_EQ(protoc_text, Protoc("decode", "NegotiationResponse", AsString(theirs)));
  // Equal texts could still both lack a field, so a few known values are looked for literally.
  EXPECT_NE(protoc_text.find("worker_flags {\n    key: \"_b\"\n    value: \"2\"\n  }"),
            std::string::npos)
      << protoc_text;
  EXPECT_NE(protoc_text.find("compression_level: -3"), std::string::npos) << protoc_text;
  std::string python_text = Python("decode NegotiationResponse", AsString(ours));
  EXPECT_EQ(python_text, Python("decode NegotiationResponse", AsString(theirs)));
  EXPECT_NE(python_text.find("supported_diff_format: NONE supported_diff_format: BINARY_V1"),
            std::string::npos)
      << python_text;
}

TEST(NegotiationPeer, TheirResponseDecodesToTheSameValues) {
  auto decoded = connection::DecodeNegotiationResponse(FromHex(Python("build response")));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, Expected());
}

// protoc --encode from text, with an unknown field 4 merged into the
// settings the way a newer server would send one.
TEST(NegotiationPeer, ProtocEncodedResponseWithUnknownFieldDecodes) {
  // The detour through text makes protoc the encoder of the bytes under test, not Python.
  std::string text = Protoc("decode", "NegotiationResponse", AsString(FromHex(Python("build response"))));
  Bytes bytes = AsBytes(Protoc("encode", "NegotiationResponse", text));
  ASSERT_FALSE(bytes.empty());
  // 0x12 is field 2, length-delimited (2 << 3 | 2), 0x02 its length, 0x20 field 4 as a varint (4
  // << 3), and 0x07 the value. Protobuf merges a repeated occurrence of a singular message field
  // into the earlier one, so appending these bytes adds to the settings without replacing them.
  for (std::uint8_t byte : {0x12, 0x02, 0x20, 0x07}) bytes.push_back(byte);  // settings { 4: 7 }

  auto decoded = connection::DecodeNegotiationResponse(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, Expected());

  // The decoded struct above has to equal Expected(), which says nothing of field 4, so the
  // generated message is parsed as well to look at it.
  quendalith::pbio::lib::PbioRoot<np::NegotiationResponse> message;
  ASSERT_TRUE(message->MergeFrom(quendalith::pbio::lib::ByteSpan(bytes)).ok());
  auto settings = message->determined_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->UnknownFieldIds(), (quendalith::qsl::vector<std::uint32_t>{4}));
  EXPECT_NE(std::string(message->DebugString()).find(R"("4":7)"), std::string::npos);

  // Written back by us, the unknown field survives for both peers.
  auto rewritten = message->Serialize();
  ASSERT_TRUE(rewritten.ok());
  EXPECT_NE(Protoc("decode", "NegotiationResponse", AsString(ToBytes(*rewritten))).find("\n  4: 7\n"),
            std::string::npos);
  EXPECT_NE(Python("decode NegotiationResponse", AsString(ToBytes(*rewritten))).find("4: 7"),
            std::string::npos);
}

TEST(NegotiationPeer, RequestBothWays) {
  connection::NegotiationRequest request;
  // The two escaped bytes are é in UTF-8. Protoc prints them as the octal escapes \303\251, while
  // the Python peer prints the letter itself.
  request.session_token = "tok\xc3\xa9";
  request.requested_settings.tcp_settings.emplace();
  // The 9 here against the 0 for the server would expose swapped sides.
  request.requested_settings.tcp_settings->client = {2, 9};
  request.requested_settings.tcp_settings->server = {2, 0};
  request.requested_settings.delta_encoding_upstream = shunt::ProtocolSettings_DeltaEncoding{
      ComponentDiffFormat::none, {{7, ComponentDiffFormat::binary_v1}}};
  request.internal_settings = connection::InternalSettings::ShuntBinaryInternalSettings();
  auto ours = connection::EncodeNegotiationRequest(request);
  ASSERT_TRUE(ours.ok());

  std::string text = Protoc("decode", "NegotiationRequest", AsString(ToBytes(*ours)));
  // rfind with position 0 can only match at the start, so this tests a prefix.
  EXPECT_EQ(text.rfind("session_token: \"tok\\303\\251\"\n", 0), 0u) << text;
  EXPECT_NE(text.find("component_settings {\n      key: 7\n      value: BINARY_V1\n    }"),
            std::string::npos)
      << text;
  EXPECT_NE(Python("decode NegotiationRequest", AsString(ToBytes(*ours)))
                .find("session_token: \"toké\""),
            std::string::npos);

  // The full circle: our bytes became protoc's text, protoc encodes that text again, and our
  // decoder must arrive at the original request.
  auto decoded = connection::DecodeNegotiationRequest(AsBytes(Protoc("encode", "NegotiationRequest", text)));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, request);
}

TEST(NegotiationPeer, RefusalIsTheSameMessageForAll) {
  quendalith::Result<connection::NegotiationResponse, shunt::ErrorCode> refusal =
      quendalith::MakeError(shunt::ErrorCode::TIMEOUT, "x");
  auto ours = connection::EncodeNegotiationResponse(refusal);
  ASSERT_TRUE(ours.ok());
  Bytes theirs = FromHex(Python("build refusal"));
  // Compares raw bytes, which is stricter than the text comparison used for the full response.
  EXPECT_EQ(ToBytes(*ours), theirs);
  auto seen = connection::DecodeNegotiationResponse(theirs);
  ASSERT_FALSE(seen.ok());
  // The refusing side's code does not come back as the local code: TIMEOUT arrives as
  // REMOTE_SHUTDOWN, with the original name kept at the front of the message.
  EXPECT_EQ(seen.error().code, shunt::ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(seen.message(), "TIMEOUT: x");
}

}  // namespace
