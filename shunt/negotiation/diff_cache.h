// The delta-encoding caches of a bridge session: one per direction.
//
// DiffedUpdateSendCache rewrites an outgoing OpaqueComponentUpdate so that
// fields which changed little travel as diffs (field_diffs, keyed by field
// id) against the bytes of the same field last sent; DiffedUpdateReceiveCache
// restores an incoming one to full field values from the bytes last
// received. Both keep, per entity, component and field, the protocol-buffers
// encoding of that field alone (every record of the field, in order), so
// that both ends hold equal old bytes when a diff is made and applied.
//
// What the caches touch: the entity_component_update bytes hold a
// schema.quendalith.EntityComponentUpdate; inside its entity_state (field 2)
// the object under the component id holds the changed fields. Only those are
// diffed; fields_to_clear and events travel unchanged.
//
// Errors: code-less Result errors with a message; the connection passes them
// on as its own payload error. Bytes that do not parse (the update, the
// entity state, the component object, or a field restored from a diff) are
// refused, and a refused update leaves the cache exactly as it was: nothing
// of a partial update is ever cached.
//
// Purging: the receive cache must forget an entity when the runtime removes
// it, and so must the send cache, for the same entity at the same point
// (DeltaEncodingCaches::PurgeEntity does both). A send cache that forgot more
// than its peer is harmless (the next value travels whole and refreshes the
// peer); one that forgot less would send diffs against bytes the peer no
// longer has.
//
// Memory: the send cache keeps its diffs' working arrays (diff_scratch.h)
// for its next diff, within the holder's bound, until it is destroyed.
//
// Threads: no locks. Each cache is used by one thread at a time (the sending
// path, the receiving path); only the metric increments are atomic.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_DIFF_CACHE_H_
#define QUENDALITH_SHUNT_NEGOTIATION_DIFF_CACHE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "foundations/internal_metrics.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "protocol/gen/component.pbio.h"
#include "protocol/component_diff_format.h"
#include "shunt/negotiation/diff_scratch.h"
#include "shunt/negotiation/protocol_settings.h"

namespace quendalith::shunt::protocol {
namespace detail {

// (component id, field id).
using InnerCacheMapKey = std::pair<std::uint32_t, std::uint32_t>;

struct InnerCacheMapKeyHasher {
  std::size_t operator()(const InnerCacheMapKey& key) const {
    const std::uint64_t h0 = std::uint64_t{key.first} + 0x9e3779b9u;
    return static_cast<std::size_t>(
        h0 ^ (std::uint64_t{key.second} + 0x9e3779b9u + (h0 << 6) + (h0 >> 2)));
  }
};

using InnerCacheMap =
    qsl::unordered_map<InnerCacheMapKey, qsl::vector<std::uint8_t>, InnerCacheMapKeyHasher>;
using FieldCache = qsl::unordered_map<std::int64_t, InnerCacheMap>;

// Formats and cached bytes, shared by both directions.
class DiffCacheBase {
 public:
  // Replaces the formats; refuses (changing nothing) when any is 0, with
  // one newline-terminated line per unknown format.
  [[nodiscard]] Result<> SetupAndEnable(const ProtocolSettings_DeltaEncoding& settings);
  // True when the component's format is not none.
  bool RequiresProcessing(std::uint32_t component_id) const {
    return FormatOf(component_id) != ComponentDiffFormat::none;
  }
  // Forgets every cached field of the entity; an unknown entity is ignored.
  void PurgeEntity(std::int64_t entity_id) { field_cache_.erase(entity_id); }

  // Tests and metrics: number of entities with cached fields.
  std::size_t cached_entity_count() const { return field_cache_.size(); }

 protected:
  explicit DiffCacheBase(InternalMetrics& metrics) : metrics_(metrics) {}

  ComponentDiffFormat FormatOf(std::uint32_t component_id) const;
  // The cached bytes, or null when nothing is cached (reads as empty).
  const qsl::vector<std::uint8_t>* Find(std::int64_t entity_id, std::uint32_t component_id,
                                        std::uint32_t field_id) const;
  void Store(std::int64_t entity_id, std::uint32_t component_id, std::uint32_t field_id,
             qsl::vector<std::uint8_t> bytes);

  FieldCache field_cache_;
  ComponentDiffFormat default_format_ = ComponentDiffFormat::none;
  qsl::unordered_map<std::uint32_t, ComponentDiffFormat> component_formats_;
  InternalMetrics& metrics_;
};

}  // namespace detail

using FieldDiffBytes = qsl::unordered_map<std::uint32_t, qsl::vector<std::uint8_t>>;
using FieldDiffSpans = qsl::unordered_map<std::uint32_t, std::span<const std::uint8_t>>;

class DiffedUpdateSendCache : public detail::DiffCacheBase {
 public:
  // Enables this class's metrics in `metrics`, which must outlive the cache.
  explicit DiffedUpdateSendCache(InternalMetrics& metrics);

  // Rewrites the update in place (through the non-owning view) when some
  // field travels as a diff; leaves it untouched otherwise or on error.
  [[nodiscard]] Result<> ProcessUpdate(
      const ::pbio_temporary::quendalith::protocol::OpaqueComponentUpdate& update);

  // The same on bytes. On success with diffs, `field_diffs` is set and
  // `new_update` holds the remaining entity_component_update unless nothing
  // remains; without diffs neither is set.
  [[nodiscard]] Result<> ProcessUpdate(std::span<const std::uint8_t> entity_component_update,
                                       std::int64_t entity_id, std::uint32_t component_id,
                                       std::optional<qsl::vector<std::uint8_t>>& new_update,
                                       std::optional<FieldDiffBytes>& field_diffs);

  // Tests: the diff arrays kept for the next diff.
  const diff::DiffScratch& scratch() const { return scratch_; }

 private:
  // The diffs' arrays, kept from one field's diff to the next within the
  // holder's bound; released with the cache.
  diff::DiffScratch scratch_;
};

class DiffedUpdateReceiveCache : public detail::DiffCacheBase {
 public:
  explicit DiffedUpdateReceiveCache(InternalMetrics& metrics);

  // Restores the update in place: entity_component_update with every field
  // whole, field_diffs cleared. Untouched when there are no diffs or on error.
  [[nodiscard]] Result<> ProcessUpdate(
      const ::pbio_temporary::quendalith::protocol::OpaqueComponentUpdate& update);

  // The same on bytes; `new_update` is set only when diffs were applied.
  [[nodiscard]] Result<> ProcessUpdate(std::span<const std::uint8_t> entity_component_update,
                                       const FieldDiffSpans& field_diffs, std::int64_t entity_id,
                                       std::uint32_t component_id,
                                       std::optional<qsl::vector<std::uint8_t>>& new_update);
};

// One bridge instance's pair, purged together.
struct DeltaEncodingCaches {
  explicit DeltaEncodingCaches(InternalMetrics& metrics) : send(metrics), receive(metrics) {}

  // Both directions use the same settings.
  [[nodiscard]] Result<> SetupAndEnable(const ProtocolSettings_DeltaEncoding& settings);
  // Call when the runtime removes the entity: the peer purges then too.
  void PurgeEntity(std::int64_t entity_id) {
    send.PurgeEntity(entity_id);
    receive.PurgeEntity(entity_id);
  }

  DiffedUpdateSendCache send;
  DiffedUpdateReceiveCache receive;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_NEGOTIATION_DIFF_CACHE_H_
