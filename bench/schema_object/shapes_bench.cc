// Parse plus reading every field, object model (through the exported C API,
// as a worker reads) against libprotobuf's generated code with an arena, on
// identical bytes (libprotobuf's encoding) of several message shapes:
//  - flat: one record of a dozen scalars and a 48-byte string;
//  - batch: 100 such records nested in one message, each with 64 int32
//    values, unpacked (one tag per element) or packed;
//  - long list: 10000 int32 values of one field, unpacked or packed;
//  - many small: 64 distinct fields of one small int32 each;
//  - descending: the many-small fields sent in descending id order.
// The ratios of the two sides are printed at the end with the other ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "bench_shapes.pb.h"
#include "quendalith/c_schema.h"
#include "ratio_table.h"

namespace {

using quendalith::bench::Timed;
using namespace worker::c;  // NOLINT: the exported API, as a worker calls it

// Protobuf messages are filled and serialised once per shape into function-local static strings,
// apart from the descending shape, which is encoded by hand. A benchmark passes such a string to
// ObjectModelSide or ProtobufSide together with a reader, and the side template repeats build,
// parse, read and teardown inside the timed loop. The readers add all fields into one int64, so no
// read can be optimised away. Field numbers tie the parts together: a change to a shape has to be
// made in its fill code and in the readers of both sides.
constexpr int kRecords = 100;
constexpr int kValuesPerRecord = 64;
constexpr int kLongList = 10000;
constexpr int kSmallFields = 64;
// Both record readers look at byte 0 of the name, so this must not be empty.
const std::string kName(48, 'n');

// Values depend on r so that records differ; r = 7 gives id 1000007, b 21, c -35 and h 3.5. The
// record type is a template parameter because packed and unpacked records are separate generated
// classes with the same setters.
template <typename Record>
void FillRecord(Record* record, int r, int values) {
  record->set_id(1000000 + r);
  // A negative int32 is sign-extended on the wire and takes ten varint bytes, while the sint32 in
  // c is zigzag encoded: -35 becomes 69, a single byte.
  record->set_a(-r);
  record->set_b(static_cast<std::uint32_t>(r) * 3);
  record->set_c(-r * 5);
  // The shift pushes the value past 32 bits for any r above 0: r = 7 gives 60129542144, a six-byte
  // varint.
  record->set_d(static_cast<std::int64_t>(r) << 33);
  record->set_e(static_cast<std::uint64_t>(r) * 7);
  record->set_f(-static_cast<std::int64_t>(r) * 11);
  record->set_g(r % 2 == 0);
  record->set_h(static_cast<float>(r) * 0.5f);
  record->set_i(static_cast<double>(r) * 0.25);
  record->set_j(static_cast<std::uint32_t>(r) * 13);
  record->set_k(static_cast<std::uint64_t>(r) * 17);
  record->set_name(kName);
  // As r stays below 100, v = 0 is the one element that can be negative: record 7 gets -7, 93, 193
  // and so on up to 6293. With values = 0 the list stays empty.
  for (int v = 0; v < values; ++v) record->add_values(v * 100 - r);
}

template <typename Batch>
std::string BatchBytes() {
  Batch batch;
  // add_records returns a pointer into the batch, which keeps ownership, so the record is filled
  // in place.
  for (int r = 0; r < kRecords; ++r) FillRecord(batch.add_records(), r, kValuesPerRecord);
  return batch.SerializeAsString();
}

// Each shape's bytes, made once by libprotobuf.
const std::string& FlatBytes() {
  // The lambda runs on the first call and later calls return the same string. Callers evaluate
  // this as an argument, so the encoding is done before the timed loop starts.
  static const std::string bytes = [] {
    quendalith::bench::RecordUnpacked record;
    FillRecord(&record, 7, 0);
    return record.SerializeAsString();
  }();
  return bytes;
}
const std::string& BatchUnpackedBytes() {
  static const std::string bytes = BatchBytes<quendalith::bench::BatchUnpacked>();
  return bytes;
}
const std::string& BatchPackedBytes() {
  static const std::string bytes = BatchBytes<quendalith::bench::BatchPacked>();
  return bytes;
}
// The first call builds both encodings, whichever is asked for. Values 0 to 127 take one byte and
// 128 to 9999 two, 19872 bytes in all; unpacked adds a one-byte tag per element and reaches 29872.
const std::string& LongListBytes(bool packed) {
  static const std::string unpacked_bytes = [] {
    quendalith::bench::LongLists lists;
    for (int v = 0; v < kLongList; ++v) lists.add_unpacked(v);
    return lists.SerializeAsString();
  }();
  static const std::string packed_bytes = [] {
    quendalith::bench::LongLists lists;
    for (int v = 0; v < kLongList; ++v) lists.add_packed(v);
    return lists.SerializeAsString();
  }();
  return packed ? packed_bytes : unpacked_bytes;
}
const std::string& ManySmallBytes() {
  static const std::string bytes = [] {
    quendalith::bench::ManySmall message;
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int f = 1; f <= kSmallFields; ++f) {
      // Reflection lets the loop set a field by its number. The lookup returns null for an
      // undeclared number, so ManySmall must declare 1 to kSmallFields, all as singular int32.
      reflection->SetInt32(&message, descriptor->FindFieldByNumber(f), f);
    }
    return message.SerializeAsString();
  }();
  return bytes;
}
// The same fields, highest id first, encoded by hand (libprotobuf always
// writes ascending ids).
const std::string& ManySmallDescendingBytes() {
  static const std::string bytes = [] {
    std::string out;
    for (int f = kSmallFields; f >= 1; --f) {
      // The low three bits hold wire type 0, varint. Ids up to 15 give a tag below 0x80 and fit
      // one byte; from 16 on the tag needs two.
      std::uint32_t tag = static_cast<std::uint32_t>(f) << 3;
      // Varint encoding, low seven bits first, with the top bit set while more bytes follow. Id 64
      // has tag 512: the cast keeps 0x80, the shift leaves 4, and the output is 80 04.
      while (tag >= 0x80) {
        out.push_back(static_cast<char>(tag | 0x80));
        tag >>= 7;
      }
      out.push_back(static_cast<char>(tag));
      out.push_back(static_cast<char>(f));  // below 0x80: one byte
    }
    return out;
  }();
  return bytes;
}

// --- Reading every field -------------------------------------------------

std::int64_t ReadRecordObjectModel(Schema_Object* record, std::vector<std::int32_t>& values) {
  // The getter has to match the wire encoding of its field: zigzag for 4 and 7, fixed width for 11
  // and 12. The uint64 casts keep the whole sum signed, and the float and double are truncated
  // separately, as in ReadRecordProtobuf.
  std::int64_t sum = Schema_GetInt64(record, 1) + Schema_GetInt32(record, 2) +
                     Schema_GetUint32(record, 3) + Schema_GetSint32(record, 4) +
                     Schema_GetInt64(record, 5) +
                     static_cast<std::int64_t>(Schema_GetUint64(record, 6)) +
                     Schema_GetSint64(record, 7) + Schema_GetBool(record, 8) +
                     static_cast<std::int64_t>(Schema_GetFloat(record, 9)) +
                     static_cast<std::int64_t>(Schema_GetDouble(record, 10)) +
                     Schema_GetFixed32(record, 11) +
                     static_cast<std::int64_t>(Schema_GetFixed64(record, 12));
  sum += Schema_GetBytesLength(record, 13) + Schema_GetBytes(record, 13)[0];
  const std::uint32_t n = Schema_GetInt32Count(record, 14);
  // The vector is shared between calls, so it allocates only when a longer list arrives. Resizing
  // to n also drops leftovers of the previous record, down to nothing for the flat shape.
  values.resize(n);
  if (n > 0) Schema_GetInt32List(record, 14, values.data());
  for (std::int32_t v : values) sum += v;
  return sum;
}

template <typename Record>
std::int64_t ReadRecordProtobuf(const Record& record) {
  // Truncating h and i one by one matters for equal sums: for r = 7, 3.5 and 1.75 add 3 and 1, not
  // 5.
  std::int64_t sum = record.id() + record.a() + record.b() + record.c() + record.d() +
                     static_cast<std::int64_t>(record.e()) + record.f() + record.g() +
                     static_cast<std::int64_t>(record.h()) +
                     static_cast<std::int64_t>(record.i()) + record.j() +
                     static_cast<std::int64_t>(record.k());
  sum += static_cast<std::int64_t>(record.name().size()) + record.name()[0];
  for (std::int32_t v : record.values()) sum += v;
  return sum;
}

// One values buffer serves all records of the batch, so after the first record its 64 slots are
// reused.
std::int64_t ReadBatchObjectModel(Schema_Object* batch, std::vector<std::int32_t>& values) {
  std::int64_t sum = 0;
  const std::uint32_t records = Schema_GetObjectCount(batch, 1);
  for (std::uint32_t r = 0; r < records; ++r) {
    sum += ReadRecordObjectModel(Schema_IndexObject(batch, 1, r), values);
  }
  return sum;
}

// Counts first, then copies the list out in one call. The count sizes the buffer, so the two calls
// must name the same field.
std::int64_t ReadListObjectModel(Schema_Object* lists, std::uint32_t field,
                                 std::vector<std::int32_t>& values) {
  const std::uint32_t n = Schema_GetInt32Count(lists, field);
  values.resize(n);
  if (n > 0) Schema_GetInt32List(lists, field, values.data());
  std::int64_t sum = 0;
  for (std::int32_t v : values) sum += v;
  return sum;
}

// Reads in ascending id order whatever order the bytes had; the values 1 to 64 add up to 2080.
std::int64_t ReadManySmallObjectModel(Schema_Object* object) {
  std::int64_t sum = 0;
  for (std::uint32_t f = 1; f <= kSmallFields; ++f) sum += Schema_GetInt32(object, f);
  return sum;
}

// --- The two sides ------------------------------------------------------

// Parses into a fresh generic data value, reads everything, destroys it.
template <typename Read>
void ObjectModelSide(benchmark::State& state, const std::string& bytes,
                     Read read) {
  // Kept outside the timed body so that its capacity carries over from one iteration to the next.
  std::vector<std::int32_t> values;
  Timed(state, [&] {
    // Creation and destruction are timed on purpose, matching the arena set up and released per
    // iteration on the libprotobuf side.
    Schema_GenericData* data = Schema_CreateGenericData();
    Schema_Object* object = Schema_GetGenericDataObject(data);
    benchmark::DoNotOptimize(Schema_MergeFromBuffer(
        object, reinterpret_cast<const std::uint8_t*>(bytes.data()),
        static_cast<std::uint32_t>(bytes.size())));
    benchmark::DoNotOptimize(read(object, values));
    Schema_DestroyGenericData(data);
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Message cannot be deduced from the arguments, so callers name it; Read is deduced.
template <typename Message, typename Read>
void ProtobufSide(benchmark::State& state, const std::string& bytes, Read read) {
  Timed(state, [&] {
    // The arena owns the message and frees it at the end of the iteration, so there is no delete
    // and read must not keep references.
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<Message>(&arena);
    benchmark::DoNotOptimize(message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    benchmark::DoNotOptimize(read(*message));
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_Flat_ObjectModel(benchmark::State& state) {
  ObjectModelSide(state, FlatBytes(), ReadRecordObjectModel);
}
void BM_Flat_Protobuf(benchmark::State& state) {
  ProtobufSide<quendalith::bench::RecordUnpacked>(
      state, FlatBytes(), ReadRecordProtobuf<quendalith::bench::RecordUnpacked>);
}
// The ratio table in bench/schema_object_bench.cc finds this row by its text, BM_Flat_ObjectModel.
// Renaming the function means changing that table too.
BENCHMARK(BM_Flat_ObjectModel);
BENCHMARK(BM_Flat_Protobuf);

void BM_BatchUnpacked_ObjectModel(benchmark::State& state) {
  ObjectModelSide(state, BatchUnpackedBytes(), ReadBatchObjectModel);
}
void BM_BatchUnpacked_Protobuf(benchmark::State& state) {
  ProtobufSide<quendalith::bench::BatchUnpacked>(
      state, BatchUnpackedBytes(),
      [](const quendalith::bench::BatchUnpacked& batch) {
        std::int64_t sum = 0;
        // The element type of the batch selects the ReadRecordProtobuf instance, so packed and
        // unpacked batches share the reader's source.
        for (const auto& record : batch.records()) sum += ReadRecordProtobuf(record);
        return sum;
      });
}
BENCHMARK(BM_BatchUnpacked_ObjectModel);
BENCHMARK(BM_BatchUnpacked_Protobuf);

void BM_BatchPacked_ObjectModel(benchmark::State& state) {
  ObjectModelSide(state, BatchPackedBytes(), ReadBatchObjectModel);
}
void BM_BatchPacked_Protobuf(benchmark::State& state) {
  ProtobufSide<quendalith::bench::BatchPacked>(
      state, BatchPackedBytes(), [](const quendalith::bench::BatchPacked& batch) {
        std::int64_t sum = 0;
        for (const auto& record : batch.records()) sum += ReadRecordProtobuf(record);
        return sum;
      });
}
BENCHMARK(BM_BatchPacked_ObjectModel);
BENCHMARK(BM_BatchPacked_Protobuf);

template <bool kPacked>
void BM_LongList_ObjectModel(benchmark::State& state) {
  ObjectModelSide(state, LongListBytes(kPacked),
                  [](Schema_Object* lists, std::vector<std::int32_t>& values) {
                    // LongListBytes fills one list per message: unpacked is field 1, packed is
                    // field 2. The wrong number would read an empty list and time nothing but the
                    // parse.
                    return ReadListObjectModel(lists, kPacked ? 2 : 1, values);
                  });
}
template <bool kPacked>
void BM_LongList_Protobuf(benchmark::State& state) {
  ProtobufSide<quendalith::bench::LongLists>(
      state, LongListBytes(kPacked),
      [](const quendalith::bench::LongLists& lists) {
        std::int64_t sum = 0;
        // Both accessors return a const reference to the same repeated type, so the conditional
        // yields a reference and copies no list.
        for (std::int32_t v : kPacked ? lists.packed() : lists.unpacked()) sum += v;
        return sum;
      });
}
BENCHMARK(BM_LongList_ObjectModel<false>);
BENCHMARK(BM_LongList_Protobuf<false>);
BENCHMARK(BM_LongList_ObjectModel<true>);
BENCHMARK(BM_LongList_Protobuf<true>);

// The additions run in int32 and widen on return, which is enough for a total of 2080. The list is
// written out by hand and has to follow kSmallFields.
std::int64_t ReadManySmallProtobuf(const quendalith::bench::ManySmall& m) {
  // Generated accessors, one per field, as a worker's code would call them.
  return m.f1() + m.f2() + m.f3() + m.f4() + m.f5() + m.f6() + m.f7() + m.f8() + m.f9() +
         m.f10() + m.f11() + m.f12() + m.f13() + m.f14() + m.f15() + m.f16() + m.f17() +
         m.f18() + m.f19() + m.f20() + m.f21() + m.f22() + m.f23() + m.f24() + m.f25() +
         m.f26() + m.f27() + m.f28() + m.f29() + m.f30() + m.f31() + m.f32() + m.f33() +
         m.f34() + m.f35() + m.f36() + m.f37() + m.f38() + m.f39() + m.f40() + m.f41() +
         m.f42() + m.f43() + m.f44() + m.f45() + m.f46() + m.f47() + m.f48() + m.f49() +
         m.f50() + m.f51() + m.f52() + m.f53() + m.f54() + m.f55() + m.f56() + m.f57() +
         m.f58() + m.f59() + m.f60() + m.f61() + m.f62() + m.f63() + m.f64();
}

void BM_ManySmall_ObjectModel(benchmark::State& state) {
  ObjectModelSide(state, ManySmallBytes(),
                  [](Schema_Object* object, std::vector<std::int32_t>&) {
                    return ReadManySmallObjectModel(object);
                  });
}
void BM_ManySmall_Protobuf(benchmark::State& state) {
  ProtobufSide<quendalith::bench::ManySmall>(state, ManySmallBytes(),
                                             ReadManySmallProtobuf);
}
BENCHMARK(BM_ManySmall_ObjectModel);
BENCHMARK(BM_ManySmall_Protobuf);

void BM_ManySmallDescending_ObjectModel(benchmark::State& state) {
  ObjectModelSide(state, ManySmallDescendingBytes(),
                  [](Schema_Object* object, std::vector<std::int32_t>&) {
                    return ReadManySmallObjectModel(object);
                  });
}
void BM_ManySmallDescending_Protobuf(benchmark::State& state) {
  // Protobuf parsers accept fields in any order, so the message type and reader of the ascending
  // shape also fit here.
  ProtobufSide<quendalith::bench::ManySmall>(state, ManySmallDescendingBytes(), ReadManySmallProtobuf);
}
BENCHMARK(BM_ManySmallDescending_ObjectModel);
BENCHMARK(BM_ManySmallDescending_Protobuf);

}  // namespace
