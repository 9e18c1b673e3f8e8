#include "schema_object/pbio_nested.h"

#include <cstring>

#include "foundations/qsl_containers.h"

#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_object.h"
#include "schema_object/pbio_wire.h"

namespace pbio {
namespace {

Pbio_Object* NewOrFallback(Pbio_Root* root, std::uint32_t depth = 0) {
  Pbio_Object* object = NewObject(root, depth);
  return object != nullptr ? object : FallbackObject();
}

// Merges the sorted records of `source` into the sorted records of `target`,
// whose array has room for both; equal ids keep target's records first.
void MergeRecords(Pbio_Object* target, const Pbio_Object* source) {
  Field* out = target->records;
  const Field* in = source->records;
  std::uint64_t i = target->count;
  std::uint64_t j = source->count;
  std::uint64_t k = i + j;
  while (j > 0) {
    if (i > 0 && out[i - 1].field_id > in[j - 1].field_id) {
      out[--k] = out[--i];
    } else {
      out[--k] = in[--j];
    }
  }
  target->count += source->count;
}

}  // namespace

namespace {

// Walks every path; null `budget` steps left means the walk gave up.
Reach WalkPaths(const Pbio_Object* haystack, const Pbio_Object* needle, int depth_left,
                int* budget) {
  if (haystack == needle) return Reach::kFound;
  if (depth_left <= 0) return Reach::kTooDeep;
  for (std::uint64_t i = 0; i < haystack->count; ++i) {
    const Field& record = haystack->records[i];
    if (record.data_type != kObject) continue;
    if (--*budget < 0) return Reach::kAbsent;
    const Reach reach = WalkPaths(record.value.object, needle, depth_left - 1, budget);
    if (reach != Reach::kAbsent || *budget < 0) return reach;
  }
  return Reach::kAbsent;
}

// Visits each object again only with more levels left than before, so a
// chain of objects that each hold the next one twice costs steps in
// proportion to its length, not 2^length. Keeps its own stack.
Reach WalkObjects(const Pbio_Object* haystack, const Pbio_Object* needle, int depth_left) {
  struct Pending {
    const Pbio_Object* object;
    int depth_left;
  };
  quendalith::qsl::vector<Pending> pending;
  quendalith::qsl::unordered_map<const Pbio_Object*, int> most_left;
  pending.push_back(Pending{haystack, depth_left});
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.object == needle) return Reach::kFound;
    if (next.depth_left <= 0) return Reach::kTooDeep;
    auto [seen, fresh] = most_left.try_emplace(next.object, next.depth_left);
    if (!fresh) {
      if (seen->second >= next.depth_left) continue;
      seen->second = next.depth_left;
    }
    for (std::uint64_t i = 0; i < next.object->count; ++i) {
      const Field& record = next.object->records[i];
      if (record.data_type == kObject) {
        pending.push_back(Pending{record.value.object, next.depth_left - 1});
      }
    }
  }
  return Reach::kAbsent;
}

}  // namespace

void WrapObject(Pbio_Object* wrapper, std::uint32_t field_id, Pbio_Object* value) {
  Field* record = Append(wrapper, field_id, 0, kWireLengthDelimited, kObject);
  if (record != nullptr) record->value.object = value;
}

Reach FindNested(const Pbio_Object* haystack, const Pbio_Object* needle, int depth_left) {
  // Small trees are walked path by path without allocating; objects shared
  // along many paths fall to the walk that remembers what it visited.
  constexpr int kPathSteps = 1024;
  int budget = kPathSteps;
  const Reach reach = WalkPaths(haystack, needle, depth_left, &budget);
  return budget >= 0 ? reach : WalkObjects(haystack, needle, depth_left);
}

}  // namespace pbio

void Pbio_AddObject(Pbio_Object* object, std::uint32_t field_id, Pbio_Object* child) {
  switch (pbio::FindNested(child, object, pbio::kMaxDepth)) {
    case pbio::Reach::kFound:
      pbio::SetError(object->root, pbio::kErrorCycle);
      return;
    case pbio::Reach::kTooDeep:
      pbio::SetError(object->root, pbio::kErrorTooDeep);
      return;
    case pbio::Reach::kAbsent:
      break;
  }
  pbio::Field* record =
      pbio::Append(object, field_id, 0, pbio::kWireLengthDelimited, pbio::kObject);
  if (record != nullptr) record->value.object = child;
}

Pbio_Object* Pbio_AddNewObject(Pbio_Object* object, std::uint32_t field_id) {
  // A refused add (too deep, an id that cannot be encoded) hands out an
  // object attached to nothing: writes into it go nowhere, and its error
  // text, the root's, names the cause. One deeper still refuses again.
  if (object->depth >= static_cast<std::uint32_t>(pbio::kMaxDepth)) {
    pbio::SetError(object->root, pbio::kErrorAddTooDeep);
    return pbio::NewOrFallback(object->root, object->depth + 1);
  }
  Pbio_Object* child = pbio::NewObject(object->root, object->depth + 1);
  if (child == nullptr) return pbio::FallbackObject();
  pbio::Field* record =
      pbio::Append(object, field_id, 0, pbio::kWireLengthDelimited, pbio::kObject);
  if (record == nullptr) {
    // Out of memory gives the shared empty object, as any call that must
    // return an object: the caller's writes then fail instead of filling
    // an object that no field holds.
    if (object->root->error == pbio::kErrorOutOfMemory) return pbio::FallbackObject();
    return child;
  }
  record->value.object = child;
  return child;
}

std::uint32_t Pbio_GetObjectCount(const Pbio_Object* object, std::uint32_t field_id) {
  std::uint32_t total = 0;
  if (pbio::KeptCount(object, field_id, pbio::kInterpretObject, &total)) return total;
  auto* mutable_object = const_cast<Pbio_Object*>(object);
  pbio::Field* record = pbio::FindField(mutable_object, field_id, 0, pbio::kInterpretObject);
  pbio::Field* const end = mutable_object->records + mutable_object->count;
  for (; record != end && record->field_id == field_id; ++record) {
    total += pbio::ElementCount(mutable_object->root, *record, pbio::kInterpretObject);
  }
  pbio::KeepCount(mutable_object, field_id, pbio::kInterpretObject, total);
  return total;
}

Pbio_Object* Pbio_IndexObject(Pbio_Object* object, std::uint32_t field_id, std::uint32_t index) {
  pbio::Field* record = pbio::FindField(object, field_id, index, pbio::kInterpretObject);
  if (record == object->records + object->count) return pbio::NewOrFallback(object->root);
  if (record->data_type == pbio::kObject) return record->value.object;
  // Opening the bytes would nest deeper than any write accepts: they stay
  // bytes (written back as read) and the reader gets an empty object.
  if (object->depth >= static_cast<std::uint32_t>(pbio::kMaxDepth)) {
    pbio::SetError(object->root, pbio::kErrorReadTooDeep);
    return pbio::NewOrFallback(object->root);
  }
  Pbio_Object* child = pbio::NewObject(object->root, object->depth + 1);
  if (child == nullptr) return pbio::FallbackObject();
  // A malformed message keeps the fields before the fault; the root's error
  // text tells the caller.
  (void)pbio::MergeBuffer(child, static_cast<const std::uint8_t*>(record->value.pointer),
                          record->length);
  record->data_type = pbio::kObject;
  record->value.object = child;
  record->count = 0;
  // The record no longer counts as bytes or as a packed run (it still
  // counts as one object, so a kept object count stays).
  const pbio::InterpretationType held = object->cursor.interpretation;
  if (held != pbio::kInterpretNone && held != pbio::kInterpretObject) {
    object->cursor = pbio::LookupCursor{};
  }
  if (object->counted.interpretation != pbio::kInterpretObject) pbio::ForgetCount(object);
  // Written out again, the parsed bytes need not keep their length.
  pbio::DropNote(object);
  return child;
}

Pbio_Object* Pbio_GetObject(Pbio_Object* object, std::uint32_t field_id) {
  const std::uint32_t occurrences = Pbio_GetObjectCount(object, field_id);
  if (occurrences == 0) return pbio::NewOrFallback(object->root);
  if (occurrences == 1) return Pbio_IndexObject(object, field_id, 0);
  // Occurrences that may not be opened here must not be merged away either:
  // they stay as they are, and the reader gets an empty object.
  if (object->depth >= static_cast<std::uint32_t>(pbio::kMaxDepth)) {
    const std::uint64_t first = pbio::LowerBound(object, field_id);
    for (std::uint64_t r = first; r < object->count && object->records[r].field_id == field_id;
         ++r) {
      if (object->records[r].data_type == pbio::kBytes) {
        pbio::SetError(object->root, pbio::kErrorReadTooDeep);
        return pbio::NewOrFallback(object->root);
      }
    }
  }
  std::uint64_t records = 0;
  for (std::uint32_t i = 0; i < occurrences; ++i) {
    records += Pbio_IndexObject(object, field_id, i)->count;
  }
  if (records > pbio::kMaxRecords) {
    pbio::SetError(object->root, pbio::kErrorOutOfMemory);
    return pbio::FallbackObject();
  }
  Pbio_Object* merged = pbio::NewObject(object->root, object->depth + 1);
  if (merged == nullptr) return pbio::FallbackObject();
  if (records != 0) {
    merged->records = static_cast<pbio::Field*>(
        object->root->arena.AllocateBytes(records * sizeof(pbio::Field), alignof(pbio::Field)));
    if (merged->records == nullptr) {
      pbio::SetError(object->root, pbio::kErrorOutOfMemory);
      return pbio::FallbackObject();
    }
    merged->capacity = static_cast<std::uint32_t>(records);
  }
  const std::uint64_t first = pbio::LowerBound(object, field_id);
  for (std::uint64_t r = first; r < object->count && object->records[r].field_id == field_id; ++r) {
    if (object->records[r].data_type == pbio::kObject) {
      pbio::MergeRecords(merged, object->records[r].value.object);
    }
  }
  Pbio_ClearField(object, field_id);
  // The cleared slots guarantee room: this append allocates nothing.
  pbio::Field* record =
      pbio::Append(object, field_id, 0, pbio::kWireLengthDelimited, pbio::kObject);
  if (record != nullptr) record->value.object = merged;
  return merged;
}
