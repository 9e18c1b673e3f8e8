#include "schema_object/pbio_copy.h"

#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_nested.h"
#include "schema_object/pbio_object.h"

namespace pbio {
namespace {

// Refuses copies that would make the destination contain itself.
bool CopyIsSafe(const Pbio_Object* source, Pbio_Object* destination, std::uint64_t first,
                std::uint64_t last) {
  if (source == destination) {
    SetError(destination->root, kErrorCycle);
    return false;
  }
  for (std::uint64_t i = first; i < last; ++i) {
    const Field& record = source->records[i];
    if (record.data_type != kObject) continue;
    switch (FindNested(record.value.object, destination, kMaxDepth)) {
      case Reach::kFound:
        SetError(destination->root, kErrorCycle);
        return false;
      case Reach::kTooDeep:
        SetError(destination->root, kErrorTooDeep);
        return false;
      case Reach::kAbsent:
        break;
    }
  }
  return true;
}

void CopyRecords(const Pbio_Object* source, Pbio_Object* destination, std::uint64_t first,
                 std::uint64_t last) {
  if (!CopyIsSafe(source, destination, first, last)) return;
  for (std::uint64_t i = first; i < last; ++i) {
    const Field& from = source->records[i];
    Field* to = Append(destination, from.field_id, from.count, from.wire_type, from.data_type);
    if (to == nullptr) return;
    *to = from;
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
  return fresh != nullptr ? fresh : pbio::FallbackObject(object->root);
}

std::uint8_t* Pbio_AllocateBuffer(const Pbio_Object* object, std::uint32_t length) {
  void* block = object->root->arena.AllocateBytes(length, 16);
  if (block == nullptr) pbio::SetError(object->root, pbio::kErrorOutOfMemory);
  return static_cast<std::uint8_t*>(block);
}
