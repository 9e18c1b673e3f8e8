// The handlers of the pipeline thread: one received envelope (without
// batch) to ops and state changes, appended to the pipeline thread's own
// list (no pipeline mutex held).
#ifndef QUENDALITH_PIPELINE_MESSAGE_HANDLERS_H_
#define QUENDALITH_PIPELINE_MESSAGE_HANDLERS_H_

#include <cstdint>
#include <optional>

#include "pipeline/message_pipeline.h"
#include "pipeline/payload_codecs.h"
#include "protocol/gen/to_worker.pbio.h"

namespace quendalith::message_pipeline {

void HandleSingleMessage(const pbio_temporary::quendalith::protocol::ToWorker& envelope,
                         InternalData& context);
// The same for a component update (or added component or entity) decoded
// on the receiving thread.
void HandleDecodedUpdate(DecodedUpdate& decoded, InternalData& context);

// Component data of a payload as a handle; empty (after logging, and for a
// malformed payload after failing the connection) when it cannot be had.
std::optional<ComponentDataHandle> DeserializeComponentSnapshot(InternalData& context,
                                                                std::uint32_t component_id,
                                                                PayloadSpan payload,
                                                                bool wrapped);

// Commands (entity commands and system command results).
void HandleBeginCommand(const pbio_temporary::quendalith::protocol::BeginCommandToCallee& message,
                        InternalData& context);
void HandleEndCommand(const pbio_temporary::quendalith::protocol::EndCommandToCaller& message,
                      InternalData& context);
void HandleSystemCommandResponse(
    std::int64_t id, const RequestData& record,
    const pbio_temporary::quendalith::protocol::CommandStatus& status,
    const std::optional<pbio_temporary::quendalith::protocol::SystemCommandResponse>& response,
    InternalData& context);

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_MESSAGE_HANDLERS_H_
