// Component updates from the wire through the delta-encoding caches: the
// receive cache parses the update, its entity state and every field diff
// against what it cached from the same bytes; the send cache diffs the
// same entity state against itself. Nothing may crash or read out of
// bounds, whatever the bytes. First byte: the diff format (2, 3 or 4).
#include <cstdint>
#include <cstdlib>

#include "foundations/internal_metrics.h"
#include "protocol/gen/component.pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/diff_cache.h"

using quendalith::shunt::ComponentDiffFormat;
using quendalith::shunt::ProtocolSettings_DeltaEncoding;
using quendalith::shunt::protocol::DeltaEncodingCaches;
using quendalith::shunt::protocol::FieldDiffBytes;
using Update = ::pbio_temporary::quendalith::protocol::OpaqueComponentUpdate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  static quendalith::InternalMetrics* metrics = new quendalith::InternalMetrics();
  DeltaEncodingCaches caches(*metrics);
  ProtocolSettings_DeltaEncoding settings;
  settings.default_setting = static_cast<ComponentDiffFormat>(2 + data[0] % 3);
  if (!caches.SetupAndEnable(settings).ok()) std::abort();

  quendalith::pbio::lib::PbioRoot<Update> update;
  const auto bytes = update->Copy(quendalith::pbio::lib::ByteSpan(data + 1, size - 1));
  if (!update->MergeFrom(bytes).ok()) return 0;
  const auto state = update->entity_component_update();
  const std::int64_t entity = update->entity_id();
  const std::uint32_t component = update->component_id();

  // Whole values first, so diffs have something to apply to.
  std::optional<quendalith::qsl::vector<std::uint8_t>> restored;
  (void)caches.receive.ProcessUpdate(state, {}, entity, component, restored);
  (void)caches.receive.ProcessUpdate(*update);

  // The second round diffs every field against its own cached bytes.
  for (int round = 0; round < 2; ++round) {
    std::optional<quendalith::qsl::vector<std::uint8_t>> rest;
    std::optional<FieldDiffBytes> diffs;
    if (!caches.send.ProcessUpdate(state, entity, component, rest, diffs).ok()) break;
  }
  caches.PurgeEntity(entity);
  return 0;
}
