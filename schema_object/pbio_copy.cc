#include "schema_object/pbio_copy.h"

#include <cstring>
#include <new>

#include "foundations/qsl_containers.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_nested.h"
#include "schema_object/pbio_object.h"

namespace pbio {
namespace {

struct Pending {
  const Pbio_Object* object;
  int level;  // 0 for an object held by a copied record
};

// Whether `needle` can be reached from the objects nested in records
// [first, last) of `source`, or lies more than kMaxDepth levels below them.
// One object may be nested in several places, so the walk remembers the
// deepest level it met each object at and goes below it again only from a
// deeper one (at most kMaxDepth times): walking every path instead costs
// 2^depth steps for a chain of objects that each hold the next one twice.
// The walk keeps its own stack, so a long chain cannot exhaust the thread's.
Reach FindInRecords(const Pbio_Object* source, std::uint64_t first, std::uint64_t last,
                    const Pbio_Object* needle) {
  quendalith::qsl::vector<Pending> pending;
  quendalith::qsl::unordered_map<const Pbio_Object*, int> deepest;
  auto push_nested = [&](const Pbio_Object* object, std::uint64_t from, std::uint64_t to,
                         int level) {
    for (std::uint64_t i = from; i < to; ++i) {
      const Field& record = object->records[i];
      if (record.data_type == kObject) pending.push_back(Pending{record.value.object, level});
    }
  };
  push_nested(source, first, last, 0);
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
    reach = FindInRecords(source, first, last, destination);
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

// An array in the source root's own arena (the values of an unpacked field
// read from the wire) dies with that root: a copy into another root takes
// its own copy, just as scalars are copied by value. False only when memory
// runs out.
bool ArrayForDestination(const Field& record, const Pbio_Object* source,
                         Pbio_Object* destination, const void** array) {
  *array = record.value.pointer;
  const std::uint64_t element = ElementSize(record.data_type);
  if (element == 0 || record.count == 0 || source->root == destination->root ||
      !source->root->arena.Owns(record.value.pointer)) {
    return true;
  }
  const std::uint64_t bytes = element * record.count;
  void* copy = destination->root->arena.AllocateBytes(bytes, element);
  if (copy == nullptr) {
    SetError(destination->root, kErrorOutOfMemory);
    return false;
  }
  std::memcpy(copy, record.value.pointer, bytes);
  *array = copy;
  return true;
}

void CopyRecords(const Pbio_Object* source, Pbio_Object* destination, std::uint64_t first,
                 std::uint64_t last) {
  if (!CopyIsSafe(source, destination, first, last)) return;
  for (std::uint64_t i = first; i < last; ++i) {
    const Field& from = source->records[i];
    const void* array = nullptr;
    if (!ArrayForDestination(from, source, destination, &array)) return;
    Field* to = Append(destination, from.field_id, from.count, from.wire_type, from.data_type);
    if (to == nullptr) return;
    *to = from;
    if (ElementSize(from.data_type) != 0) to->value.pointer = array;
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

Pbio_Object* Pbio_AllocateObject(const Pbio_Object* object) {
  Pbio_Object* fresh = pbio::NewObject(object->root);
  return fresh != nullptr ? fresh : pbio::FallbackObject();
}

std::uint8_t* Pbio_AllocateBuffer(const Pbio_Object* object, std::uint32_t length) {
  void* block = object->root->arena.AllocateBytes(length, 16);
  if (block == nullptr) pbio::SetError(object->root, pbio::kErrorOutOfMemory);
  return static_cast<std::uint8_t*>(block);
}
