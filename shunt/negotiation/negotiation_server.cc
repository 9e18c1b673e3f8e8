/*
 * Turns request bytes into a NegotiationRequest, and a response or an error into answer bytes.
 * Decoding merges the bytes into a local schema root, checks the token, then copies the settings
 * out, asking the root for parse faults along the way. Encoding fills a message first and
 * serializes it afterwards, so a response that cannot be encoded yields an error and no bytes.
 */
#include "shunt/negotiation/negotiation_server.h"

#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/negotiation_codec_detail.h"
#include "shunt/negotiation/settings_codec.h"

namespace quendalith::shunt::connection {
namespace {

namespace np = negotiation_proto;
using pbio::lib::PbioRoot;

// Shared by the merge and the later fault checks, so that a parse failure reads the same wherever
// it is noticed.
constexpr std::string_view kParseContext = "couldn't parse negotiation request";

qsl::string RefusalText(const CodecError& error) {
  if (error.message.empty()) return qsl::string(ErrorCodeToString(error.code));
  return ErrorToString(error);
}

void EncodeWorkerConfiguration(const WorkerConfiguration& in,
                               np::NegotiationResponse_WorkerConfiguration out) {
  out.set_worker_id(in.worker_id);
  for (const qsl::string& layer : in.worker_layers) out.add_worker_layer(layer);
  for (const auto& [name, value] : in.worker_flags) out.worker_flags_append(name, value);
  out.set_worker_entity_id(in.worker_entity_id);
}

}  // namespace

Result<NegotiationRequest, ErrorCode> DecodeNegotiationRequest(std::span<const std::uint8_t> bytes) {
  PbioRoot<np::NegotiationRequest> root;
  if (auto merged = root->MergeFrom(bytes); !merged.ok()) {
    return merged.convert_error(ErrorCode::PAYLOAD, kParseContext);
  }
  if (root->session_token().empty()) return MakeError(ErrorCode::PAYLOAD, "missing session token");
  NegotiationRequest request;
  request.session_token = qsl::string(root->session_token());
  // The settings message carries two things: the client's capabilities and the requested protocol
  // settings. Both decoders below read from it.
  np::ProtocolSettings settings = pbio_get(root->requested_settings());
  if (auto parse = ParseFault(*root, kParseContext)) return *parse;
  DecodeInternalSettings(settings, request.internal_settings);
  CodecResult decoded = DecodeProtocolSettings(settings, request.requested_settings);
  // Checked before the codec's own result, so that a parse fault takes precedence over a complaint
  // about the decoded settings.
  if (auto parse = ParseFault(*root, kParseContext)) return *parse;
  if (!decoded.ok()) return decoded.error();
  return request;
}

// Fills the caller's message. On failure the message may be partly filled, as the configuration is
// added before the worker ID is checked, so the caller must discard it. A refusal counts as a
// successful encoding.
CodecResult EncodeNegotiationResponse(const Result<NegotiationResponse, ErrorCode>& response,
                                      np::NegotiationResponse message) {
  if (!response.ok()) {
    // The refusal text is a temporary that is gone after this statement; the view used on the next
    // line is the one that Copy returns.
    std::string_view text = message.Copy(std::string_view(RefusalText(response.error())));
    message.add_error().set_error_message(text);
    return {};
  }
  np::NegotiationResponse_WorkerConfiguration configuration = message.add_initial_configuration();
  if (response->initial_configuration.worker_id.empty()) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "missing worker ID");
  }
  EncodeWorkerConfiguration(response->initial_configuration, configuration);
  np::ProtocolSettings settings = message.add_determined_settings();
  EncodeInternalSettings(response->internal_settings, settings);
  return EncodeProtocolSettings(response->determined_settings, settings);
}

Result<qsl::vector<std::uint8_t>, ErrorCode> EncodeNegotiationResponse(
    const Result<NegotiationResponse, ErrorCode>& response) {
  PbioRoot<np::NegotiationResponse> root;
  if (CodecResult filled = EncodeNegotiationResponse(response, *root); !filled.ok()) {
    return filled.error();
  }
  auto bytes = root->SerializeBuilt();
  if (!bytes.ok()) {
    return bytes.convert_error(ErrorCode::INVALID_ARGUMENT, "couldn't write negotiation response");
  }
  return std::move(bytes).value();
}

}  // namespace quendalith::shunt::connection
