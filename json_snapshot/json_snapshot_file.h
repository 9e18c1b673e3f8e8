// The JSON snapshot form: no header and no end marker; each entity's JSON
// value ("__entity_id" plus one member per component, by qualified name)
// followed by one newline. Compact values give one entity per line; indented
// ones (2 spaces) span several lines. Text is UTF-8, written unescaped. A
// reader takes any whitespace between values, or none.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_SNAPSHOT_FILE_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_SNAPSHOT_FILE_H_

#include <istream>
#include <optional>
#include <string_view>
#include <ostream>

#include "json_snapshot/json_tape.h"
#include "json_snapshot/snapshot_io.h"
#include "schema/bundle.h"

namespace quendalith {

// Entities are rejected one by one (code 2): the next value is read from
// where the parser stopped. A read of the file that fails is no end of it:
// HasNext stays true and ReadEntity fails the stream (code 1).
//
// The file is read in blocks into a buffer that holds the rest of the
// current block and the value being read, so memory follows the largest
// entity, not the file. A value is parsed onto a tape (json_tape.h) and
// read from there; whatever the tape declines, and every entity that fails
// to convert, is parsed again from the same place by the JSON library,
// which consumes the text and reports exactly as it does over the stream.
class JsonSnapshotReader final : public SnapshotReader {
 public:
  // Bundle and stream are borrowed and must outlive the reader.
  JsonSnapshotReader(const schema::Bundle& bundle, std::istream& input)
      : bundle_(bundle), input_(input) {}

  SnapshotResult<> ReadHeader() override { return {}; }
  bool HasNext() override;
  SnapshotResult<SnapshotEntityData> ReadEntity() override;

 private:
  class Cursor;

  // True when a byte is there at pos_, reading a block when needed.
  bool Available();
  // Appends one block of the file, first dropping what was consumed;
  // false at the end of the file or once a read failed.
  bool Fill();
  // Takes the stream down after a failed read.
  SnapshotResult<SnapshotEntityData> ReadFailure();
  // The tape path; nullopt when the library must read the value.
  std::optional<SnapshotResult<SnapshotEntityData>> ReadFast();
  SnapshotResult<SnapshotEntityData> ReadSlow();

  const schema::Bundle& bundle_;
  std::istream& input_;
  qsl::vector<char> buffer_;
  std::size_t pos_ = 0;       // next unread byte in buffer_
  bool at_end_ = false;       // a read went past the end (the stream's eof)
  bool input_done_ = false;   // the file has no more bytes
  bool read_failed_ = false;  // ... because a read failed
  bool failure_reported_ = false;
  schema::JsonTape tape_;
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
  // Writes one entity's text and its newline.
  SnapshotResult<> Put(std::int64_t entity_id, std::string_view text);

  const schema::Bundle& bundle_;
  std::ostream& output_;
  std::optional<qsl::string>& last_warning_;
  bool indent_;
  qsl::string text_;  // one entity's text; kept for its storage
};

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_SNAPSHOT_FILE_H_
