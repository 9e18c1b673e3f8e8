#include "schema_object/pbio_copy.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundations/hot_path.h"
#include "foundations/qsl_containers.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_nested.h"
#include "schema_object/pbio_object.h"

namespace pbio {
namespace {

struct Pending {
  const Pbio_Object* object;
  int level;  // first_level for an object held by a copied record
};

// Whether `needle` can be reached from the objects nested in records
// [first, last) of `source`, or lies more than kMaxDepth - first_level levels
// below them.
// One object may be nested in several places, so the walk remembers the
// deepest level it met each object at and goes below it again only from a
// deeper one (at most kMaxDepth times): walking every path instead costs
// 2^depth steps for a chain of objects that each hold the next one twice.
// The walk keeps its own stack, so a long chain cannot exhaust the thread's.
Reach FindInRecords(const Pbio_Object* source, std::uint64_t first, std::uint64_t last,
                    const Pbio_Object* needle, int first_level) {
  quendalith::qsl::vector<Pending> pending;
  quendalith::qsl::unordered_map<const Pbio_Object*, int> deepest;
  auto push_nested = [&](const Pbio_Object* object, std::uint64_t from, std::uint64_t to,
                         int level) {
    for (std::uint64_t i = from; i < to; ++i) {
      const Field& record = object->records[i];
      if (record.data_type == kObject) pending.push_back(Pending{record.value.object, level});
    }
  };
  push_nested(source, first, last, first_level);
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.object == needle) return Reach::kFound;
    if (next.level >= kMaxDepth) return Reach::kTooDeep;
    auto [seen, fresh] = deepest.try_emplace(next.object, next.level);
    if (!fresh) {
      if (seen->second >= next.level) continue;
      seen->second = next.level;
    }
    push_nested(next.object, 0, next.object->count, next.level + 1);
  }
  return Reach::kAbsent;
}

bool HoldsObjects(const Pbio_Object* source, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t i = first; i < last; ++i) {
    if (source->records[i].data_type == kObject) return true;
  }
  return false;
}

// Refuses copies that would make the destination contain itself.
bool CopyIsSafe(const Pbio_Object* source, Pbio_Object* destination, std::uint64_t first,
                std::uint64_t last) {
  if (source == destination) {
    SetError(destination->root, kErrorCycle);
    return false;
  }
  // Scalars, arrays and bytes cannot hold the destination: no walk, no
  // allocation on the common path.
  if (!HoldsObjects(source, first, last)) return true;
  Reach reach;
  try {
    // Copied objects sit below the destination: its own depth counts.
    reach = FindInRecords(source, first, last, destination,
                          static_cast<int>(std::min<std::uint32_t>(destination->depth, kMaxDepth)));
  } catch (const std::bad_alloc&) {
    SetError(destination->root, kErrorOutOfMemory);
    return false;
  }
  switch (reach) {
    case Reach::kFound:
      SetError(destination->root, kErrorCycle);
      return false;
    case Reach::kTooDeep:
      SetError(destination->root, kErrorTooDeep);
      return false;
    case Reach::kAbsent:
      break;
  }
  return true;
}

// Bytes per element of the array data types, 0 for the others.
std::uint64_t ElementSize(DataType data_type) {
  switch (data_type) {
    case kBoolArray:
      return 1;
    case kFloatArray:
    case kInt32Array:
    case kUint32Array:
    case kSint32Array:
      return 4;
    case kDoubleArray:
    case kInt64Array:
    case kUint64Array:
    case kSint64Array:
      return 8;
    default:
      return 0;
  }
}

// A copy into another root must not point into the source root's memory,
// which dies with that root: arrays and bytes in its arena (values read from
// the wire, buffers from Pbio_AllocateBuffer) and its nested objects are
// copied into the destination's root, as scalars are copied by value. An
// object nested in several places is copied once and stays shared within
// the copy. Caller arrays and buffers outside any arena stay referenced.
class CrossRootCopy {
 public:
  explicit CrossRootCopy(Pbio_Root* destination) : root_(destination) {}

  // Makes `record`, a record of `owner`, one the destination root may hold
  // (nested objects at `depth` + 1). False (error text set) when memory
  // runs out.
  bool Adopt(const Pbio_Object* owner, Field& record, std::uint32_t depth) {
    if (record.data_type == kObject) {
      if (record.value.object->root == root_) return true;
      Pbio_Object* copy = CopyObject(record.value.object, depth + 1);
      if (copy == nullptr) return false;
      record.value.object = copy;
      return true;
    }
    if (owner->root == root_) return true;
    const std::uint64_t element = ElementSize(record.data_type);
    std::uint64_t bytes = 0;
    if (element != 0) {
      bytes = element * record.count;
    } else if (record.data_type == kBytes) {
      bytes = record.length;
    }
    if (bytes == 0 || !owner->root->arena.Owns(record.value.pointer)) return true;
    void* copy = root_->arena.AllocateBytes(bytes, element != 0 ? element : 1);
    if (copy == nullptr) {
      SetError(root_, kErrorOutOfMemory);
      return false;
    }
    std::memcpy(copy, record.value.pointer, bytes);
    record.value.pointer = copy;
    return true;
  }

 private:
  // Null (error text set) when memory runs out. The copy's checks ruled out
  // cycles and nesting deeper than kMaxDepth, so the recursion is bounded.
  Pbio_Object* CopyObject(const Pbio_Object* source, std::uint32_t depth) {
    if (auto found = copies_.find(source); found != copies_.end()) return found->second;
    Pbio_Object* copy = NewObject(root_, depth);
    if (copy == nullptr || !ReserveRecords(copy, source->count)) return nullptr;
    copies_.emplace(source, copy);
    for (std::uint64_t i = 0; i < source->count; ++i) {
      Field record = source->records[i];
      if (!Adopt(source, record, depth)) return nullptr;
      copy->records[copy->count++] = record;
    }
    return copy;
  }

  Pbio_Root* root_;
  quendalith::qsl::unordered_map<const Pbio_Object*, Pbio_Object*> copies_;
};

void CopyRecords(const Pbio_Object* source, Pbio_Object* destination, std::uint64_t first,
                 std::uint64_t last) {
  if (!CopyIsSafe(source, destination, first, last)) return;
  const bool across = source->root != destination->root;
  try {
    CrossRootCopy cross(destination->root);
    for (std::uint64_t i = first; i < last; ++i) {
      Field from = source->records[i];
      if (across && !cross.Adopt(source, from, destination->depth)) return;
      Field* to = Append(destination, from.field_id, from.count, from.wire_type, from.data_type);
      if (to == nullptr) return;
      *to = from;
    }
  } catch (const std::bad_alloc&) {
    SetError(destination->root, kErrorOutOfMemory);
  }
}

}  // namespace
}  // namespace pbio

void Pbio_ShallowCopy(const Pbio_Object* source, Pbio_Object* destination) {
  pbio::CopyRecords(source, destination, 0, source->count);
}

void Pbio_ShallowCopyField(const Pbio_Object* source, Pbio_Object* destination,
                           std::uint32_t field_id) {
  pbio::CopyRecords(source, destination, pbio::LowerBound(source, field_id),
                    pbio::UpperBound(source, field_id));
}

QW_HOT_PATH Pbio_Object* Pbio_AllocateObject(const Pbio_Object* object) {
  Pbio_Object* fresh = pbio::NewObject(object->root);
  return fresh != nullptr ? fresh : pbio::FallbackObject();
}

std::uint8_t* Pbio_AllocateBuffer(const Pbio_Object* object, std::uint32_t length) {
  void* block = object->root->arena.AllocateBytes(length, 16);
  if (block == nullptr) pbio::SetError(object->root, pbio::kErrorOutOfMemory);
  return static_cast<std::uint8_t*>(block);
}
