/*
 * Replaces fields of a component update with diffs against the last value handled for that entity,
 * component and field, and on the other end turns them back into whole fields. Both sides encode
 * each field alone and keep that encoding as the old value for the next diff, so sender and
 * receiver must process the same updates in the same order under the same format settings. The
 * span overloads of ProcessUpdate gather new cache entries aside and store them after their last
 * step that can fail; the message overloads then write the result back into the update.
 */
#include "shunt/negotiation/diff_cache.h"

#include <cstdio>
#include <memory>

#include "foundations/metric_declaration.h"
#include "schema_object/pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/component_diff.h"

namespace quendalith::shunt::protocol {
namespace {

using pbio::lib::ByteSpan;
using pbio::lib::PbioProtoBase;
using Bytes = qsl::vector<std::uint8_t>;

const RateAndGaugeMetric<DiffedUpdateReceiveCache> kIngressSavedBytes{
    "connection_delta_compression_ingress_bandwidth_saved_bytes"};
const RateAndGaugeMetric<DiffedUpdateSendCache> kEgressSavedBytes{
    "connection_delta_compression_egress_bandwidth_saved_bytes"};
const RateAndGaugeMetric<DiffedUpdateSendCache> kEgressDiffsSent{
    "connection_delta_compression_egress_total_diffs_sent"};
// Counts fields, not updates: those for which no diff was produced and which stayed whole.
const RateAndGaugeMetric<DiffedUpdateSendCache> kEgressDiffsAbandoned{
    "connection_delta_compression_egress_diffs_abandoned"};

// The effort bound binary_v1 reads; the other formats ignore it.
constexpr double kDiffEffort = 5.0;
// Number of the field in an update that holds the entity state, where the component object is
// filed under its component id.
constexpr std::uint32_t kEntityStateField = 2;

qsl::string Decimal(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with the terminator.
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return qsl::string(text, static_cast<std::size_t>(n));
}

// The object of field `id` (occurrences merged), added empty when absent.
Pbio_Object* GetOrCreateObject(Pbio_Object* parent, std::uint32_t id) {
  return Pbio_GetObjectCount(parent, id) == 0 ? Pbio_AddNewObject(parent, id)
                                              : Pbio_GetObject(parent, id);
}

// The component's changed fields inside an EntityComponentUpdate.
Pbio_Object* GetOrCreateDataObject(Pbio_Object* root, std::uint32_t component_id) {
  // Both levels are created when absent, so even an empty update yields a component object to read
  // from or merge into.
  return GetOrCreateObject(GetOrCreateObject(root, kEntityStateField), component_id);
}

// One entity_component_update parsed into a private root.
struct ParsedUpdate {
  // The raw pointers below were obtained through this root and are usable only while it lives.
  // Moving the struct moves the owner, not the objects.
  std::unique_ptr<Pbio_Root, pbio::lib::detail::RootDeleter> root;
  Pbio_Object* update = nullptr;   // the whole EntityComponentUpdate
  Pbio_Object* data = nullptr;     // the component's fields in entity_state
  Pbio_Object* scratch = nullptr;  // one field at a time
};

// Every level the caches read is parsed here and checked: an update that
// does not parse is refused before anything is cached.
Result<ParsedUpdate> ParseUpdate(ByteSpan bytes, std::uint32_t component_id) {
  ParsedUpdate parsed;
  parsed.root.reset(pbio::lib::detail::TryCreateRoot());
  if (parsed.root == nullptr) return MakeError("Diff cache could not allocate a message root.");
  parsed.update = Pbio_GetRootObject(parsed.root.get());
  Result<> merged = PbioProtoBase(parsed.update).MergeFrom(bytes);
  if (merged.has_error()) {
    return merged.forward_error("Diff cache could not parse entity_component_update");
  }
  parsed.data = GetOrCreateDataObject(parsed.update, component_id);
  parsed.scratch = Pbio_AllocateObject(parsed.update);
  // The two calls above return pointers, not Results; a failure shows up only as error text on the
  // update, so it is read once after them.
  if (const char* error = Pbio_GetError(parsed.update); error != nullptr) {
    return MakeError(qsl::string("Diff cache could not parse the entity state of component ") +
                     Decimal(component_id) + ": " + error);
  }
  return parsed;
}

// The encoding of an object holding only field `id` of `from`.
Result<> SerializeField(const ParsedUpdate& parsed, std::uint32_t id, Bytes& out) {
  // scratch must be empty on entry and is emptied again even if Serialize fails, or the next field
  // would carry this one along. The bytes include the field's own tag, which lets several such
  // encodings be joined and parsed as one message.
  Pbio_ShallowCopyField(parsed.data, parsed.scratch, id);
  Result<> written = PbioProtoBase(parsed.scratch).Serialize(out);
  Pbio_Clear(parsed.scratch);
  return written;
}

// Only entity_state holding only the (now empty) component object is left:
// the receiver rebuilds exactly that, so the bytes need not travel.
bool OnlyEmptyComponentLeft(const ParsedUpdate& parsed, std::uint32_t component_id) {
  if (Pbio_GetUniqueFieldIdCount(parsed.data) != 0) return false;
  // ParseUpdate made sure that entity_state exists, so a count of 1 means it is the field that is
  // left.
  if (Pbio_GetUniqueFieldIdCount(parsed.update) != 1) return false;
  Pbio_Object* state = Pbio_GetObject(parsed.update, kEntityStateField);
  // Must come before the id call below, which writes one id per field into a single variable.
  if (Pbio_GetUniqueFieldIdCount(state) != 1) return false;
  std::uint32_t id = 0;
  Pbio_GetUniqueFieldIds(state, &id);
  return id == component_id;
}

qsl::vector<std::uint32_t> FieldIds(Pbio_Object* object) {
  return PbioProtoBase(object).GetUniqueFieldIds();
}

ByteSpan AsSpan(const Bytes* bytes) {
  // A field that is not cached yet counts as an empty old value, so its first diff can only insert
  // bytes.
  return bytes == nullptr ? ByteSpan() : ByteSpan(bytes->data(), bytes->size());
}

// Entries written to the cache only once the whole update has succeeded.
struct PendingField {
  std::uint32_t field_id;
  Bytes bytes;
};

}  // namespace

namespace detail {

Result<> DiffCacheBase::SetupAndEnable(const ProtocolSettings_DeltaEncoding& settings) {
  qsl::string text;
  // Problems are gathered first and nothing is assigned until there are none, so a refused call
  // keeps the former settings. An unknown default and an unknown format for component 7 are both
  // named in one error.
  if (settings.default_setting == ComponentDiffFormat::unrecognised) {
    text += "DefaultFormat is UNKNOWN.\n";
  }
  for (const auto& [component_id, format] : settings.component_settings) {
    if (format == ComponentDiffFormat::unrecognised) {
      text += "Component ID " + Decimal(component_id) + " format is UNKNOWN.\n";
    }
  }
  if (!text.empty()) return MakeError(text);
  default_format_ = settings.default_setting;
  component_formats_ = settings.component_settings;
  return {};
}

ComponentDiffFormat DiffCacheBase::FormatOf(std::uint32_t component_id) const {
  auto it = component_formats_.find(component_id);
  // A component's own entry wins over the default, even when that entry is none.
  return it != component_formats_.end() ? it->second : default_format_;
}

// The pointer leads into the cache, where Store may overwrite the value, so ProcessUpdate does all
// its lookups before its first Store.
const qsl::vector<std::uint8_t>* DiffCacheBase::Find(std::int64_t entity_id,
                                                     std::uint32_t component_id,
                                                     std::uint32_t field_id) const {
  auto entity = field_cache_.find(entity_id);
  if (entity == field_cache_.end()) return nullptr;
  auto field = entity->second.find({component_id, field_id});
  return field != entity->second.end() ? &field->second : nullptr;
}

void DiffCacheBase::Store(std::int64_t entity_id, std::uint32_t component_id,
                          std::uint32_t field_id, qsl::vector<std::uint8_t> bytes) {
  field_cache_[entity_id][{component_id, field_id}] = std::move(bytes);
}

}  // namespace detail

DiffedUpdateSendCache::DiffedUpdateSendCache(InternalMetrics& metrics) : DiffCacheBase(metrics) {
  metrics.EnableFor<DiffedUpdateSendCache>();
}

// Success has three outcomes: without field_diffs the update can go as it is; field_diffs with
// new_update replace it together; field_diffs alone mean the update bytes can be left out. The
// outputs are assigned at the very end, so on error they stay as they were passed in.
Result<> DiffedUpdateSendCache::ProcessUpdate(std::span<const std::uint8_t> entity_component_update,
                                              std::int64_t entity_id, std::uint32_t component_id,
                                              std::optional<Bytes>& new_update,
                                              std::optional<FieldDiffBytes>& field_diffs) {
  const ComponentDiffFormat format = FormatOf(component_id);
  if (format == ComponentDiffFormat::none) return {};
  Result<ParsedUpdate> parsed = ParseUpdate(entity_component_update, component_id);
  if (parsed.has_error()) return parsed.forward_error();

  // Taken before the loop, which removes fields from data as it goes.
  const qsl::vector<std::uint32_t> ids = FieldIds(parsed->data);
  FieldDiffBytes diffs;
  qsl::vector<PendingField> pending;
  std::uint64_t saved = 0;
  std::uint64_t abandoned = 0;
  Bytes buffer;
  for (std::uint32_t id : ids) {
    Bytes now;
    Result<> written = SerializeField(*parsed, id, now);
    if (written.has_error()) return written.forward_error("Diff cache could not encode a field");
    const ByteSpan old = AsSpan(Find(entity_id, component_id, id));
    // Serialised objects stay below 2 GiB, so both lengths fit 32 bits.
    const auto old_size = static_cast<std::uint32_t>(old.size());
    const auto new_size = static_cast<std::uint32_t>(now.size());
    Result<std::uint32_t> budget =
        diff::RecommendOutputSize(format, old_size, new_size, kDiffEffort);
    if (budget.has_error()) return budget.forward_error();
    buffer.resize(*budget);
    Result<std::uint32_t> length = diff::ComputeDiff(format, old.data(), old_size, now.data(),
                                                     new_size, buffer.data(), *budget, scratch_);
    // Not an error for the update: the field stays in it and travels whole.
    if (length.has_error()) {
      ++abandoned;
    } else {
      // A diff as long as the value still passes, but one byte more fails the whole update: 40
      // against 40 saves 0, 41 is refused. The receiver applies the same rule, and the subtraction
      // below cannot wrap.
      if (new_size < *length) {
        return MakeError("Diff update being sent for component " + Decimal(component_id) +
                         " larger than resulting component - should never be sent.");
      }
      // The receiver refuses a field that arrives both whole and as a diff, so the whole one has
      // to go.
      Pbio_ClearField(parsed->data, id);
      saved += new_size - *length;
      diffs.emplace(id, Bytes(buffer.begin(), buffer.begin() + *length));
    }
    // Kept whether diffed or not, since the receiver also caches whole fields; leaving one out
    // would make the next diff start from different old bytes.
    pending.push_back({id, std::move(now)});
  }

  std::optional<Bytes> remaining;
  if (!diffs.empty() && !OnlyEmptyComponentLeft(*parsed, component_id)) {
    remaining.emplace();
    Result<> written = PbioProtoBase(parsed->update).Serialize(*remaining);
    if (written.has_error()) return written.forward_error("Diff cache could not encode the update");
  }

  // Nothing below returns an error, so the cache moves on only for an update that was fully
  // encoded. This also runs when every diff was abandoned.
  for (PendingField& field : pending) {
    Store(entity_id, component_id, field.field_id, std::move(field.bytes));
  }
  if (abandoned != 0) kEgressDiffsAbandoned.Add(metrics_, abandoned);
  if (diffs.empty()) return {};
  kEgressSavedBytes.Add(metrics_, saved);
  kEgressDiffsSent.Add(metrics_, diffs.size());
  new_update = std::move(remaining);
  field_diffs = std::move(diffs);
  return {};
}

Result<> DiffedUpdateSendCache::ProcessUpdate(
    const ::pbio_temporary::quendalith::protocol::OpaqueComponentUpdate& update) {
  std::optional<Bytes> new_update;
  std::optional<FieldDiffBytes> field_diffs;
  Result<> processed = ProcessUpdate(update.entity_component_update(), update.entity_id(),
                                     update.component_id(), new_update, field_diffs);
  if (processed.has_error() || !field_diffs.has_value()) return processed;
  // Copy everything first, so a failed copy leaves the update untouched.
  ByteSpan remaining;
  if (new_update.has_value()) {
    remaining = update.Copy(ByteSpan(new_update->data(), new_update->size()));
    // A copy of a different size is how a failed Copy shows.
    if (remaining.size() != new_update->size()) {
      return MakeError("Diff cache could not copy the update into its message.");
    }
  }
  qsl::vector<std::pair<std::uint32_t, ByteSpan>> copies;
  copies.reserve(field_diffs->size());
  for (const auto& [id, diff] : *field_diffs) {
    ByteSpan copy = update.Copy(ByteSpan(diff.data(), diff.size()));
    if (copy.size() != diff.size()) {
      return MakeError("Diff cache could not copy a field diff into its message.");
    }
    copies.emplace_back(id, copy);
  }
  // Diffs without a new_update mean the update bytes carried nothing else, so they are removed
  // from the message.
  if (new_update.has_value()) {
    update.set_entity_component_update(remaining);
  } else {
    update.clear_entity_component_update();
  }
  for (const auto& [id, copy] : copies) update.field_diffs_append(id, copy);
  return {};
}

DiffedUpdateReceiveCache::DiffedUpdateReceiveCache(InternalMetrics& metrics)
    : DiffCacheBase(metrics) {
  metrics.EnableFor<DiffedUpdateReceiveCache>();
}

// Mirrors the sender: whole fields are taken as they are, diffs are applied to the cached bytes,
// and both become the next old values. new_update is set only if there were diffs to merge.
Result<> DiffedUpdateReceiveCache::ProcessUpdate(
    std::span<const std::uint8_t> entity_component_update, const FieldDiffSpans& field_diffs,
    std::int64_t entity_id, std::uint32_t component_id, std::optional<Bytes>& new_update) {
  const ComponentDiffFormat format = FormatOf(component_id);
  if (format == ComponentDiffFormat::none) return {};
  Result<ParsedUpdate> parsed = ParseUpdate(entity_component_update, component_id);
  if (parsed.has_error()) return parsed.forward_error();

  // Full values received always refresh the cache.
  const qsl::vector<std::uint32_t> whole = FieldIds(parsed->data);
  qsl::vector<PendingField> pending;
  for (std::uint32_t id : whole) {
    Bytes bytes;
    Result<> written = SerializeField(*parsed, id, bytes);
    if (written.has_error()) return written.forward_error("Diff cache could not encode a field");
    pending.push_back({id, std::move(bytes)});
  }

  // Restored fields, all in one buffer: parsed objects refer to it, so it
  // lives as long as the root does.
  Bytes restored;
  std::uint64_t saved = 0;
  // Entries of pending before this index came whole; those from it on were restored from diffs and
  // still need merging.
  const std::size_t whole_count = pending.size();
  for (const auto& [id, diff] : field_diffs) {
    for (std::uint32_t present : whole) {
      // Merging a restored value into a whole one would mix two values of the same field, so the
      // pair is refused.
      if (present == id) {
        return MakeError("Field ID " + Decimal(id) +
                         " is present in field_diffs and entity_component_update.");
      }
    }
    const ByteSpan old = AsSpan(Find(entity_id, component_id, id));
    if (diff.size() > UINT32_MAX) return MakeError("Diff validation failed: diff too long");
    const auto old_size = static_cast<std::uint32_t>(old.size());
    const auto diff_size = static_cast<std::uint32_t>(diff.size());
    // Validation and ApplyDiff must see the same old bytes, which holds because nothing is stored
    // until the loop is over.
    Result<std::uint32_t> size =
        diff::ValidateDiffAndComputeSize(format, old.data(), old_size, diff.data(), diff_size);
    if (size.has_error()) return size.forward_error("Diff validation failed");
    Bytes result(*size);
    Result<> applied =
        diff::ApplyDiff(format, old.data(), old_size, diff.data(), diff_size, result.data());
    if (applied.has_error()) return applied.forward_error("Diff application failed");
    // Same limit as on the sending side. It also keeps the sum for saved from wrapping: a 12-byte
    // diff that restores 100 bytes adds 88.
    if (diff_size > *size) {
      return MakeError("Diffed update received for component ID " + Decimal(component_id) +
                       " larger than result");
    }
    // The sender diffed the encoding of this one field: anything else would
    // put foreign or broken fields into the component and into the cache.
    Pbio_Clear(parsed->scratch);
    // Exactly this one id must come back, so a diff that restores zero bytes, and thus no ids,
    // fails as well.
    const qsl::vector<std::uint32_t> expected{id};
    if (PbioProtoBase(parsed->scratch)
            .MergeFrom(ByteSpan(result.data(), result.size()))
            .has_error() ||
        FieldIds(parsed->scratch) != expected) {
      return MakeError("Diff for field ID " + Decimal(id) + " of component ID " +
                       Decimal(component_id) + " does not restore that field.");
    }
    saved += *size - diff_size;
    pending.push_back({id, std::move(result)});
  }
  Pbio_Clear(parsed->scratch);

  // With no diffs the message is complete as it arrived, so only the cache is refreshed and
  // new_update stays unset.
  if (field_diffs.empty()) {
    for (PendingField& field : pending) {
      Store(entity_id, component_id, field.field_id, std::move(field.bytes));
    }
    return {};
  }
  // Starts at whole_count because the earlier entries are already in data, and merging them again
  // would repeat elements of repeated fields.
  for (std::size_t i = whole_count; i < pending.size(); ++i) {
    restored.insert(restored.end(), pending[i].bytes.begin(), pending[i].bytes.end());
  }
  if (PbioProtoBase(parsed->data)
          .MergeFrom(ByteSpan(restored.data(), restored.size()))
          .has_error()) {
    return MakeError("Diff cache could not merge diffed updates into component proto.");
  }
  Bytes output;
  Result<> written = PbioProtoBase(parsed->update).Serialize(output);
  if (written.has_error()) return written.forward_error("Diff cache could not encode the update");

  // Comes after merging and encoding, so a refused update leaves the former values in place as the
  // base for diffs.
  for (PendingField& field : pending) {
    Store(entity_id, component_id, field.field_id, std::move(field.bytes));
  }
  kIngressSavedBytes.Add(metrics_, saved);
  new_update = std::move(output);
  return {};
}

Result<> DiffedUpdateReceiveCache::ProcessUpdate(
    const ::pbio_temporary::quendalith::protocol::OpaqueComponentUpdate& update) {
  std::optional<Bytes> new_update;
  Result<> processed = ProcessUpdate(update.entity_component_update(), update.field_diffs_as_map(),
                                     update.entity_id(), update.component_id(), new_update);
  // No new_update means the format is none or there were no diffs; the message then stays as it
  // came.
  if (processed.has_error() || !new_update.has_value()) return processed;
  ByteSpan copy = update.Copy(ByteSpan(new_update->data(), new_update->size()));
  if (copy.size() != new_update->size()) {
    return MakeError("Diff cache could not copy the update into its message.");
  }
  // The rebuilt update replaces the shortened one and the diffs go, so later readers find an
  // ordinary whole update.
  update.set_entity_component_update(copy);
  update.clear_field_diffs();
  return {};
}

Result<> DeltaEncodingCaches::SetupAndEnable(const ProtocolSettings_DeltaEncoding& settings) {
  // Both caches check the same settings; a refusal by send returns before receive is touched.
  Result<> sent = send.SetupAndEnable(settings);
  if (sent.has_error()) return sent;
  return receive.SetupAndEnable(settings);
}

}  // namespace quendalith::shunt::protocol
