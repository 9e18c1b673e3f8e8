#include "json_snapshot/json_snapshot_file.h"

#include <cstdio>
#include <iterator>
#include <new>

#include "foundations/isprintf.h"
#include "json_snapshot/json_reader.h"
#include "json_snapshot/json_text_writer.h"
#include "json_snapshot/json_writer.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

using schema::ErrorList;
using schema::Json;
using schema::SchemaPathNode;

}  // namespace

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// The white space the stream's skip passes over.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Adds to `data` each component the conversion reads, in a fresh root.
auto ComponentSink(SnapshotEntityData& data) {
  return [&data](std::uint32_t component_id) -> worker::c::Schema_Object* {
    worker::c::Schema_ComponentData* component = worker::c::Schema_CreateComponentData();
    // Out of memory: the stream's boundary turns it into a bad stream.
    if (component == nullptr) throw std::bad_alloc();
    data.components.emplace_back(component_id, OwnedComponentData(component));
    return worker::c::Schema_GetComponentDataFields(component);
  };
}

// A component whose root recorded a failed write holds less than the text
// (memory ran out): the entity is not handed out short of it.
void ThrowIfAWriteWasLost(const SnapshotEntityData& data) {
  for (const auto& [component_id, component] : data.components) {
    if (worker::c::Schema_ComponentDataGetError(component.get()) != nullptr) {
      throw std::bad_alloc();  // the stream's boundary turns it into a bad stream
    }
  }
}

}  // namespace

// An input iterator over the reader's bytes for the JSON library's parser:
// it takes one byte per step, as the parser takes them from a stream, and
// marks the end the way a stream sets its end-of-file flag.
class JsonSnapshotReader::Cursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Cursor(JsonSnapshotReader* reader, bool end) : reader_(reader), end_(end) {}
  const char& operator*() const { return reader_->buffer_[reader_->pos_]; }
  Cursor& operator++() {
    ++reader_->pos_;
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    ++*this;
    return before;
  }
  // Only ever compared with the end.
  bool operator==(const Cursor& other) const { return AtEnd() == other.AtEnd(); }
  bool operator!=(const Cursor& other) const { return !(*this == other); }

 private:
  bool AtEnd() const {
    if (end_) return true;
    if (reader_->Available()) return false;
    reader_->at_end_ = true;
    return true;
  }

  JsonSnapshotReader* reader_;
  bool end_;
};

bool JsonSnapshotReader::Fill() {
  if (input_done_) return false;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadBlock);
  input_.read(buffer_.data() + old_size, static_cast<std::streamsize>(kReadBlock));
  // The bytes before a failed read are good; the failure shows after them.
  const auto got = static_cast<std::size_t>(input_.gcount());
  buffer_.resize(old_size + got);
  if (input_.bad()) read_failed_ = true;
  if (got == 0 || read_failed_) input_done_ = true;
  return got != 0;
}

bool JsonSnapshotReader::Available() { return pos_ < buffer_.size() || Fill(); }

bool JsonSnapshotReader::HasNext() {
  if (!at_end_) {
    for (;;) {
      if (!Available()) {
        at_end_ = true;
        break;
      }
      if (!IsSpace(buffer_[pos_])) return true;
      ++pos_;
    }
  }
  // A failed read must not pass for the end of the file: ReadEntity tells.
  return read_failed_ && !failure_reported_;
}

SnapshotResult<SnapshotEntityData> JsonSnapshotReader::ReadFailure() {
  failure_reported_ = true;
  return BadSnapshot("Could not read from the snapshot file.");
}

SnapshotResult<SnapshotEntityData> JsonSnapshotReader::ReadEntity() {
  if (read_failed_ && !Available()) return ReadFailure();
  auto result = [this] {
    if (auto fast = ReadFast()) return std::move(*fast);
    return ReadSlow();
  }();
  // A value that the failed read cut short is not the entity's fault.
  if (!result.ok() && read_failed_ && at_end_) return ReadFailure();
  return result;
}

std::optional<SnapshotResult<SnapshotEntityData>> JsonSnapshotReader::ReadFast() {
  // Entities are objects; anything else is for the library to judge.
  if (!Available() || buffer_[pos_] != '{') return std::nullopt;
  std::size_t consumed = 0;
  for (;;) {
    const std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
    const auto status = tape_.Parse(rest, false, consumed);
    if (status == schema::JsonTape::Status::kParsed) break;
    if (status == schema::JsonTape::Status::kDeclined) return std::nullopt;
    if (!Fill()) return std::nullopt;  // cut short: the library reports
  }
  ErrorList errors;
  schema::JsonReadContext context{&bundle_, &errors};
  SnapshotEntityData data;
  auto add_component = ComponentSink(data);
  std::optional<std::int64_t> entity_id;
  const bool read = schema::ReadEntityFromTape(context, tape_, add_component, entity_id);
  ThrowIfAWriteWasLost(data);
  if (!read) return std::nullopt;
  // The library stops right after an object's closing brace too.
  pos_ += consumed;
  if (!entity_id) return InvalidSnapshotData("Entity does not have an entity ID.");
  data.entity_id = *entity_id;
  return data;
}

SnapshotResult<SnapshotEntityData> JsonSnapshotReader::ReadSlow() {
  using Adapter = nlohmann::detail::iterator_input_adapter<Cursor>;
  Json value;
  try {
    // Not strict: the parse ends with the first whole value and leaves the
    // rest for the next call.
    nlohmann::detail::parser<Json, Adapter>(Adapter(Cursor(this, false), Cursor(this, true)))
        .parse(false, value);
  } catch (const Json::exception& e) {
    return InvalidSnapshotData(qsl::string("Failed to parse JSON entity. Error: ") + e.what());
  }
  ErrorList errors;
  schema::JsonReadContext context{&bundle_, &errors};
  SnapshotEntityData data;
  auto add_component = ComponentSink(data);
  std::optional<std::int64_t> entity_id;
  const bool read =
      schema::ReadEntityFromJson(context, SchemaPathNode(), value, add_component, entity_id);
  ThrowIfAWriteWasLost(data);
  if (!read) {
    return InvalidSnapshotData("Entity contains invalid JSON. Errors:\n" + errors.Str());
  }
  if (!entity_id) return InvalidSnapshotData("Entity does not have an entity ID.");
  data.entity_id = *entity_id;
  return data;
}

SnapshotResult<> JsonSnapshotWriter::WriteEntity(std::int64_t entity_id,
                                                 qsl::vector<ComponentDataHandle> handles) {
  // A handle without schema data and no way to make it is never read.
  for (ComponentDataHandle& handle : handles) {
    if (handle.EnsureSerialized() == nullptr) {
      return InvalidSnapshotData(qsl::isprintf("Failed to serialize component %u in entity %ld.",
                                               handle.metadata().component_id,
                                               static_cast<long>(entity_id)));
    }
  }
  ErrorList warnings;
  ErrorList errors;
  schema::JsonWriteContext context{&bundle_, &warnings, &errors};
  std::size_t position = 0;
  auto next_component = [&handles, &position](std::uint32_t& component_id) {
    if (position == handles.size()) return static_cast<worker::c::Schema_Object*>(nullptr);
    ComponentDataHandle& handle = handles[position++];
    component_id = handle.metadata().component_id;
    return worker::c::Schema_GetComponentDataFields(handle.schema());
  };
  // Straight to text when the entity converts without a message; else
  // through a tree, which reports.
  text_.clear();
  {
    schema::JsonTextWriter writer(bundle_, indent_ ? 2 : -1, text_);
    if (writer.WriteEntity(entity_id, next_component)) return Put(entity_id, text_);
  }
  position = 0;
  Json value;
  const bool converted =
      schema::WriteEntityToJson(context, SchemaPathNode(), entity_id, next_component, value);
  if (!warnings.Empty()) last_warning_ = warnings.Str();
  if (!converted) return InvalidSnapshotData("Entity can't be saved to JSON. Errors:\n" + errors.Str());
  Json::string_t text;
  try {
    text = indent_ ? value.dump(2) : value.dump();
  } catch (const Json::exception& e) {
    return InvalidSnapshotData(qsl::string("Entity can't be saved to JSON: ") + e.what());
  }
  return Put(entity_id, text);
}

SnapshotResult<> JsonSnapshotWriter::Put(std::int64_t entity_id, std::string_view text) {
  output_.write(text.data(), static_cast<std::streamsize>(text.size()));
  output_.put(output_.widen('\n'));
  // No flush per entity: the stream's file has no name until the snapshot
  // is complete (snapshot_output_file.h), so bytes handed to the system
  // early are seen by no one, and a write syscall per entity cost more
  // than the rest of the writing. The stream's buffer goes out when full
  // and at the end; a write that fails then fails the entity in hand, and
  // the stream with it, so a full disk never passes as a saved snapshot.
  if (!output_.good()) {
    return BadSnapshot(qsl::isprintf("Could not write entity %ld to the snapshot file.",
                                     static_cast<long>(entity_id)));
  }
  return {};
}

}  // namespace quendalith
