// The JSON snapshot form: no header and no end marker; each entity's JSON
// value ("__entity_id" plus one member per component, by qualified name)
// followed by one newline. Compact values give one entity per line; indented
// ones (2 spaces) span several lines. Text is UTF-8, written unescaped. A
// reader takes any whitespace between values, or none.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_SNAPSHOT_FILE_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_SNAPSHOT_FILE_H_

#include <istream>
#include <optional>
#include <ostream>

#include "json_snapshot/snapshot_io.h"
#include "schema/bundle.h"

namespace quendalith {

// Entities are rejected one by one (code 2): the next value is read from
// where the parser stopped.
class JsonSnapshotReader final : public SnapshotReader {
 public:
  // Bundle and stream are borrowed and must outlive the reader.
  JsonSnapshotReader(const schema::Bundle& bundle, std::istream& input)
      : bundle_(bundle), input_(input) {}

  SnapshotResult<> ReadHeader() override { return {}; }
  bool HasNext() override;
  SnapshotResult<SnapshotEntityData> ReadEntity() override;

 private:
  const schema::Bundle& bundle_;
  std::istream& input_;
};

class JsonSnapshotWriter final : public SnapshotWriter {
 public:
  // Everything is borrowed; `last_warning` receives the warnings of each
  // entity written with warnings.
  JsonSnapshotWriter(const schema::Bundle& bundle, std::ostream& output,
                     std::optional<qsl::string>& last_warning, bool indent)
      : bundle_(bundle), output_(output), last_warning_(last_warning), indent_(indent) {}

  SnapshotResult<> WriteHeader() override { return {}; }
  // Code 2 when the entity cannot be converted (nothing is written); code 1
  // when the file takes the text no more.
  SnapshotResult<> WriteEntity(std::int64_t entity_id,
                               qsl::vector<ComponentDataHandle> handles) override;
  SnapshotResult<> Finish() override { return {}; }

 private:
  const schema::Bundle& bundle_;
  std::ostream& output_;
  std::optional<qsl::string>& last_warning_;
  bool indent_;
};

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_SNAPSHOT_FILE_H_
