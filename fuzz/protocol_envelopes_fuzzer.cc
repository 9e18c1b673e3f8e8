// Hostile bytes parsed as either envelope: reading the members the op
// pipeline reads (batches included), rendering for logs and serialising again
// must cope with any input, and what the library writes back must parse and
// survive the same reads.
//
// Equal renderings or bytes after the round trip are not expected of hostile
// input: several values of one field come back packed, and a packed run under
// a message field's number then reads as a (malformed) message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/to_worker.pbio.h"

namespace {

namespace proto = ::pbio_temporary::quendalith::protocol;
using ::quendalith::pbio::lib::ByteSpan;
using ::quendalith::pbio::lib::PbioRoot;

// Reads the members the op pipeline reads, one batch level deep.
void ReadLikeThePipeline(const proto::ToWorker& message) {
  if (auto batch = message.op_codes()) {
    for (const auto& code : batch->code()) {
      if (auto update = code.component_update()) (void)update->field_diffs_as_map();
      if (auto begin = code.begin_command()) {
        if (auto request = begin->request()) (void)request->entity_command_request();
      }
    }
  }
  if (auto config = message.configuration_update()) {
    (void)config->worker_flag();
    (void)config->component_diff_settings_as_map();
  }
  if (auto end = message.end_command()) {
    if (auto response = end->response()) {
      if (auto system = response->system_command_response()) {
        if (auto query = system->entity_query_response()) {
          for (const auto& result : query->result()) (void)result.snapshot();
        }
      }
    }
  }
}

void ReadLikeThePipeline(const proto::FromWorker& message) {
  if (auto begin = message.begin_command()) (void)begin->request();
  if (auto end = message.end_command()) (void)end->response();
}

template <typename M>
void Exercise(const std::uint8_t* data, std::size_t size) {
  PbioRoot<M> root;
  M message = root.message();
  if (message.MergeFrom(ByteSpan(data, size)).has_error()) return;
  ReadLikeThePipeline(message);
  (void)message.DebugString();
  (void)message.UnknownFieldIds();
  auto bytes = message.Serialize();
  if (!bytes.ok()) return;

  PbioRoot<M> again;
  M reparsed = again.message();
  if (reparsed.MergeFrom(ByteSpan(bytes.value().data(), bytes.value().size())).has_error()) std::abort();
  ReadLikeThePipeline(reparsed);
  (void)reparsed.DebugString();
  (void)reparsed.Serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Exercise<proto::ToWorker>(data + 1, size - 1);
  } else {
    Exercise<proto::FromWorker>(data + 1, size - 1);
  }
  return 0;
}
