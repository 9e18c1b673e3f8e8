#include "json_snapshot/binary_snapshot.h"

#include <algorithm>
#include <utility>

#include "foundations/isprintf.h"
#include "json_snapshot/snapshot_records.h"
#include "pipeline/payload_codecs.h"
#include "protocol/gen/entity_state.pbio.h"
#include "schema_object/pbio_copy.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_message_access.h"
#include "schema_object/pbio_object.h"
#include "schema_object/pbio_wire.h"

namespace quendalith {
namespace {

using pbio_temporary::quendalith::persistence::SnapshotEntry;
using pbio_temporary::quendalith::persistence::SnapshotHeader;
using pbio_temporary::schema::quendalith::EntityState;

constexpr char kNextEntryError[] = "Unable to parse the next SnapshotEntry.";
constexpr char kHeaderError[] = "Unable to parse snapshot header from stream.";

long EntityIdArg(std::int64_t id) { return static_cast<long>(id); }

void AppendVarint(qsl::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

SnapshotError RecordTooLarge(std::int64_t entity_id, std::size_t size) {
  return InvalidSnapshotData(qsl::isprintf(
      "Entity %ld can't be saved to snapshot: its record of %zu bytes or more is larger than the "
      "limit of %llu bytes.",
      EntityIdArg(entity_id), size, static_cast<unsigned long long>(kMaxSnapshotRecordSize)));
}

// Splits an entity state without building objects when it has the form
// writers produce: length-delimited fields only, ids ascending without
// repeats. False for anything else (repeats, scalars, malformed data),
// which the general parse handles and reports.
bool SplitPlainState(pbio::lib::ByteSpan state, qsl::vector<StateComponent>& fields) {
  fields.clear();
  const std::uint8_t* cursor = state.data();
  const std::uint8_t* const end = cursor + state.size();
  std::uint32_t last_id = 0;
  while (cursor != end) {
    const ::pbio::VarintRead tag = ::pbio::ReadVarintAt(cursor, end);
    if (tag.next == nullptr || tag.value > UINT32_MAX ||
        (tag.value & 7) != ::pbio::kWireLengthDelimited) {
      return false;
    }
    const auto id = static_cast<std::uint32_t>(tag.value >> 3);
    if (id <= last_id || id > ::pbio::kMaxFieldId) return false;
    const ::pbio::VarintRead length = ::pbio::ReadVarintAt(tag.next, end);
    if (length.next == nullptr ||
        length.value > static_cast<std::uint64_t>(end - length.next)) {
      return false;
    }
    cursor = length.next + length.value;
    last_id = id;
    if (id >= shunt::kFirstUserComponentId) {
      fields.push_back(
          {id, pbio::lib::ByteSpan(length.next, static_cast<std::size_t>(length.value)), false});
    }
  }
  return true;
}

// Whether every record of the id came as a length-delimited field.
bool AllLengthDelimited(const Pbio_Object* object, std::uint32_t id) {
  for (std::uint64_t r = ::pbio::LowerBound(object, id);
       r < object->count && object->records[r].field_id == id; ++r) {
    if (object->records[r].wire_type != ::pbio::kWireLengthDelimited) return false;
  }
  return true;
}

}  // namespace

BinarySnapshotWriter::BinarySnapshotWriter(std::ostream& output, std::size_t buffer_size)
    : output_(output), buffer_size_(buffer_size), deflate_(output, buffer_size) {}

SnapshotResult<> BinarySnapshotWriter::WriteHeader() {
  pbio::lib::PbioRoot<SnapshotHeader> header;
  if (!header->SerializeBuilt(buffer_).ok()) {
    return BadSnapshot("Could not write snapshot header to the stream.");
  }
  if (!WriteDelimitedBytes(deflate_, buffer_)) {
    return BadSnapshot("Could not flush snapshot header to the stream.");
  }
  return {};
}

SnapshotResult<> BinarySnapshotWriter::WriteEntity(std::int64_t entity_id,
                                                   qsl::vector<ComponentDataHandle> handles) {
  pbio::lib::PbioRoot<SnapshotEntry> entry;
  auto entity = entry->add_entity();
  entity.set_entity_id(entity_id);
  // An entity state is its components' fields, each under its component id,
  // in ascending id: the concatenation of each component's encoding once
  // the handles are in that order (stable, so repeats keep theirs).
  // Sorted by (id, position): std::sort allocates nothing of its own.
  qsl::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  order.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    order.emplace_back(handles[i].metadata().component_id, static_cast<std::uint32_t>(i));
  }
  std::sort(order.begin(), order.end());
  qsl::vector<ComponentDataHandle> sorted;
  sorted.reserve(handles.size());
  for (const auto& [id, position] : order) sorted.push_back(std::move(handles[position]));
  handles = std::move(sorted);
  qsl::vector<std::uint8_t>& state_bytes = state_bytes_;
  state_bytes.clear();
  for (ComponentDataHandle& handle : handles) {
    const std::uint32_t component_id = handle.metadata().component_id;
    auto bytes = std::move(handle).IntoShuntData();
    if (!bytes.ok()) {
      return InvalidSnapshotData(qsl::isprintf("Failed to serialize component %u in entity %ld.",
                                               component_id, EntityIdArg(entity_id)));
    }
    state_bytes.insert(state_bytes.end(), bytes->begin(), bytes->end());
    if (state_bytes.size() > kMaxSnapshotRecordSize) return RecordTooLarge(entity_id, state_bytes.size());
  }
  entity.set_entity_state(state_bytes);
  if (!entry->SerializeBuilt(buffer_).ok()) {
    return BadSnapshot(
        qsl::isprintf("Couldn't write snapshot entry for entity %ld.", EntityIdArg(entity_id)));
  }
  // Readers refuse records above the limit, so none is written.
  if (buffer_.size() > kMaxSnapshotRecordSize) return RecordTooLarge(entity_id, buffer_.size());
  if (!WriteDelimitedBytes(deflate_, buffer_)) {
    return BadSnapshot(
        qsl::isprintf("Couldn't flush snapshot entry for entity %ld.", EntityIdArg(entity_id)));
  }
  return {};
}

SnapshotResult<> BinarySnapshotWriter::Finish() { return WriteEnding(deflate_); }

SnapshotResult<> BinarySnapshotWriter::WriteEndingAhead() {
  ZlibDeflate copy(output_, buffer_size_);
  if (!deflate_.CopyTo(copy).ok()) return BadSnapshot("Couldn't copy gzip stream.");
  return WriteEnding(copy);
}

SnapshotResult<> BinarySnapshotWriter::WriteEnding(ZlibDeflate& deflate) {
  pbio::lib::PbioRoot<SnapshotEntry> entry;
  entry->set_is_eof(true);
  if (!entry->SerializeBuilt(buffer_).ok()) return BadSnapshot("Unable to serialize EOF entry.");
  if (!WriteDelimitedBytes(deflate, buffer_)) return BadSnapshot("Couldn't flush EOF entry.");
  if (!deflate.FlushAndClose().ok()) return BadSnapshot("Couldn't flush gzip stream.");
  return {};
}

BinarySnapshotReader::BinarySnapshotReader(std::istream& input, std::size_t buffer_size)
    : inflate_(input, buffer_size) {}

SnapshotResult<> BinarySnapshotReader::ReadHeader() {
  pbio::lib::PbioRoot<SnapshotHeader> header;
  std::span<const std::uint8_t> record;
  if (!ReadDelimitedRecord(inflate_, pending_, record) || !header->MergeFrom(record).ok()) {
    failed_ = true;
    return BadSnapshot(kHeaderError);
  }
  if (!Advance()) return BadSnapshot(kNextEntryError);
  return {};
}

bool BinarySnapshotReader::HasNext() { return !failed_ && !lookahead_->is_eof(); }

bool BinarySnapshotReader::Advance() {
  lookahead_ = pbio::lib::PbioRoot<SnapshotEntry>();
  std::span<const std::uint8_t> record;
  if (!ReadDelimitedRecord(inflate_, pending_, record) || !lookahead_->MergeFrom(record).ok()) {
    failed_ = true;
    return false;
  }
  // The trailer's checksum is only confirmed at the end of the member: a
  // corrupt file must not pass as a complete snapshot.
  if (lookahead_->is_eof() && !DrainToEnd(inflate_)) {
    failed_ = true;
    return false;
  }
  return true;
}

SnapshotResult<SnapshotEntityData> BinarySnapshotReader::ReadEntity() {
  auto result = TakeEntity();
  // Move on also past a rejected entity, or a reading loop would meet it
  // forever.
  if (!Advance()) return BadSnapshot(kNextEntryError);
  return result;
}

SnapshotResult<SnapshotEntityData> BinarySnapshotReader::TakeEntity() {
  auto entity = lookahead_->entity();
  // The entity record is parsed only now; a malformed one reads as the
  // fields before its fault, which no writer produced.
  if (auto error = lookahead_->GetError()) {
    return InvalidSnapshotData("Read invalid snapshot entry: its entity record is malformed (" +
                               qsl::string(*error) + ").");
  }
  if (!entity) return InvalidSnapshotData("Read invalid snapshot entry: missing entity.");
  SnapshotEntityData data;
  data.entity_id = entity->entity_id();
  const pbio::lib::ByteSpan state_bytes = entity->entity_state();
  if (!SplitPlainState(state_bytes, state_components_)) {
    if (auto split = SplitState(state_bytes, data.entity_id); !split.ok()) return split.error();
  }
  data.components.reserve(state_components_.size());
  for (const StateComponent& field : state_components_) {
    // A repeated component's bytes are its occurrences as state fields.
    auto component = ComponentDataFromShunt(field.id, field.bytes, !field.repeated);
    if (!component.ok()) {
      return InvalidSnapshotData(qsl::isprintf("Failed to read component %u in entity %ld: ",
                                               field.id, EntityIdArg(data.entity_id)) +
                                 component.message());
    }
    data.components.emplace_back(field.id, std::move(component).value());
  }
  return data;
}

SnapshotResult<> BinarySnapshotReader::SplitState(pbio::lib::ByteSpan state_bytes,
                                                  std::int64_t entity_id) {
  state_components_.clear();
  EntityState state(Pbio_AllocateObject(lookahead_->GetPbioObject()));
  if (auto parsed = state.MergeFrom(state_bytes); !parsed.ok()) {
    return InvalidSnapshotData("Failed to deserialize entity state: " + parsed.message());
  }
  // A component that occurs once is its one value. The occurrences of a
  // repeated one are gathered, still encoded as fields of the state, into
  // one buffer of their own: each is then merged from its own occurrences
  // rather than from the whole state again (which took quadratic time).
  repeated_bytes_.clear();
  qsl::vector<std::pair<std::size_t, std::size_t>> ranges;  // of repeated ones
  Pbio_Object* object = state.GetPbioObject();
  for (std::uint32_t id : shunt::GetComponentIds(state)) {
    const std::uint32_t count = pbio::lib::access::BytesCount(object, id);
    // Component data is length-delimited: a number under a component id
    // is no component, and must not read as an empty one.
    if (!AllLengthDelimited(object, id)) {
      return InvalidSnapshotData(qsl::isprintf(
          "Read invalid snapshot entry: component %u in entity %ld is a number, not component "
          "data.",
          id, EntityIdArg(entity_id)));
    }
    if (count == 1) {
      state_components_.push_back({id, pbio::lib::access::IndexBytes(object, id, 0), false});
      ranges.emplace_back(0, 0);
      continue;
    }
    const std::size_t begin = repeated_bytes_.size();
    for (std::uint32_t i = 0; i < count; ++i) {
      const pbio::lib::ByteSpan occurrence = pbio::lib::access::IndexBytes(object, id, i);
      AppendVarint(repeated_bytes_, (std::uint64_t{id} << 3) | ::pbio::kWireLengthDelimited);
      AppendVarint(repeated_bytes_, occurrence.size());
      repeated_bytes_.insert(repeated_bytes_.end(), occurrence.begin(), occurrence.end());
    }
    state_components_.push_back({id, pbio::lib::ByteSpan(), true});
    ranges.emplace_back(begin, repeated_bytes_.size() - begin);
  }
  // Spans only now: the buffer has stopped growing.
  for (std::size_t i = 0; i < state_components_.size(); ++i) {
    if (state_components_[i].repeated) {
      state_components_[i].bytes =
          pbio::lib::ByteSpan(repeated_bytes_.data() + ranges[i].first, ranges[i].second);
    }
  }
  return {};
}

}  // namespace quendalith
