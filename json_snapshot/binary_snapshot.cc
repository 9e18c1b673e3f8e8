#include "json_snapshot/binary_snapshot.h"

#include <utility>

#include "foundations/isprintf.h"
#include "json_snapshot/snapshot_records.h"
#include "pipeline/payload_codecs.h"
#include "protocol/gen/entity_state.pbio.h"
#include "schema_object/pbio_copy.h"

namespace quendalith {
namespace {

using pbio_temporary::quendalith::persistence::SnapshotEntry;
using pbio_temporary::quendalith::persistence::SnapshotHeader;
using pbio_temporary::schema::quendalith::EntityState;

constexpr char kNextEntryError[] = "Unable to parse the next SnapshotEntry.";
constexpr char kHeaderError[] = "Unable to parse snapshot header from stream.";

long EntityIdArg(std::int64_t id) { return static_cast<long>(id); }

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
  EntityState state(Pbio_AllocateObject(entry->GetPbioObject()));
  for (ComponentDataHandle& handle : handles) {
    const std::uint32_t component_id = handle.metadata().component_id;
    auto bytes = std::move(handle).IntoShuntData();
    // The object model keeps fields ordered by number, so components come
    // out in ascending id whatever order they were given in.
    if (!bytes.ok() || !state.MergeFrom(state.Copy(*bytes)).ok()) {
      return InvalidSnapshotData(qsl::isprintf("Failed to serialize component %u in entity %ld.",
                                               component_id, EntityIdArg(entity_id)));
    }
  }
  auto state_bytes = state.Serialize();
  if (!state_bytes.ok()) {
    return InvalidSnapshotData(
        qsl::isprintf("Entity %ld can't be saved to snapshot due to serialization failure: ",
                      EntityIdArg(entity_id)) +
        state_bytes.message());
  }
  entity.set_entity_state(*state_bytes);
  if (!entry->Serialize(buffer_).ok()) {
    return BadSnapshot(
        qsl::isprintf("Couldn't write snapshot entry for entity %ld.", EntityIdArg(entity_id)));
  }
  // Readers refuse records above the limit, so none is written.
  if (buffer_.size() > kMaxSnapshotRecordSize) {
    return InvalidSnapshotData(qsl::isprintf(
        "Entity %ld can't be saved to snapshot: its record of %zu bytes is larger than the "
        "limit of %llu bytes.",
        EntityIdArg(entity_id), buffer_.size(),
        static_cast<unsigned long long>(kMaxSnapshotRecordSize)));
  }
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
    auto component = ComponentDataFromShunt(id, state_bytes, false);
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
