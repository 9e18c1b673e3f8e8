// The exported gRPC client: thin handles over ProtocolChannel and its
// calls.
#include "quendalith/c_ngrpc.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "foundations/isprintf.h"
#include "foundations/qsl_memory.h"
#include "ngrpc/protocol_channel.h"
#include "ngrpc/root_certs.h"
#include "ngrpc/tcp.h"
#include "ngrpc/tls.h"

namespace ng = quendalith::ngrpc;
namespace qsl = quendalith::qsl;

namespace worker::c {

struct Ngrpc_Call {
  Ngrpc_Channel* owner = nullptr;
  // Empty when the channel failed to connect: the call then fails with the
  // channel's status.
  std::optional<ng::ProtocolChannel::Call> call;
  qsl::vector<std::uint8_t> response;
  ng::Status status;
};

struct Ngrpc_Channel {
  std::shared_ptr<ng::ProtocolChannel> channel;
  ng::Status status;
  qsl::vector<qsl::unique_ptr<Ngrpc_Call>> calls;
};

}  // namespace worker::c

namespace {

using worker::c::Ngrpc_Call;
using worker::c::Ngrpc_Channel;

ng::Status Connect(const char* host, std::uint32_t port,
                   const worker::c::Ngrpc_ChannelParameters* parameters,
                   std::shared_ptr<ng::ProtocolChannel>& channel) {
  if (host == nullptr) return {ng::StatusCode::NGRPC_CLIENT_ERROR, "host is null"};
  if (port > std::numeric_limits<std::uint16_t>::max()) {
    return {ng::StatusCode::NGRPC_CLIENT_ERROR,
            qsl::isprintf("port %u is out of range (0 to 65535)", port)};
  }
  const worker::c::Ngrpc_ChannelParameters defaults{};
  if (parameters == nullptr) parameters = &defaults;
  const std::uint64_t budget = parameters->timeout_millis != 0
                                   ? parameters->timeout_millis
                                   : std::numeric_limits<std::uint64_t>::max();
  ng::TransportCallbacks transport;
  if (parameters->use_tls != 0) {
    ng::TlsOptions options;
    if (const auto* tls = parameters->tls_parameters) {
      for (std::uint32_t i = 0; i < tls->root_certificate_count; ++i) {
        options.trusted_roots.emplace_back(tls->root_certificates[i]);
      }
    }
    transport = ng::CreateTlsTransport(options, budget);
  } else {
    transport = ng::CreateTcpTransport(budget);
  }
  auto created = ng::ProtocolChannel::Create(host, static_cast<std::uint16_t>(port),
                                             std::move(transport));
  if (!created) return {created.error().code, created.message()};
  channel = std::move(*created);
  return {};
}

worker::c::Ngrpc_Status ToC(const ng::Status& status) {
  return {static_cast<std::int32_t>(status.code), status.message.c_str()};
}

}  // namespace

QUENDALITH_BEGIN_C_API

QUENDALITH_API Ngrpc_Channel* Ngrpc_Create(const char* host, uint32_t port,
                            const Ngrpc_ChannelParameters* parameters) {
  auto handle = qsl::make_unique<Ngrpc_Channel>();
  if (!handle) throw std::bad_alloc();
  handle->status = Connect(host, port, parameters, handle->channel);
  return handle.release();
}

QUENDALITH_API Ngrpc_Status Ngrpc_GetStatus(const Ngrpc_Channel* channel) { return ToC(channel->status); }

QUENDALITH_API Ngrpc_Call* Ngrpc_MakeCall(Ngrpc_Channel* channel, const char* method,
                           const Ngrpc_CallParameters* parameters) {
  auto handle = qsl::make_unique<Ngrpc_Call>();
  if (!handle) throw std::bad_alloc();
  handle->owner = channel;
  if (channel->channel) {
    ng::ClientContext context;
    if (parameters != nullptr) {
      context.timeout = parameters->timeout_millis;
      for (std::uint32_t i = 0; i < parameters->metadata_count; ++i) {
        context.metadata.emplace(parameters->metadata[i].key, parameters->metadata[i].value);
      }
    }
    handle->call.emplace(channel->channel->MakeCall(method, context));
  }
  Ngrpc_Call* call = handle.get();
  channel->calls.push_back(std::move(handle));
  return call;
}

QUENDALITH_API uint8_t Ngrpc_Send(Ngrpc_Call* call, const uint8_t* bytes, uint32_t length) {
  if (!call->call) return 0;
  return call->call->Send(bytes, length) ? 1 : 0;
}

QUENDALITH_API Ngrpc_Buffer Ngrpc_Receive(Ngrpc_Call* call) {
  call->response = qsl::vector<std::uint8_t>();
  if (!call->call || !call->call->Receive(call->response)) return {nullptr, 0};
  const std::uint8_t* data = call->response.empty()
                                 ? reinterpret_cast<const std::uint8_t*>(call)
                                 : call->response.data();
  return {data, static_cast<std::uint32_t>(call->response.size())};
}

QUENDALITH_API Ngrpc_Status Ngrpc_FinishCall(Ngrpc_Call* call) {
  call->response = qsl::vector<std::uint8_t>();
  call->status = call->call ? call->call->Finish() : call->owner->status;
  return ToC(call->status);
}

QUENDALITH_API void Ngrpc_DestroyCall(Ngrpc_Call* call) {
  auto& calls = call->owner->calls;
  auto it = std::find_if(calls.begin(), calls.end(),
                         [call](const qsl::unique_ptr<Ngrpc_Call>& c) { return c.get() == call; });
  if (it != calls.end()) calls.erase(it);
}

QUENDALITH_API void Ngrpc_Destroy(Ngrpc_Channel* channel) {
  if (channel == nullptr) return;
  // Calls first, in creation order: each deregisters from the channel.
  for (auto& call : channel->calls) call.reset();
  channel->calls.clear();
  channel->channel.reset();
  qsl::unique_ptr<Ngrpc_Channel>{channel};
}

QUENDALITH_API const char* Ngrpc_StatusCodeToString(int32_t code) { return ng::StatusCodeToString(code); }

QUENDALITH_API const char* Ngrpc_GetQuendalithRootCertificate(void) {
  return quendalith::kAddTrustExternalSslRootCert;
}

QUENDALITH_END_C_API
