// The handles of the C gRPC client: thin handles over ProtocolChannel and
// its calls. The exported functions (c_ngrpc_c_api.cc) forward to these.
#include "ngrpc/ngrpc_handles.h"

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

namespace {

using worker::c::Ngrpc_Call;
using worker::c::Ngrpc_Channel;

// What a caller sees when memory ran out. The texts fit the strings' own
// storage, so making them allocates nothing.
constexpr ng::StatusCode kOutOfMemoryCode = ng::StatusCode::RESOURCE_EXHAUSTED;
constexpr const char* kOutOfMemory = "out of memory";

// Handed out when not even a handle could be allocated: a channel whose
// creation failed and a call that fails, both never freed. Nothing writes
// to them after their construction, so every thread may share them.
Ngrpc_Channel& OutOfMemoryChannel() {
  static Ngrpc_Channel channel{nullptr, ng::Status{kOutOfMemoryCode, kOutOfMemory}, {}};
  return channel;
}
Ngrpc_Call& OutOfMemoryCall() {
  static Ngrpc_Call call{&OutOfMemoryChannel(), std::nullopt,
                         ng::Status{kOutOfMemoryCode, kOutOfMemory}, {}, {}};
  return call;
}

ng::Status OutOfMemoryStatus() { return ng::Status{kOutOfMemoryCode, kOutOfMemory}; }

ng::Status Refused(std::string_view text) {
  return ng::Status{ng::StatusCode::NGRPC_CLIENT_ERROR, qsl::string(text)};
}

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
      if (tls->root_certificate_count != 0 && tls->root_certificates == nullptr) {
        return Refused("root_certificates is null but root_certificate_count is not 0");
      }
      for (std::uint32_t i = 0; i < tls->root_certificate_count; ++i) {
        if (tls->root_certificates[i] == nullptr) {
          return Refused(qsl::isprintf("root certificate %u is null", i));
        }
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

// Fills the call's context from the caller's parameters; a status when an
// argument is unusable.
std::optional<ng::Status> FillContext(const worker::c::Ngrpc_CallParameters* parameters,
                                      ng::ClientContext& context) {
  if (parameters == nullptr) return std::nullopt;
  context.timeout = parameters->timeout_millis;
  if (parameters->metadata_count != 0 && parameters->metadata == nullptr) {
    return Refused("metadata is null but metadata_count is not 0");
  }
  for (std::uint32_t i = 0; i < parameters->metadata_count; ++i) {
    const worker::c::Ngrpc_Metadata& entry = parameters->metadata[i];
    if (entry.key == nullptr || entry.value == nullptr) {
      return Refused(qsl::isprintf("metadata entry %u has a null %s", i,
                                   entry.key == nullptr ? "key" : "value"));
    }
    context.metadata.emplace(entry.key, entry.value);
  }
  return std::nullopt;
}

worker::c::Ngrpc_Status ToC(const ng::Status& status) {
  return {static_cast<std::int32_t>(status.code), status.message.c_str()};
}

bool IsOutOfMemoryCall(const Ngrpc_Call* call) { return call == &OutOfMemoryCall(); }

}  // namespace

namespace quendalith::ngrpc_api {

// Each operation catches what the C++ below may throw (running out of
// memory) where it can still give the documented failure; the export guard
// catches the rest.

Ngrpc_Channel* CreateChannel(const char* host, uint32_t port,
                             const Ngrpc_ChannelParameters* parameters) {
  try {
    auto handle = qsl::make_unique<Ngrpc_Channel>();
    if (!handle) return &OutOfMemoryChannel();
    try {
      handle->status = Connect(host, port, parameters, handle->channel);
    } catch (const std::bad_alloc&) {
      handle->channel.reset();
      handle->status = OutOfMemoryStatus();
    }
    return handle.release();
  } catch (...) {
    return &OutOfMemoryChannel();
  }
}

Ngrpc_Status ChannelStatus(const Ngrpc_Channel* channel) {
  return ToC(channel->status);
}

Ngrpc_Call* MakeCall(Ngrpc_Channel* channel, const char* method,
                     const Ngrpc_CallParameters* parameters) {
  if (channel == &OutOfMemoryChannel()) return &OutOfMemoryCall();
  qsl::unique_ptr<Ngrpc_Call> handle;
  try {
    handle = qsl::make_unique<Ngrpc_Call>();
    if (!handle) return &OutOfMemoryCall();
    // Room for the handle first: registering it below then cannot fail.
    channel->calls.reserve(channel->calls.size() + 1);
  } catch (...) {
    return &OutOfMemoryCall();
  }
  handle->owner = channel;
  try {
    ng::ClientContext context;
    if (method == nullptr) {
      handle->refusal = Refused("method is null");
    } else if (auto refused = FillContext(parameters, context)) {
      handle->refusal = std::move(*refused);
    } else if (channel->channel) {
      handle->call.emplace(channel->channel->MakeCall(method, context));
    }
  } catch (...) {
    handle->call.reset();
    handle->refusal = OutOfMemoryStatus();
  }
  Ngrpc_Call* call = handle.get();
  channel->calls.push_back(std::move(handle));
  return call;
}

std::uint8_t Send(Ngrpc_Call* call, const uint8_t* bytes, uint32_t length) {
  if (call->refusal || !call->call) return 0;
  if (bytes == nullptr && length != 0) {
    call->refusal = Refused("request bytes are null but the length is not 0");
    return 0;
  }
  try {
    return call->call->Send(bytes, length) ? 1 : 0;
  } catch (...) {
    call->refusal = OutOfMemoryStatus();
    return 0;
  }
}

Ngrpc_Buffer Receive(Ngrpc_Call* call) {
  if (call->refusal || !call->call) return {nullptr, 0};
  call->response = qsl::vector<std::uint8_t>();
  try {
    if (!call->call->Receive(call->response)) return {nullptr, 0};
  } catch (...) {
    call->response = qsl::vector<std::uint8_t>();
    call->refusal = OutOfMemoryStatus();
    return {nullptr, 0};
  }
  const std::uint8_t* data = call->response.empty()
                                 ? reinterpret_cast<const std::uint8_t*>(call)
                                 : call->response.data();
  return {data, static_cast<std::uint32_t>(call->response.size())};
}

Ngrpc_Status FinishCall(Ngrpc_Call* call) {
  // Shared by every thread: its status is read, never written.
  if (IsOutOfMemoryCall(call)) return ToC(*call->refusal);
  call->response = qsl::vector<std::uint8_t>();
  try {
    if (call->refusal) {
      // Ends the stream (if any) so that the peer is not left waiting.
      if (call->call) (void)call->call->Finish();
      call->status = *call->refusal;
    } else {
      call->status = call->call ? call->call->Finish() : call->owner->status;
    }
  } catch (...) {
    call->refusal = OutOfMemoryStatus();
    call->status = OutOfMemoryStatus();
  }
  return ToC(call->status);
}

void DestroyCall(Ngrpc_Call* call) {
  if (call == nullptr || IsOutOfMemoryCall(call)) return;
  auto& calls = call->owner->calls;
  auto it = std::find_if(calls.begin(), calls.end(),
                         [call](const qsl::unique_ptr<Ngrpc_Call>& c) { return c.get() == call; });
  if (it != calls.end()) calls.erase(it);
}

void DestroyChannel(Ngrpc_Channel* channel) {
  if (channel == nullptr || channel == &OutOfMemoryChannel()) return;
  // Calls first, in creation order: each deregisters from the channel.
  for (auto& call : channel->calls) call.reset();
  channel->calls.clear();
  channel->channel.reset();
  qsl::unique_ptr<Ngrpc_Channel>{channel};
}

Ngrpc_Channel* OutOfMemoryChannelHandle() noexcept { return &OutOfMemoryChannel(); }

Ngrpc_Call* OutOfMemoryCallHandle() noexcept { return &OutOfMemoryCall(); }

Ngrpc_Status OutOfMemoryStatusC() noexcept {
  return {static_cast<std::int32_t>(kOutOfMemoryCode), kOutOfMemory};
}

void FailCallOutOfMemory(Ngrpc_Call* call) noexcept {
  if (call == nullptr || IsOutOfMemoryCall(call)) return;
  try {
    call->response = qsl::vector<std::uint8_t>();
    call->refusal = OutOfMemoryStatus();  // fits the string's own storage
  } catch (...) {
  }
}

}  // namespace quendalith::ngrpc_api
