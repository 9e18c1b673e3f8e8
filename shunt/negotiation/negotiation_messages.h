// The negotiation request and response in memory. The client sends one
// request when its transport is up (and may repeat it while it waits); the
// server answers with one response, or with an error that the client reads
// as REMOTE_SHUTDOWN. Both own all their members.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_MESSAGES_H_
#define QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_MESSAGES_H_

#include "foundations/qsl_containers.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/negotiation/worker_configuration.h"

namespace quendalith::shunt::connection {

struct NegotiationRequest {
  // Identifies the worker's session to the server; must not be empty.
  qsl::string session_token;
  ProtocolSettings requested_settings;
  // The client's capabilities (InternalSettings::ShuntBinaryInternalSettings()).
  InternalSettings internal_settings;
  bool operator==(const NegotiationRequest&) const = default;
};

struct NegotiationResponse {
  WorkerConfiguration initial_configuration;
  // The settings both ends use from now on.
  ProtocolSettings determined_settings;
  // The server's capabilities, as it sent them.
  InternalSettings internal_settings;
  bool operator==(const NegotiationResponse&) const = default;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_MESSAGES_H_
