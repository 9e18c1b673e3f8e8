#include "schema_object/pbio_typed.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "foundations/hot_path.h"
#include "schema_object/pbio_object.h"
#include "schema_object/pbio_wire.h"

namespace pbio {
namespace {

enum class Family { kFixed32, kFixed64, kVarint };

// Reads are logically const; they move the cursor and cache counts.
Pbio_Object* Mutable(const Pbio_Object* object) { return const_cast<Pbio_Object*>(object); }

template <typename T>
T Load(const void* array, std::uint32_t index) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(array) + sizeof(T) * index, sizeof(T));
  return value;
}

template <typename T>
T LoadLittleEndian(const void* bytes, std::uint32_t index) {
  const auto* p = static_cast<const std::uint8_t*>(bytes) + sizeof(T) * index;
  T value = 0;
  for (std::size_t b = 0; b < sizeof(T); ++b) value |= static_cast<T>(static_cast<T>(p[b]) << (8 * b));
  return value;
}

template <typename To, typename From>
To BitCast(From from) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}

// One trait per schema type: how a value is stored by an add and how it is
// recovered from an element's bits.
//
// The fixed-width types keep their bits as they are, 4 or 8 bytes.
template <typename T, DataType kListType>
struct FixedType {
  using V = T;
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  static constexpr Family kFamily = sizeof(T) == 4 ? Family::kFixed32 : Family::kFixed64;
  static constexpr WireType kWire = sizeof(T) == 4 ? kWireFixed32 : kWireFixed64;
  static constexpr DataType kList = kListType;
  static std::uint64_t Store(V v) { return BitCast<Bits>(v); }
  static V FromBits(Bits bits) { return BitCast<V>(bits); }
};
using FloatType = FixedType<float, kFloatArray>;
using Fixed32Type = FixedType<std::uint32_t, kUint32Array>;
using Sfixed32Type = FixedType<std::int32_t, kInt32Array>;
using DoubleType = FixedType<double, kDoubleArray>;
using Fixed64Type = FixedType<std::uint64_t, kUint64Array>;
using Sfixed64Type = FixedType<std::int64_t, kInt64Array>;

struct BoolType {
  using V = std::uint8_t;
  static constexpr Family kFamily = Family::kVarint;
  static constexpr WireType kWire = kWireVarint;
  static constexpr DataType kList = kBoolArray;
  static std::uint64_t Store(V v) { return v != 0 ? 1 : 0; }
  static V FromVarint(std::uint64_t v) { return v != 0 ? 1 : 0; }
  static V FromOwn(const void* array, std::uint32_t i) { return Load<std::uint8_t>(array, i) != 0 ? 1 : 0; }
};

// The plain varint types store the value's unsigned bits (an int32 as 32
// bits, not sign-extended) and cut a varint to their width.
template <typename T, DataType kListType>
struct VarintType {
  using V = T;
  using Unsigned = std::make_unsigned_t<T>;
  static constexpr Family kFamily = Family::kVarint;
  static constexpr WireType kWire = kWireVarint;
  static constexpr DataType kList = kListType;
  static std::uint64_t Store(V v) { return static_cast<Unsigned>(v); }
  static V FromVarint(std::uint64_t v) { return static_cast<V>(static_cast<Unsigned>(v)); }
  static V FromOwn(const void* array, std::uint32_t i) { return Load<V>(array, i); }
};
using Int32Type = VarintType<std::int32_t, kInt32Array>;
using Int64Type = VarintType<std::int64_t, kInt64Array>;
using Uint32Type = VarintType<std::uint32_t, kUint32Array>;
using Uint64Type = VarintType<std::uint64_t, kUint64Array>;

struct Sint32Type {
  using V = std::int32_t;
  static constexpr Family kFamily = Family::kVarint;
  static constexpr WireType kWire = kWireVarint;
  static constexpr DataType kList = kSint32Array;
  static std::uint64_t Store(V v) { return ZigZag32(v); }
  static V FromVarint(std::uint64_t v) { return UnZigZag32(static_cast<std::uint32_t>(v)); }
  static V FromOwn(const void* array, std::uint32_t i) { return Load<V>(array, i); }
};
struct Sint64Type {
  using V = std::int64_t;
  static constexpr Family kFamily = Family::kVarint;
  static constexpr WireType kWire = kWireVarint;
  static constexpr DataType kList = kSint64Array;
  static std::uint64_t Store(V v) { return ZigZag64(v); }
  static V FromVarint(std::uint64_t v) { return UnZigZag64(v); }
  static V FromOwn(const void* array, std::uint32_t i) { return Load<V>(array, i); }
};

template <typename Type>
constexpr InterpretationType Interpretation() {
  if constexpr (Type::kFamily == Family::kFixed32) return kInterpretFixed32;
  if constexpr (Type::kFamily == Family::kFixed64) return kInterpretFixed64;
  return kInterpretVarint;
}

// Reads one element of a record that holds elements of Type's family.
template <typename Type>
typename Type::V ReadElement(const Field& record, std::uint32_t offset, std::uint32_t byte) {
  const void* pointer = record.value.pointer;
  if constexpr (Type::kFamily == Family::kFixed32) {
    std::uint32_t bits;
    if (record.data_type == kBytes) {
      bits = LoadLittleEndian<std::uint32_t>(pointer, offset);
    } else if (record.data_type == kScalar) {
      bits = static_cast<std::uint32_t>(record.value.scalar);
    } else {
      bits = Load<std::uint32_t>(pointer, offset);
    }
    return Type::FromBits(bits);
  } else if constexpr (Type::kFamily == Family::kFixed64) {
    std::uint64_t bits;
    if (record.data_type == kBytes) {
      bits = LoadLittleEndian<std::uint64_t>(pointer, offset);
    } else if (record.data_type == kScalar) {
      bits = record.value.scalar;
    } else {
      bits = Load<std::uint64_t>(pointer, offset);
    }
    return Type::FromBits(bits);
  } else {
    if (record.data_type == Type::kList) return Type::FromOwn(pointer, offset);
    if (record.data_type == kScalar) return Type::FromVarint(record.value.scalar);
    return Type::FromVarint(ReadVarintEncodedField(record, offset, byte));
  }
}

template <typename Type>
void Add(Pbio_Object* object, std::uint32_t field_id, typename Type::V value) {
  Field* record = Append(object, field_id, 1, Type::kWire, kScalar);
  if (record != nullptr) record->value.scalar = Type::Store(value);
}

template <typename Type>
void AddList(Pbio_Object* object, std::uint32_t field_id, const typename Type::V* values,
             std::uint32_t count) {
  Field* record = Append(object, field_id, count, Type::kWire, Type::kList);
  if (record != nullptr) record->value.pointer = values;
}

// Most messages hold each id of a dense range once: the field's record then
// sits at id - first id. The record there when it is the only one of its
// id; null otherwise. Needs no cursor.
inline Field* DenseLoneRecord(const Pbio_Object* object, std::uint32_t field_id) {
  const std::uint64_t used = object->count;
  if (used == 0) return nullptr;
  Field* const records = object->records;
  const std::uint64_t guess = std::uint64_t{field_id} - records[0].field_id;
  if (guess < used && records[guess].field_id == field_id &&
      (guess == 0 || records[guess - 1].field_id != field_id) &&
      (guess + 1 == used || records[guess + 1].field_id != field_id)) {
    return records + guess;
  }
  return nullptr;
}

// The field's record when it is the only one of its id and sits at the
// cursor or just behind it, as when fields are read in ascending order: a
// few compares instead of a lookup. Null otherwise, with `absent` set when
// the id has no record (the cursor then notes where it would be).
Field* LoneRecordNearCursor(Pbio_Object* object, std::uint32_t field_id, bool* absent) {
  if (Field* dense = DenseLoneRecord(object, field_id)) return dense;
  LookupCursor& cursor = object->cursor;
  const std::uint64_t used = object->count;
  if (used == 0) return nullptr;
  Field* const records = object->records;
  std::uint64_t at = cursor.record_index;
  if (cursor.field_id >= field_id || at >= used) return nullptr;
  if (records[at].field_id < field_id) ++at;
  if (at == used || records[at].field_id > field_id) {
    cursor = LookupCursor{field_id, 0, kInterpretNone, static_cast<std::uint32_t>(at), 0, 0};
    *absent = true;
    return nullptr;
  }
  if (records[at].field_id != field_id || (at + 1 != used && records[at + 1].field_id == field_id)) {
    return nullptr;
  }
  return records + at;
}

// Leaves the cursor on the first element of `record`, the first of its id,
// or just on the id when the record has no element of the interpretation.
void PointCursorAt(Pbio_Object* object, const Field* record, std::uint32_t elements,
                   InterpretationType interpretation) {
  object->cursor =
      LookupCursor{record->field_id, 0, elements != 0 ? interpretation : kInterpretNone,
                   static_cast<std::uint32_t>(record - object->records), 0, 0};
}

std::uint32_t CountElements(const Pbio_Object* object, std::uint32_t field_id,
                            InterpretationType interpretation) {
  std::uint32_t total = 0;
  if (KeptCount(object, field_id, interpretation, &total)) return total;
  Pbio_Object* mutable_object = Mutable(object);
  bool absent = false;
  if (Field* lone = LoneRecordNearCursor(mutable_object, field_id, &absent)) {
    const std::uint32_t n = ElementCount(mutable_object->root, *lone, interpretation);
    PointCursorAt(mutable_object, lone, n, interpretation);
    KeepCount(mutable_object, field_id, interpretation, n);
    return n;
  }
  if (absent) return 0;
  Field* record = FindField(mutable_object, field_id, 0, interpretation);
  Field* const end = mutable_object->records + mutable_object->count;
  for (; record != end && record->field_id == field_id; ++record) {
    total += ElementCount(mutable_object->root, *record, interpretation);
  }
  KeepCount(mutable_object, field_id, interpretation, total);
  return total;
}

template <typename Type>
typename Type::V Index(const Pbio_Object* object, std::uint32_t field_id, std::uint32_t index) {
  Pbio_Object* mutable_object = Mutable(object);
  const Field* record = FindField(mutable_object, field_id, index, Interpretation<Type>());
  if (record == mutable_object->records + mutable_object->count) return typename Type::V{};
  const LookupCursor& cursor = mutable_object->cursor;
  return ReadElement<Type>(*record, cursor.element_offset, cursor.byte_offset);
}

// The last element: one lookup of the field's first record, then a walk
// over its records to the last one that holds elements. The cursor stays on
// the first element, a position any later read may start from.
template <typename Type>
[[gnu::noinline]] typename Type::V LastByLookup(Pbio_Object* object, std::uint32_t field_id) {
  constexpr InterpretationType kInterpretation = Interpretation<Type>();
  Field* record = FindField(object, field_id, 0, kInterpretation, false);
  Field* const end = object->records + object->count;
  Field* last = nullptr;
  std::uint32_t last_count = 0;
  for (; record != end && record->field_id == field_id; ++record) {
    const std::uint32_t n = ElementCount(nullptr, *record, kInterpretation);
    if (n != 0) {
      last = record;
      last_count = n;
    }
  }
  if (last == nullptr) return typename Type::V{};
  std::uint32_t byte = 0;
  if (kInterpretation == kInterpretVarint && last->data_type == kBytes) {
    byte = SkipVarints(static_cast<const std::uint8_t*>(last->value.pointer), last->length, 0,
                       last_count - 1);
  }
  return ReadElement<Type>(*last, last_count - 1, byte);
}

// The field's last record when it sits at its dense position (id - first
// id) and is a scalar of Type's wire type: a few compares, no cursor. Only
// the next record matters: earlier records of the id hold earlier elements.
template <typename Type>
inline const Field* DenseLastScalar(const Pbio_Object* object, std::uint32_t field_id) {
  const std::uint64_t used = object->count;
  if (used == 0) return nullptr;
  const Field* const records = object->records;
  const std::uint64_t at = std::uint64_t{field_id} - records[0].field_id;
  if (at >= used) return nullptr;
  const Field* const record = records + at;
  // Id, wire type, data type and the reserved bytes (written as zero by
  // whatever makes a record) side by side: one compare. A record that
  // somehow differs there only takes the lookup below.
  std::uint64_t head;
  std::memcpy(&head, reinterpret_cast<const unsigned char*>(record), sizeof head);
  static_assert(offsetof(Field, wire_type) == 4 && offsetof(Field, data_type) == 5 &&
                offsetof(Field, reserved) == 6 && sizeof(WireType) == 1 &&
                sizeof(DataType) == 1);
  if (head != (field_id | std::uint64_t{Type::kWire} << 32 | std::uint64_t{kScalar} << 40)) {
    return nullptr;
  }
  if (at + 1 != used && record[1].field_id == field_id) return nullptr;
  return record;
}

// A field held by one scalar record near the cursor is read directly, the
// cursor ending where LastByLookup would leave it; anything else is looked up.
template <typename Type>
[[gnu::noinline]] typename Type::V LastNearCursor(Pbio_Object* object, std::uint32_t field_id) {
  bool absent = false;
  if (const Field* lone = LoneRecordNearCursor(object, field_id, &absent)) {
    if (lone->data_type == kScalar && lone->wire_type == Type::kWire && lone->count == 1) {
      PointCursorAt(object, lone, 1, Interpretation<Type>());
      return ReadElement<Type>(*lone, 0, 0);
    }
  } else if (absent) {
    return typename Type::V{};
  }
  return LastByLookup<Type>(object, field_id);
}

// The last element of a field. A scalar at its dense position (the common
// case of a message read field by field) is read without touching the
// cursor: no store for the next read to wait on. The cursor keeps an
// earlier position, which is still true of the unchanged records.
template <typename Type>
typename Type::V Last(const Pbio_Object* object, std::uint32_t field_id) {
  if (const Field* dense = DenseLastScalar<Type>(object, field_id)) {
    if constexpr (Type::kFamily == Family::kVarint) {
      return Type::FromVarint(dense->value.scalar);
    } else if constexpr (Type::kFamily == Family::kFixed32) {
      return Type::FromBits(static_cast<std::uint32_t>(dense->value.scalar));
    } else {
      return Type::FromBits(dense->value.scalar);
    }
  }
  return LastNearCursor<Type>(Mutable(object), field_id);
}

// Every element of one record, in order.
template <typename Type>
typename Type::V* CopyElements(Field& record, std::uint32_t n, typename Type::V* out) {
  const void* pointer = record.value.pointer;
  if constexpr (Type::kFamily == Family::kVarint) {
    switch (record.data_type) {
      case kBytes: {
        const auto* p = static_cast<const std::uint8_t*>(pointer);
        const std::uint8_t* const bytes_end = p + record.length;
        // The count guarantees n whole varints.
        for (std::uint32_t i = 0; i < n; ++i) {
          const VarintRead read = ReadVarintAt(p, bytes_end);
          if (read.next == nullptr) break;
          p = read.next;
          *out++ = Type::FromVarint(read.value);
        }
        return out;
      }
      case kUint64Array:  // what the parser makes of an unpacked run
        for (std::uint32_t i = 0; i < n; ++i) {
          *out++ = Type::FromVarint(Load<std::uint64_t>(pointer, i));
        }
        return out;
      case kScalar:
        *out++ = Type::FromVarint(record.value.scalar);
        return out;
      default:
        break;
    }
  }
  for (std::uint32_t i = 0; i < n; ++i) *out++ = ReadElement<Type>(record, i, 0);
  return out;
}

template <typename Type>
void List(const Pbio_Object* object, std::uint32_t field_id, typename Type::V* out) {
  constexpr InterpretationType kInterpretation = Interpretation<Type>();
  Pbio_Object* mutable_object = Mutable(object);
  bool absent = false;
  if (Field* lone = LoneRecordNearCursor(mutable_object, field_id, &absent)) {
    const std::uint32_t n = ElementCount(mutable_object->root, *lone, kInterpretation);
    PointCursorAt(mutable_object, lone, n, kInterpretation);
    if (n != 0) CopyElements<Type>(*lone, n, out);
    return;
  }
  if (absent) return;
  Field* record = FindField(mutable_object, field_id, 0, kInterpretation);
  Field* const end = mutable_object->records + mutable_object->count;
  for (; record != end && record->field_id == field_id; ++record) {
    const std::uint32_t n = ElementCount(mutable_object->root, *record, kInterpretation);
    if (n != 0) out = CopyElements<Type>(*record, n, out);
  }
}

const Field* BytesAt(const Pbio_Object* object, std::uint32_t field_id, std::uint32_t index) {
  Pbio_Object* mutable_object = Mutable(object);
  const Field* record = FindField(mutable_object, field_id, index, kInterpretBytes);
  return record == mutable_object->records + mutable_object->count ? nullptr : record;
}

const Field* LastBytes(const Pbio_Object* object, std::uint32_t field_id) {
  Pbio_Object* mutable_object = Mutable(object);
  bool absent = false;
  if (const Field* lone = LoneRecordNearCursor(mutable_object, field_id, &absent)) {
    const bool bytes = lone->data_type == kBytes;
    PointCursorAt(mutable_object, lone, bytes ? 1 : 0, kInterpretBytes);
    return bytes ? lone : nullptr;
  }
  if (absent) return nullptr;
  const std::uint32_t count = CountElements(object, field_id, kInterpretBytes);
  return count == 0 ? nullptr : BytesAt(object, field_id, count - 1);
}

}  // namespace

std::uint64_t ReadVarintEncodedField(const Field& record, std::uint32_t element_offset,
                                     std::uint32_t byte_offset) {
  const void* pointer = record.value.pointer;
  switch (record.data_type) {
    case kScalar:
      return record.value.scalar;
    case kBytes: {
      if (byte_offset >= record.length) return 0;
      const auto* data = static_cast<const std::uint8_t*>(pointer);
      const std::uint8_t* p = data + byte_offset;
      std::uint64_t value = 0;
      return ReadVarint(p, data + record.length, value) ? value : 0;
    }
    case kBoolArray:
      return Load<std::uint8_t>(pointer, element_offset) != 0 ? 1 : 0;
    case kInt32Array:
    case kUint32Array:
      return Load<std::uint32_t>(pointer, element_offset);
    case kInt64Array:
    case kUint64Array:
      return Load<std::uint64_t>(pointer, element_offset);
    // Sint arrays hold plain values: read through another type they give the
    // zigzag value they are written as, so the view matches the wire's.
    case kSint32Array:
      return ZigZag32(Load<std::int32_t>(pointer, element_offset));
    case kSint64Array:
      return ZigZag64(Load<std::int64_t>(pointer, element_offset));
    default:
      return 0;
  }
}

}  // namespace pbio

#define PBIO_DEFINE_SCALAR_FAMILY(T, Type)                                                         \
  void Pbio_Add##T(Pbio_Object* object, std::uint32_t field_id, pbio::Type::V value) {             \
    pbio::Add<pbio::Type>(object, field_id, value);                                                \
  }                                                                                                \
  void Pbio_Add##T##List(Pbio_Object* object, std::uint32_t field_id, const pbio::Type::V* values, \
                         std::uint32_t count) {                                                    \
    pbio::AddList<pbio::Type>(object, field_id, values, count);                                    \
  }                                                                                                \
  std::uint32_t Pbio_Get##T##Count(const Pbio_Object* object, std::uint32_t field_id) {            \
    return pbio::CountElements(object, field_id, pbio::Interpretation<pbio::Type>());              \
  }                                                                                                \
  pbio::Type::V Pbio_Get##T(const Pbio_Object* object, std::uint32_t field_id) {                   \
    return pbio::Last<pbio::Type>(object, field_id);                                               \
  }                                                                                                \
  pbio::Type::V Pbio_Index##T(const Pbio_Object* object, std::uint32_t field_id,                   \
                              std::uint32_t index) {                                               \
    return pbio::Index<pbio::Type>(object, field_id, index);                                       \
  }                                                                                                \
  void Pbio_Get##T##List(const Pbio_Object* object, std::uint32_t field_id,                        \
                         pbio::Type::V* values) {                                                  \
    pbio::List<pbio::Type>(object, field_id, values);                                              \
  }

PBIO_DEFINE_SCALAR_FAMILY(Float, FloatType)
PBIO_DEFINE_SCALAR_FAMILY(Double, DoubleType)
PBIO_DEFINE_SCALAR_FAMILY(Bool, BoolType)
PBIO_DEFINE_SCALAR_FAMILY(Int32, Int32Type)
PBIO_DEFINE_SCALAR_FAMILY(Int64, Int64Type)
PBIO_DEFINE_SCALAR_FAMILY(Uint32, Uint32Type)
PBIO_DEFINE_SCALAR_FAMILY(Uint64, Uint64Type)
PBIO_DEFINE_SCALAR_FAMILY(Sint32, Sint32Type)
PBIO_DEFINE_SCALAR_FAMILY(Sint64, Sint64Type)
PBIO_DEFINE_SCALAR_FAMILY(Fixed32, Fixed32Type)
PBIO_DEFINE_SCALAR_FAMILY(Fixed64, Fixed64Type)
PBIO_DEFINE_SCALAR_FAMILY(Sfixed32, Sfixed32Type)
PBIO_DEFINE_SCALAR_FAMILY(Sfixed64, Sfixed64Type)

#undef PBIO_DEFINE_SCALAR_FAMILY

QW_HOT_PATH void Pbio_AddBytes(Pbio_Object* object, std::uint32_t field_id,
                               const std::uint8_t* buffer, std::uint32_t length) {
  pbio::Field* record =
      pbio::Append(object, field_id, 0, pbio::kWireLengthDelimited, pbio::kBytes);
  if (record == nullptr) return;
  record->value.pointer = buffer;
  record->length = length;
}

std::uint32_t Pbio_GetBytesCount(const Pbio_Object* object, std::uint32_t field_id) {
  return pbio::CountElements(object, field_id, pbio::kInterpretBytes);
}

std::uint32_t Pbio_GetBytesLength(const Pbio_Object* object, std::uint32_t field_id) {
  const pbio::Field* record = pbio::LastBytes(object, field_id);
  return record == nullptr ? 0 : record->length;
}

const std::uint8_t* Pbio_GetBytes(const Pbio_Object* object, std::uint32_t field_id) {
  const pbio::Field* record = pbio::LastBytes(object, field_id);
  return record == nullptr ? nullptr : static_cast<const std::uint8_t*>(record->value.pointer);
}

std::uint32_t Pbio_IndexBytesLength(const Pbio_Object* object, std::uint32_t field_id,
                                    std::uint32_t index) {
  const pbio::Field* record = pbio::BytesAt(object, field_id, index);
  return record == nullptr ? 0 : record->length;
}

const std::uint8_t* Pbio_IndexBytes(const Pbio_Object* object, std::uint32_t field_id,
                                    std::uint32_t index) {
  const pbio::Field* record = pbio::BytesAt(object, field_id, index);
  return record == nullptr ? nullptr : static_cast<const std::uint8_t*>(record->value.pointer);
}
