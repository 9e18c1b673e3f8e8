/*
 * Wraps plain schema objects in typed handles through a C vtable and queues them on an op list
 * that is handed to C as a Worker_OpList. Each payload is created, given its value and
 * deserialised before it is added, and the order of the add calls fixes the op indices the C test
 * reads.
 */
#include "pipeline_c_fixture.h"

#include <utility>

#include "pipeline/op_list.h"

namespace {

using namespace worker::c;  // NOLINT: the C API

template <typename Handle, typename Schema>
Handle Make(const Worker_ComponentVtable& vtable, std::uint32_t index, Schema* schema) {
  // The pair holds the component id and the command index; component data and updates pass 0. A
  // failed deserialise aborts, so callers always get a usable handle.
  auto handle = Handle::Deserialize(vtable, {54, index}, schema);
  if (!handle.ok()) std::abort();
  return std::move(handle).value();
}

}  // namespace

extern "C" Worker_OpList* PipelineCTest_MakeOpList(const Worker_ComponentVtable* vtable,
                                                   int32_t value) {
  using namespace quendalith;
  auto list = message_pipeline::OpList::Create();
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_AddInt32(Schema_GetComponentDataFields(data), 1, value);
  list->AddComponent(1, Make<ComponentDataHandle>(*vtable, 0, data));
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_AddInt32(Schema_GetComponentUpdateFields(update), 1, value);
  list->ComponentUpdate(1, Make<ComponentUpdateHandle>(*vtable, 0, update));
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_AddInt32(Schema_GetCommandRequestObject(request), 1, value);
  list->CommandRequest(5, 1, 100, "caller", {}, Make<CommandRequestHandle>(*vtable, 2, request));
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Schema_AddInt32(Schema_GetCommandResponseObject(response), 1, value);
  list->CommandResponse(6, 1, 1, "", Make<CommandResponseHandle>(*vtable, 3, response));
  return message_pipeline::MakeWorkerOpList(std::move(list), nullptr);
}
