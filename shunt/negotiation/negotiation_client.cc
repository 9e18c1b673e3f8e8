/*
 * Turns a negotiation request into wire bytes, a server's answer into owned values, and both into
 * text for logs. The byte encoder and the request's log rendering share one message-filling
 * function, so a request that it refuses gives the same error in both. Decoding merges the bytes,
 * looks for a refusal, then reads the worker configuration and last the settings. Nested messages
 * are parsed when first read, so the root is asked for a parse fault again between these steps.
 */
#include "shunt/negotiation/negotiation_client.h"

#include "foundations/peer_text.h"
#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/negotiation_codec_detail.h"
#include "shunt/negotiation/settings_codec.h"

namespace quendalith::shunt::connection {
namespace {

namespace np = negotiation_proto;
using pbio::lib::PbioRoot;

constexpr std::string_view kParseContext = "couldn't parse negotiation response";

qsl::string Owned(std::string_view text) { return qsl::string(text); }

// Reads the worker configuration; the response's text is copied out.
void DecodeWorkerConfiguration(np::NegotiationResponse_WorkerConfiguration in,
                               WorkerConfiguration& out) {
  out.worker_id = Owned(in.worker_id());
  for (std::string_view layer : in.worker_layer()) out.worker_layers.push_back(Owned(layer));
  for (const auto& [name, value] : in.worker_flags_as_map()) {
    // A repeated flag name overwrites the earlier value instead of failing, so the last one met
    // wins.
    out.worker_flags.insert_or_assign(Owned(name), Owned(value));
  }
  out.worker_entity_id = in.worker_entity_id();
}

}  // namespace

CodecResult EncodeNegotiationRequest(const NegotiationRequest& request,
                                     np::NegotiationRequest message) {
  if (request.session_token.empty()) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "missing session token");
  }
  message.set_session_token(request.session_token);
  // Both encoders below write into this one settings message. When the second refuses, the message
  // stays partly filled, so a caller must drop it on error.
  np::ProtocolSettings settings = message.add_requested_settings();
  EncodeInternalSettings(request.internal_settings, settings);
  return EncodeProtocolSettings(request.requested_settings, settings);
}

Result<qsl::vector<std::uint8_t>, ErrorCode> EncodeNegotiationRequest(
    const NegotiationRequest& request) {
  PbioRoot<np::NegotiationRequest> root;
  if (CodecResult filled = EncodeNegotiationRequest(request, *root); !filled.ok()) {
    return filled.error();
  }
  auto bytes = root->SerializeBuilt();
  if (!bytes.ok()) {
    return bytes.convert_error(ErrorCode::INVALID_ARGUMENT, "couldn't write negotiation request");
  }
  return std::move(bytes).value();
}

Result<NegotiationResponse, ErrorCode> DecodeNegotiationResponse(
    std::span<const std::uint8_t> bytes) {
  PbioRoot<np::NegotiationResponse> root;
  if (auto merged = root->MergeFrom(bytes); !merged.ok()) {
    return merged.convert_error(ErrorCode::PAYLOAD, kParseContext);
  }
  const auto fault = [&root] { return ParseFault(*root, kParseContext); };
  if (auto error = root->error()) {
    // Reading the error field can itself meet a fault. That is reported as PAYLOAD, since a
    // refusal cut short is not a refusal to pass on.
    if (auto parse = fault()) return *parse;
    // The peer chose this text (before any TLS on some transports): it is
    // bounded and cleaned before it reaches a status, an op or a log.
    return MakeError(ErrorCode::REMOTE_SHUTDOWN, CleanPeerText(error->error_message()));
  }
  NegotiationResponse response;
  // An absent configuration reads as an empty one and fails on the worker ID below. The fault
  // check comes before that, or damaged bytes would be reported as a missing ID.
  np::NegotiationResponse_WorkerConfiguration configuration = pbio_get(root->initial_configuration());
  if (auto parse = fault()) return *parse;
  if (configuration.worker_id().empty()) return MakeError(ErrorCode::PAYLOAD, "missing worker ID");
  DecodeWorkerConfiguration(configuration, response.initial_configuration);

  np::ProtocolSettings settings = pbio_get(root->determined_settings());
  // Also catches a fault met while the layers and flags were copied above.
  if (auto parse = fault()) return *parse;
  DecodeInternalSettings(settings, response.internal_settings);
  CodecResult decoded = DecodeProtocolSettings(settings, response.determined_settings);
  // Asked before `decoded` is looked at: a fault inside a protocol's settings may also make them
  // look incomplete, and the parse failure is the one to report.
  if (auto parse = fault()) return *parse;
  if (!decoded.ok()) return decoded.error();
  if (CodecResult usable = CheckUsableSettings(response.determined_settings); !usable.ok()) {
    return usable.forward_error("unusable determined settings");
  }
  return response;
}

qsl::string NegotiationRequestToString(const NegotiationRequest& request) {
  PbioRoot<np::NegotiationRequest> root;
  CodecResult filled = EncodeNegotiationRequest(request, *root);
  if (!filled.ok()) return ErrorToString(filled.error());
  // The session token is a credential: logs show that there is one, never
  // what it is, as the login logs do.
  root->set_session_token(kRedactedSessionToken);
  return root->DebugString();
}

qsl::string NegotiationResponseToString(const Result<NegotiationResponse, ErrorCode>& response) {
  PbioRoot<np::NegotiationResponse> root;
  CodecResult filled = EncodeNegotiationResponse(response, *root);
  if (!filled.ok()) return ErrorToString(filled.error());
  return root->DebugString();
}

}  // namespace quendalith::shunt::connection
