// The handles behind c_ngrpc.h and their operations. The exported functions
// (c_ngrpc_c_api.cc) forward to these inside the export guard; the
// OutOfMemory ones are the guard's failures and allocate nothing.
#ifndef QUENDALITH_NGRPC_NGRPC_HANDLES_H_
#define QUENDALITH_NGRPC_NGRPC_HANDLES_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "ngrpc/protocol_channel.h"
#include "quendalith/c_ngrpc.h"

namespace worker::c {

struct Ngrpc_Call {
  Ngrpc_Channel* owner = nullptr;
  // Empty when the channel failed to connect or the call was refused: the
  // call then fails with `refusal`, else with the channel's status.
  std::optional<quendalith::ngrpc::ProtocolChannel::Call> call;
  // Set when the call was refused before anything was sent (bad argument)
  // or memory ran out under it; wins over everything else.
  std::optional<quendalith::ngrpc::Status> refusal;
  quendalith::qsl::vector<std::uint8_t> response;
  quendalith::ngrpc::Status status;
};

struct Ngrpc_Channel {
  std::shared_ptr<quendalith::ngrpc::ProtocolChannel> channel;
  quendalith::ngrpc::Status status;
  quendalith::qsl::vector<quendalith::qsl::unique_ptr<Ngrpc_Call>> calls;
};

}  // namespace worker::c

namespace quendalith::ngrpc_api {

using worker::c::Ngrpc_Buffer;
using worker::c::Ngrpc_Call;
using worker::c::Ngrpc_CallParameters;
using worker::c::Ngrpc_Channel;
using worker::c::Ngrpc_ChannelParameters;
using worker::c::Ngrpc_Status;

Ngrpc_Channel* CreateChannel(const char* host, std::uint32_t port,
                             const Ngrpc_ChannelParameters* parameters);
Ngrpc_Status ChannelStatus(const Ngrpc_Channel* channel);
Ngrpc_Call* MakeCall(Ngrpc_Channel* channel, const char* method,
                     const Ngrpc_CallParameters* parameters);
std::uint8_t Send(Ngrpc_Call* call, const std::uint8_t* bytes, std::uint32_t length);
Ngrpc_Buffer Receive(Ngrpc_Call* call);
Ngrpc_Status FinishCall(Ngrpc_Call* call);
void DestroyCall(Ngrpc_Call* call);
void DestroyChannel(Ngrpc_Channel* channel);

// The shared failed handles (never freed) and the out-of-memory status.
Ngrpc_Channel* OutOfMemoryChannelHandle() noexcept;
Ngrpc_Call* OutOfMemoryCallHandle() noexcept;
Ngrpc_Status OutOfMemoryStatusC() noexcept;
// Fails a live call with the out-of-memory status; leaves the shared one.
void FailCallOutOfMemory(Ngrpc_Call* call) noexcept;

}  // namespace quendalith::ngrpc_api

#endif  // QUENDALITH_NGRPC_NGRPC_HANDLES_H_
