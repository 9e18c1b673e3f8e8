// The request and response codecs of both ends, one message at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema_object/pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/negotiation_client.h"
#include "shunt/negotiation/negotiation_server.h"
#include "shunt/negotiation/settings_codec.h"

namespace {

namespace shunt = ::quendalith::shunt;
namespace connection = ::quendalith::shunt::connection;
namespace np = connection::negotiation_proto;
using quendalith::pbio::lib::PbioRoot;
using shunt::ErrorCode;
using Bytes = std::vector<std::uint8_t>;

// A request that encodes as it stands: a token and exactly one protocol. The refusal cases below
// each break one of these conditions, so the error they get has a single cause.
connection::NegotiationRequest Request() {
  connection::NegotiationRequest request;
  request.session_token = "token-1";
  request.requested_settings.tcp_settings.emplace();
  request.internal_settings = connection::InternalSettings::ShuntBinaryInternalSettings();
  return request;
}

template <typename M>
Bytes Serialize(const PbioRoot<M>& root) {
  // The bytes are copied into a plain vector, so the result does not depend on the root, which the
  // callers destroy right after.
  auto bytes = root->Serialize();
  EXPECT_TRUE(bytes.ok());
  return Bytes(bytes->begin(), bytes->end());
}

// A response message as a server might send it: worker "w", TCP settings.
Bytes ResponseBytes(const std::function<void(np::NegotiationResponse)>& change) {
  // The defaults alone make an answer that decodes. `change` runs after them and can add to,
  // overwrite or clear what they set, because the message passed by value still refers to the same
  // object in the root.
  PbioRoot<np::NegotiationResponse> response;
  response->add_initial_configuration().set_worker_id("w");
  response->add_determined_settings().add_tcp_settings().set_multiplex_level(1);
  change(*response);
  return Serialize(response);
}

// Shared by the client and server failure tables: both decoders must report it as bytes that do
// not parse, not as a message lacking fields.
const Bytes kTruncated = {0x0a, 0x05, 0x61};

TEST(NegotiationClient, EncodeRefusesABadRequest) {
  struct Case {
    const char* name;
    std::function<void(connection::NegotiationRequest&)> change;
    const char* error;
  };
  // The "no protocol" case leaves no settings at all after the reset, which must count as zero
  // protocols rather than pick a default.
  const Case cases[] = {
      {"empty token", [](connection::NegotiationRequest& r) { r.session_token.clear(); },
       "missing session token"},
      {"no protocol",
       [](connection::NegotiationRequest& r) { r.requested_settings.tcp_settings.reset(); },
       "exactly one protocol should be set"},
      {"tcp levels",
       [](connection::NegotiationRequest& r) {
         // The client side keeps its default level of 1, so the two ends now disagree, 1 against
         // 3. The message has one multiplex_level for both ends, as the JSON below shows, and
         // could not carry the pair.
         r.requested_settings.tcp_settings->server.multiplex_level = 3;
       },
       "mismatched TCP multiplex levels"},
  };
  for (const Case& c : cases) {
    connection::NegotiationRequest request = Request();
    c.change(request);
    auto bytes = connection::EncodeNegotiationRequest(request);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().code, ErrorCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(bytes.message(), c.error) << c.name;
    // The log rendering fills the same message, so a bad request gives the error's code and text
    // here instead of JSON.
    EXPECT_EQ(std::string(connection::NegotiationRequestToString(request)),
              std::string("INVALID_ARGUMENT: ") + c.error);
  }
}

// The line goes to the connection's log at Debug: the session token, a
// credential, used to appear in it as it was.
TEST(NegotiationClient, RequestRendersAsOneLineOfJsonWithoutTheSessionToken) {
  // The whole line is compared, so a new default or a renamed field shows up here. 4294967295 is
  // the largest 32-bit value, standing for no size limit, and multiplex_level appears once, beside
  // the two ends' own settings.
  EXPECT_EQ(std::string(connection::NegotiationRequestToString(Request())),
            R"({"requested_settings":{"max_message_size_bytes":4294967295,)"
            R"("supported_compression_version":1,"supported_diff_format":[1,2,3,4],)"
            R"("supported_kcp_version":2,"tcp_settings":{"client":{"flush_delay_ms":5},)"
            R"("multiplex_level":1,"server":{"flush_delay_ms":5}}},"session_token":"<redacted>"})");
}

// The refusal text comes before any TLS: a man in the middle chooses it.
TEST(NegotiationClient, RefusalTextFromThePeerIsBoundedAndCleaned) {
  // 32u << 20 is 33554432 bytes, far above the 1024 that may come out, so passing the text through
  // would be plain to see.
  static const std::string huge(32u << 20, 'x');
  const auto refused = [](std::string_view text) {
    auto seen = connection::DecodeNegotiationResponse(
        ResponseBytes([&](np::NegotiationResponse r) { r.add_error().set_error_message(text); }));
    EXPECT_FALSE(seen.ok());
    return seen.ok() ? std::string() : std::string(seen.message());
  };
  // The newline and the escape byte each become one U+FFFD (EF BF BD), hence two in a row after
  // "bad". The printable "[2J" stays, harmless without its escape, and the lone 0xff, which is not
  // valid UTF-8, becomes a third.
  EXPECT_EQ(refused("bad\n\x1b[2Jtoken\xff"), "bad\xEF\xBF\xBD\xEF\xBF\xBD[2Jtoken\xEF\xBF\xBD");
  const std::string bounded = refused(huge);
  // The limit counts the closing dots too: they mark the cut and must fit within the 1024 bytes.
  EXPECT_LE(bounded.size(), 1024u);
  EXPECT_EQ(bounded.substr(bounded.size() - 3), "...");
}

TEST(NegotiationClient, DecodeFailuresInCheckOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorCode code;
    const char* error;
  };
  // A null `error` means that only the prefix of the text is checked, since the rest comes from
  // the parser. In "no worker id", adding a configuration again replaces the one holding "w" with
  // an empty one.
  const Case cases[] = {
      {"not protobuf", kTruncated, ErrorCode::PAYLOAD, nullptr},
      {"refusal wins over the rest",
       ResponseBytes([](np::NegotiationResponse r) {
         // The worker ID and TCP settings are still there and usable, so this shows that a refusal
         // is looked at first.
         r.add_error().set_error_message("TIMEOUT: slow");
       }),
       ErrorCode::REMOTE_SHUTDOWN, "TIMEOUT: slow"},
      {"refusal without text",
       ResponseBytes([](np::NegotiationResponse r) { r.add_error(); }),
       ErrorCode::REMOTE_SHUTDOWN, ""},
      {"no worker id",
       ResponseBytes([](np::NegotiationResponse r) { r.add_initial_configuration(); }),
       ErrorCode::PAYLOAD, "missing worker ID"},
      {"no configuration at all",
       ResponseBytes([](np::NegotiationResponse r) { r.clear_initial_configuration(); }),
       ErrorCode::PAYLOAD, "missing worker ID"},
      {"no settings",
       ResponseBytes([](np::NegotiationResponse r) { r.clear_determined_settings(); }),
       ErrorCode::PAYLOAD, "exactly one protocol should be set"},
      {"two protocols",
       ResponseBytes([](np::NegotiationResponse r) {
         // TCP is already set by the defaults, which makes two protocols. The level of 1 keeps the
         // KCP settings valid on their own, so the count is the only thing wrong.
         r.determined_settings()->add_kcp_settings().set_multiplex_level(1);
       }),
       ErrorCode::PAYLOAD, "exactly one protocol should be set"},
      // Settings the protocols could not run with are refused here rather
      // than dividing by zero later.
      {"tcp level 0",
       ResponseBytes([](np::NegotiationResponse r) {
         // Overwrites the default level of 1. There is still exactly one protocol, so decoding
         // gets as far as the usability check.
         r.determined_settings()->tcp_settings()->set_multiplex_level(0);
       }),
       ErrorCode::PAYLOAD, "unusable determined settings: TCP multiplex level must be at least 1"},
      {"kcp level 0",
       ResponseBytes([](np::NegotiationResponse r) {
         // The level is left unset and reads as 0. Clearing TCP matters: with both present, the
         // case would stop at the protocol count instead.
         r.determined_settings()->add_kcp_settings();
         r.determined_settings()->clear_tcp_settings();
       }),
       ErrorCode::PAYLOAD, "unusable determined settings: KCP multiplex level must be at least 1"},
      {"window 0",
       ResponseBytes([](np::NegotiationResponse r) {
         // The client window of 1024 lies within the range. The server window is left unset and
         // reads as 0, so it is the one that the error names.
         r.determined_settings()->add_flow_control().set_client_receive_window_size_bytes(1024);
       }),
       ErrorCode::PAYLOAD,
       "unusable determined settings: server receive window of 0 bytes is outside [16, 4294967280]"},
  };
  for (const Case& c : cases) {
    auto response = connection::DecodeNegotiationResponse(c.bytes);
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error().code, c.code) << c.name;
    if (c.error == nullptr) {
      // rfind with position 0 can only match at the start, so this asks whether the text begins
      // with the prefix.
      EXPECT_EQ(response.message().rfind("couldn't parse negotiation response: ", 0), 0u)
          << response.message();
      // The prefix is 37 characters long, so a longer text proves that the parser's own reason
      // follows it.
      EXPECT_GT(response.message().size(), 37u);
    } else {
      EXPECT_EQ(response.message(), c.error) << c.name;
    }
  }
}

// Nested messages are parsed when first read; a fault inside one must not
// pass as settings cut short at the fault.
TEST(NegotiationCodecs, FaultsInsideNestedMessagesAreParseFailures) {
  // determined_settings { tcp_settings { multiplex_level: 2 } } followed, inside
  // the settings, by a field whose length runs past the end.
  const Bytes response = {0x0a, 0x03, 0x0a, 0x01, 0x77,              // worker_id "w"
                          0x12, 0x07, 0x1a, 0x02, 0x08, 0x02, 0x0a, 0x05, 0x01};
  // What comes before the fault would pass on its own: a worker ID and TCP at level 2. Without the
  // fault checks between reads, this answer would be accepted.
  auto decoded = connection::DecodeNegotiationResponse(response);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(decoded.message().rfind("couldn't parse negotiation response: ", 0), 0u)
      << decoded.message();

  // session_token "t", requested_settings { shove_settings { bad } }.
  const Bytes request = {0x0a, 0x01, 0x74, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x80};
  // Here the fault lies two levels down, inside the one protocol's settings. The token is present,
  // so the failure cannot come from that check.
  auto received = connection::DecodeNegotiationRequest(request);
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(received.message().rfind("couldn't parse negotiation request: ", 0), 0u)
      << received.message();
}

TEST(NegotiationClient, DecodeReadsConfigurationAndCapabilities) {
  // Builds an answer with the less usual contents: layers out of alphabetical order, a repeated
  // flag, a flag without a key and a negative entity ID.
  Bytes bytes = ResponseBytes([](np::NegotiationResponse r) {
    auto configuration = *r.initial_configuration();
    configuration.add_worker_layer("b");
    configuration.add_worker_layer("a");
    // The same name twice: both entries go on the wire, and the later value, "2", must win.
    configuration.worker_flags_append("x", "1");
    configuration.worker_flags_append("x", "2");
    // Written through the lower-level calls in order to leave the key out. The size check of 1
    // below shows that the entry leaves no flag behind, not even one with an empty name.
    Pbio_AddBytes(Pbio_AddNewObject(configuration.GetPbioObject(), 3), 2,
                  reinterpret_cast<const std::uint8_t*>("v"), 1);  // no key: dropped
    configuration.set_worker_entity_id(-9);
    r.determined_settings()->add_supported_diff_format(
        ::pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format_BINARY_V1);
  });
  auto response = connection::DecodeNegotiationResponse(bytes);
  ASSERT_TRUE(response.ok()) << response.message();
  const shunt::WorkerConfiguration& configuration = response->initial_configuration;
  EXPECT_EQ(configuration.worker_id, "w");
  // The layers keep the order in which they were sent, "b" before "a"; they are not sorted.
  EXPECT_EQ(configuration.worker_layers, (quendalith::qsl::vector<quendalith::qsl::string>{"b", "a"}));
  ASSERT_EQ(configuration.worker_flags.size(), 1u);
  EXPECT_EQ(configuration.worker_flags.at("x"), "2");
  EXPECT_EQ(configuration.worker_entity_id, -9);
  // Absent capabilities: no size limit, KCP version 0.
  EXPECT_EQ(response->internal_settings.max_message_size_bytes, 4294967295u);
  EXPECT_EQ(response->internal_settings.kcp_version, shunt::ProtocolSettings_Kcp::Version::V0);
  EXPECT_EQ(response->internal_settings.supported_diff_formats,
            (quendalith::qsl::vector<shunt::ComponentDiffFormat>{shunt::ComponentDiffFormat::binary_v1}));
  ASSERT_TRUE(response->determined_settings.tcp_settings.has_value());
}

// The server's reading side gives the same texts as the client's encoder for a missing token or
// protocol, but with PAYLOAD, because here the fault lies in what was received.
TEST(NegotiationServer, DecodeRequestFailures) {
  // Exactly one protocol is set, so the missing token is the only thing wrong; `token_only` is the
  // reverse case.
  auto settings_only = [] {
    PbioRoot<np::NegotiationRequest> request;
    request->add_requested_settings().add_shove_settings();
    return Serialize(request);
  };
  auto token_only = [] {
    PbioRoot<np::NegotiationRequest> request;
    request->set_session_token("t");
    return Serialize(request);
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {"not protobuf", kTruncated, nullptr},
      {"no token", settings_only(), "missing session token"},
      {"no settings", token_only(), "exactly one protocol should be set"},
  };
  for (const Case& c : cases) {
    auto request = connection::DecodeNegotiationRequest(c.bytes);
    ASSERT_FALSE(request.ok()) << c.name;
    EXPECT_EQ(request.error().code, ErrorCode::PAYLOAD) << c.name;
    if (c.error == nullptr) {
      EXPECT_EQ(request.message().rfind("couldn't parse negotiation request: ", 0), 0u)
          << request.message();
    } else {
      EXPECT_EQ(request.message(), c.error) << c.name;
    }
  }
}

// One response is refused twice: first for its worker ID while its single protocol is fine, then
// for its protocols once the ID is filled in.
TEST(NegotiationServer, EncodeResponseRefusesWhatTheClientWouldRefuse) {
  connection::NegotiationResponse response;
  response.determined_settings.shove_settings.emplace();
  auto no_worker = connection::EncodeNegotiationResponse(response);
  ASSERT_FALSE(no_worker.ok());
  EXPECT_EQ(no_worker.error().code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(no_worker.message(), "missing worker ID");

  response.initial_configuration.worker_id = "w";
  // Shove settings are still set from above, so this makes two protocols.
  response.determined_settings.kcp_settings.emplace();
  auto two_protocols = connection::EncodeNegotiationResponse(response);
  ASSERT_FALSE(two_protocols.ok());
  EXPECT_EQ(two_protocols.message(), "exactly one protocol should be set");
  // A response that cannot be encoded is logged as code and text, not as a half-filled JSON
  // object.
  EXPECT_EQ(std::string(connection::NegotiationResponseToString(response)),
            "INVALID_ARGUMENT: exactly one protocol should be set");
}

TEST(NegotiationServer, RefusalTextIsCodeNameAndDetail) {
  struct Case {
    ErrorCode code;
    const char* detail;
    const char* client_sees;
  };
  // An empty detail drops the ": " as well, leaving the bare code name. A value outside the named
  // codes, such as 42, must still give a text, "UNKNOWN: odd".
  const Case cases[] = {
      {ErrorCode::TIMEOUT, "x", "TIMEOUT: x"},
      {ErrorCode::TIMEOUT, "", "TIMEOUT"},
      {ErrorCode::INVALID_ARGUMENT, "unknown session token", "INVALID_ARGUMENT: unknown session token"},
      {static_cast<ErrorCode>(42), "odd", "UNKNOWN: odd"},
  };
  for (const Case& c : cases) {
    quendalith::Result<connection::NegotiationResponse, ErrorCode> refusal =
        quendalith::MakeError(c.code, c.detail);
    // A refusal is itself a valid message to send, so encoding it succeeds even though the result
    // it is made from is an error.
    auto bytes = connection::EncodeNegotiationResponse(refusal);
    ASSERT_TRUE(bytes.ok());
    auto seen = connection::DecodeNegotiationResponse(*bytes);
    ASSERT_FALSE(seen.ok());
    // The client's code is the same whatever the server's was; the server's code survives only as
    // a name within the text.
    EXPECT_EQ(seen.error().code, ErrorCode::REMOTE_SHUTDOWN);
    EXPECT_EQ(seen.message(), c.client_sees);
  }
  quendalith::Result<connection::NegotiationResponse, ErrorCode> refusal =
      quendalith::MakeError(ErrorCode::TIMEOUT, "x");
  // On the server's side the error is rendered once, with its own code in front.
  EXPECT_EQ(std::string(connection::NegotiationResponseToString(refusal)),
            R"({"error":{"error_message":"TIMEOUT: x"}})");
  // After the trip through the client, the decoded error carries REMOTE_SHUTDOWN and the text
  // "TIMEOUT: x". Rendering puts the client's code before that text, so both codes appear, the
  // outer one first.
  auto bytes = connection::EncodeNegotiationResponse(refusal);
  EXPECT_EQ(std::string(connection::NegotiationResponseToString(
                connection::DecodeNegotiationResponse(*bytes))),
            R"({"error":{"error_message":"REMOTE_SHUTDOWN: TIMEOUT: x"}})");
}

}  // namespace
