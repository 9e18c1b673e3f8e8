#include "json_snapshot/binary_snapshot.h"

#include <algorithm>
#include <utility>

#include "foundations/isprintf.h"
#include "json_snapshot/snapshot_records.h"
#include "pipeline/payload_codecs.h"
#include "protocol/gen/entity_state.pbio.h"
#include "schema_object/pbio_copy.h"
#include "schema_object/pbio_message_access.h"

namespace quendalith {
namespace {

using pbio_temporary::quendalith::persistence::SnapshotEntry;
using pbio_temporary::quendalith::persistence::SnapshotHeader;
using pbio_temporary::schema::quendalith::EntityState;

constexpr char kNextEntryError[] = "Unable to parse the next SnapshotEntry.";
constexpr char kHeaderError[] = "Unable to parse snapshot header from stream.";

long EntityIdArg(std::int64_t id) { return static_cast<long>(id); }

SnapshotError RecordTooLarge(std::int64_t entity_id, std::size_t size) {
  return InvalidSnapshotData(qsl::isprintf(
      "Entity %ld can't be saved to snapshot: its record of %zu bytes or more is larger than the "
      "limit of %llu bytes.",
      EntityIdArg(entity_id), size, static_cast<unsigned long long>(kMaxSnapshotRecordSize)));
}

}  // namespace

BinarySnapshotWriter::BinarySnapshotWriter(std::ostream& output, std::size_t buffer_size)
    : deflate_(output, buffer_size) {}

SnapshotResult<> BinarySnapshotWriter::WriteHeader() {
  pbio::lib::PbioRoot<SnapshotHeader> header;
  if (!header->Serialize(buffer_).ok()) {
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
  for (auto it = handles.begin(); it != handles.end(); ++it) {
    auto place = std::upper_bound(handles.begin(), it, it->metadata().component_id,
                                  [](std::uint32_t id, const ComponentDataHandle& h) {
                                    return id < h.metadata().component_id;
                                  });
    std::rotate(place, it, it + 1);
  }
  qsl::vector<std::uint8_t> state_bytes;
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
  if (!entry->Serialize(buffer_).ok()) {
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

SnapshotResult<> BinarySnapshotWriter::Finish() {
  pbio::lib::PbioRoot<SnapshotEntry> entry;
  entry->set_is_eof(true);
  if (!entry->Serialize(buffer_).ok()) return BadSnapshot("Unable to serialize EOF entry.");
  if (!WriteDelimitedBytes(deflate_, buffer_)) return BadSnapshot("Couldn't flush EOF entry.");
  if (!deflate_.FlushAndClose().ok()) return BadSnapshot("Couldn't flush gzip stream.");
  return {};
}

BinarySnapshotReader::BinarySnapshotReader(std::istream& input, std::size_t buffer_size)
    : inflate_(input, buffer_size) {}

SnapshotResult<> BinarySnapshotReader::ReadHeader() {
  pbio::lib::PbioRoot<SnapshotHeader> header;
  if (!ReadDelimitedIntoBuffer(inflate_, pending_, record_) ||
      !header->MergeFrom(record_).ok()) {
    failed_ = true;
    return BadSnapshot(kHeaderError);
  }
  if (!Advance()) return BadSnapshot(kNextEntryError);
  return {};
}

bool BinarySnapshotReader::HasNext() { return !failed_ && !lookahead_->is_eof(); }

bool BinarySnapshotReader::Advance() {
  lookahead_ = pbio::lib::PbioRoot<SnapshotEntry>();
  if (!ReadDelimitedIntoBuffer(inflate_, pending_, record_) ||
      !lookahead_->MergeFrom(record_).ok()) {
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
  if (!entity) return InvalidSnapshotData("Read invalid snapshot entry: missing entity.");
  SnapshotEntityData data;
  data.entity_id = entity->entity_id();
  const pbio::lib::ByteSpan state_bytes = entity->entity_state();
  EntityState state(Pbio_AllocateObject(lookahead_->GetPbioObject()));
  if (auto parsed = state.MergeFrom(state_bytes); !parsed.ok()) {
    return InvalidSnapshotData("Failed to deserialize entity state: " + parsed.message());
  }
  const qsl::vector<std::uint32_t> ids = shunt::GetComponentIds(state);
  data.components.reserve(ids.size());
  for (std::uint32_t id : ids) {
    // A component that occurs once is its one value; only repeats need the
    // whole state parsed again to be merged.
    const bool single = pbio::lib::access::BytesCount(state.GetPbioObject(), id) == 1;
    auto component =
        single ? ComponentDataFromShunt(id, pbio::lib::access::IndexBytes(state.GetPbioObject(), id, 0), true)
               : ComponentDataFromShunt(id, state_bytes, false);
    if (!component.ok()) {
      return InvalidSnapshotData(qsl::isprintf("Failed to read component %u in entity %ld: ", id,
                                               EntityIdArg(data.entity_id)) +
                                 component.message());
    }
    data.components.emplace_back(id, std::move(component).value());
  }
  return data;
}

}  // namespace quendalith
