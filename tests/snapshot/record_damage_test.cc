// Damaged records in binary snapshots, compared with libprotobuf's reading of
// the same bytes: every entity the reader hands out must be one that a
// well-formed parse of its record gives (id and component ids alike).
#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json_snapshot/binary_snapshot.h"
#include "json_snapshot/gzip_stream.h"
#include "json_snapshot/snapshot_records.h"
#include "snapshot.pb.h"

namespace quendalith {
namespace {

using Bytes = std::string;

Bytes Gzip(const Bytes& content) {
  std::ostringstream out;
  ZlibDeflate deflate(out, 4096);
  EXPECT_TRUE(deflate.Write({reinterpret_cast<const std::uint8_t*>(content.data()),
                             content.size()})
                  .ok());
  EXPECT_TRUE(deflate.FlushAndClose().ok());
  return out.str();
}

Bytes Prefixed(const Bytes& message) {
  std::uint8_t prefix[5];
  const std::size_t n = EncodeRecordPrefix(static_cast<std::uint32_t>(message.size()), prefix);
  return Bytes(reinterpret_cast<const char*>(prefix), n) + message;
}

// Entity `id` with component 54 {1: id} and component 60 {1: 2 id, 2: "n",
// 3: {1: 5}}, written by libprotobuf.
Bytes EntityMessage(int id) {
  google::protobuf::UnknownFieldSet c54, c60, inner, state;
  c54.AddVarint(1, static_cast<std::uint64_t>(id));
  c60.AddVarint(1, static_cast<std::uint64_t>(2 * id));
  c60.AddLengthDelimited(2, "n");
  inner.AddVarint(1, 5);
  Bytes inner_bytes, c54_bytes, c60_bytes, state_bytes;
  inner.SerializeToString(&inner_bytes);
  c60.AddLengthDelimited(3, inner_bytes);
  c54.SerializeToString(&c54_bytes);
  c60.SerializeToString(&c60_bytes);
  state.AddLengthDelimited(54, c54_bytes);
  state.AddLengthDelimited(60, c60_bytes);
  state.SerializeToString(&state_bytes);
  quendalith::persistence::SnapshotEntry entry;
  entry.mutable_entity()->set_entity_id(id);
  entry.mutable_entity()->set_entity_state(state_bytes);
  return entry.SerializeAsString();
}

// What a well-formed parse of an entry record gives for a handed-out entity:
// false when the record is malformed, is the final record or has no entity.
bool PeerEntity(const Bytes& message, std::int64_t* id, std::set<std::uint32_t>* components) {
  quendalith::persistence::SnapshotEntry entry;
  if (!entry.ParseFromString(message) || entry.is_eof() || !entry.has_entity()) return false;
  google::protobuf::UnknownFieldSet state;
  if (!state.ParseFromString(entry.entity().entity_state())) return false;
  components->clear();
  for (int i = 0; i < state.field_count(); ++i) {
    const auto& field = state.field(i);
    if (field.number() < 50) continue;
    if (field.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) return false;
    components->insert(static_cast<std::uint32_t>(field.number()));
  }
  *id = entry.entity().entity_id();
  return true;
}

TEST(SnapshotRecordDamage, EveryEntityHandedOutIsOneAWellFormedRecordGives) {
  constexpr int kEntities = 6;
  std::vector<Bytes> messages;
  for (int id = 1; id <= kEntities; ++id) messages.push_back(EntityMessage(id));
  const Bytes header = Prefixed("");
  quendalith::persistence::SnapshotEntry end;
  end.set_is_eof(true);
  const Bytes ending = Prefixed(end.SerializeAsString());

  std::mt19937 random(1216);
  int handed_out = 0;
  int peer_refused = 0;
  for (int edit = 0; edit < 1500; ++edit) {
    std::vector<Bytes> edited = messages;
    Bytes& target = edited[random() % kEntities];
    const std::size_t at = random() % target.size();
    target[at] = static_cast<char>(edit % 2 == 0 ? (target[at] & ~7) | (random() % 8) : random());
    Bytes content = header;
    for (const Bytes& message : edited) content += Prefixed(message);
    content += ending;

    std::istringstream in(Gzip(content));
    BinarySnapshotReader reader(in, 2048);
    // Reading the header reads the first record ahead: a malformed one
    // stops the stream there.
    if (!reader.ReadHeader().ok()) continue;
    // The k-th ReadEntity hands out record k or refuses it.
    for (std::size_t k = 0; k < edited.size() && reader.HasNext(); ++k) {
      std::int64_t id = 0;
      std::set<std::uint32_t> components;
      const bool well_formed = PeerEntity(edited[k], &id, &components);
      if (!well_formed && &edited[k] == &target) ++peer_refused;
      auto entity = reader.ReadEntity();
      if (!entity.ok()) continue;
      ++handed_out;
      ASSERT_TRUE(well_formed) << "edit " << edit << ": record " << k
                               << " is malformed but entity " << entity->entity_id
                               << " was handed out";
      EXPECT_EQ(entity->entity_id, id) << "edit " << edit;
      std::set<std::uint32_t> read;
      for (const auto& component : entity->components) read.insert(component.first);
      EXPECT_EQ(read, components) << "edit " << edit;
    }
  }
  EXPECT_GT(peer_refused, 200);
  EXPECT_GT(handed_out, 5000);
}

}  // namespace
}  // namespace quendalith
