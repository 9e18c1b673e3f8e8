// The object model against libprotobuf (with an arena) on the same entity
// message: serialise, parse, and parse plus reading every field. Parsing
// benchmarks feed both sides the identical bytes (libprotobuf's encoding).
// "parse" alone is not like for like: the object model keeps the bytes and
// decodes a field when it is read, libprotobuf decodes every field; "parse
// and read all" is the comparison to quote. Every row runs three times, all
// in random order; the ratios of the two sides' median CPU times per
// operation are printed at the end.
//
// Further message shapes (flat, nested batches with packed and unpacked
// lists, long lists, many small fields) are in schema_object/shapes_bench.cc.
//
// Typed access: writing and reading 1000 int64 fields in ascending id order
// (the lookup cursor's constant-time path) against a random order (the
// search path), and list elements by ascending vs random index.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "bench_entity.pb.h"
#include "bench/ratio_reporter.h"
#include "ratio_table.h"
#include "schema_object/pbio.h"

namespace {

// One entity is built by two parallel routines, through libprotobuf's setters and through Pbio
// calls, and read back by two matching readers. The parse benchmarks start from WireBytes, the
// serialise ones from an entity built before the loop. The typed-access benchmarks stand apart:
// they compare the object model with itself, and their argument picks ascending or shuffled order.
// At the end, main turns a table of row names into pairs of benchmark names, including rows
// defined in schema_object/shapes_bench.cc, and passes them to RunWithRatios. Field numbers in
// BuildPbio and ReadAllPbio must stay in step with the protobuf message.
constexpr int kComponents = 32;
// Also sizes the stack buffer in ReadAllPbio, which holds twice this many ids.
constexpr int kIdsPerComponent = 8;

using quendalith::bench::Timed;

// Ids 1000000 to 1000007, shared by both builders so that their lists cannot drift apart.
const std::vector<std::int64_t>& Ids() {
  static const std::vector<std::int64_t> ids = [] {
    std::vector<std::int64_t> v(kIdsPerComponent);
    std::iota(v.begin(), v.end(), 1000000);
    return v;
  }();
  return ids;
}

// Must set the same values as BuildPbio, or the serialise rows would compare different messages.
// Component 31, for example, has x 46.5, y -77.5 and delta -31.
void BuildProtobuf(quendalith::bench::Entity* entity) {
  entity->set_entity_id(123456789);
  entity->set_timestamp(0x0102030405060708ull);
  for (int c = 0; c < kComponents; ++c) {
    auto* component = entity->add_components();
    component->set_id(1000 + c);
    component->mutable_position()->set_x(c * 1.5);
    component->mutable_position()->set_y(-c * 2.5);
    component->mutable_position()->set_z(0.25);
    for (std::int64_t id : Ids()) component->add_entity_ids(id);
    component->set_name("component-name");
    component->set_health(99.5f);
    component->set_active(true);
    component->set_delta(-c);
  }
}

void BuildPbio(Pbio_Object* entity) {
  static const char kName[] = "component-name";
  Pbio_AddInt64(entity, 1, 123456789);
  for (int c = 0; c < kComponents; ++c) {
    // The new object belongs to its parent and is filled in place; there is no separate attach
    // step.
    Pbio_Object* component = Pbio_AddNewObject(entity, 2);
    Pbio_AddUint32(component, 1, 1000 + c);
    Pbio_Object* position = Pbio_AddNewObject(component, 2);
    Pbio_AddDouble(position, 1, c * 1.5);
    Pbio_AddDouble(position, 2, -c * 2.5);
    Pbio_AddDouble(position, 3, 0.25);
    Pbio_AddInt64List(component, 3, Ids().data(), kIdsPerComponent);
    // sizeof counts the terminating NUL, so one is taken off: 14 bytes, as set_name stores.
    Pbio_AddBytes(component, 4, reinterpret_cast<const std::uint8_t*>(kName), sizeof kName - 1);
    Pbio_AddFloat(component, 5, 99.5f);
    Pbio_AddBool(component, 6, 1);
    Pbio_AddSint32(component, 7, -c);
  }
  // Added after the components so that the root's ids go in as 1, 2, 3, the ascending order
  // libprotobuf writes.
  Pbio_AddFixed64(entity, 3, 0x0102030405060708ull);
}

const std::string& WireBytes() {
  static const std::string bytes = [] {
    quendalith::bench::Entity entity;
    BuildProtobuf(&entity);
    return entity.SerializeAsString();
  }();
  return bytes;
}

double ReadAllPbio(Pbio_Object* entity) {
  // The timestamp lies above 2^56, where neighbouring doubles are 16 apart, so small addends can
  // be rounded away. The sum keeps the reads alive; it is no exact checksum.
  double sum = static_cast<double>(Pbio_GetInt64(entity, 1) + Pbio_GetFixed64(entity, 3));
  const std::uint32_t components = Pbio_GetObjectCount(entity, 2);
  std::int64_t ids[kIdsPerComponent * 2];
  for (std::uint32_t c = 0; c < components; ++c) {
    Pbio_Object* component = Pbio_IndexObject(entity, 2, c);
    Pbio_Object* position = Pbio_GetObject(component, 2);
    sum += Pbio_GetUint32(component, 1) + Pbio_GetDouble(position, 1) + Pbio_GetDouble(position, 2) +
           Pbio_GetDouble(position, 3);
    const std::uint32_t n = Pbio_GetInt64Count(component, 3);
    // The list call gets no buffer size, so the count is checked first. A list above 16 ids is
    // left out of the sum whole, not cut short; the entity built here has 8.
    if (n <= kIdsPerComponent * 2) {
      Pbio_GetInt64List(component, 3, ids);
      for (std::uint32_t i = 0; i < n; ++i) sum += static_cast<double>(ids[i]);
    }
    // Takes the name's length without touching its bytes, and ReadAllProtobuf does the same with
    // size().
    sum += Pbio_GetBytesLength(component, 4) + Pbio_GetFloat(component, 5) +
           Pbio_GetBool(component, 6) + Pbio_GetSint32(component, 7);
  }
  return sum;
}

// Mirrors ReadAllPbio field by field. A read added to one must be added to the other, or the ratio
// compares unequal work.
double ReadAllProtobuf(const quendalith::bench::Entity& entity) {
  double sum = static_cast<double>(entity.entity_id() + entity.timestamp());
  for (const auto& component : entity.components()) {
    sum += component.id() + component.position().x() + component.position().y() + component.position().z();
    for (std::int64_t id : component.entity_ids()) sum += static_cast<double>(id);
    sum += component.name().size() + component.health() + component.active() + component.delta();
  }
  return sum;
}

void BM_Serialize_ObjectModel(benchmark::State& state) {
  Pbio_Root* root = Pbio_Create();
  BuildPbio(Pbio_GetRootObject(root));
  // Sized once before the loop, so the timed part writes into existing memory.
  std::vector<std::uint8_t> out(Pbio_GetWriteBufferLength(Pbio_GetRootObject(root)));
  Timed(state, [&] {
    // The length is asked for again in each iteration because sizing is part of serialising; the
    // libprotobuf row calls ByteSizeLong in its loop for the same reason.
    const std::uint32_t length = Pbio_GetWriteBufferLength(Pbio_GetRootObject(root));
    benchmark::DoNotOptimize(Pbio_WriteToBuffer(Pbio_GetRootObject(root), out.data(), length));
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
  Pbio_Destroy(root);
}
BENCHMARK(BM_Serialize_ObjectModel);

void BM_Serialize_Protobuf(benchmark::State& state) {
  google::protobuf::Arena arena;
  // The message lives in the arena for the whole benchmark, so building it is not timed here.
  auto* entity = google::protobuf::Arena::CreateMessage<quendalith::bench::Entity>(&arena);
  BuildProtobuf(entity);
  std::vector<std::uint8_t> out(entity->ByteSizeLong());
  Timed(state, [&] {
    const auto length = static_cast<int>(entity->ByteSizeLong());
    benchmark::DoNotOptimize(entity->SerializeToArray(out.data(), length));
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Serialize_Protobuf);

void BM_Parse_ObjectModel(benchmark::State& state) {
  const std::string& bytes = WireBytes();
  Timed(state, [&] {
    // A new root per iteration keeps fields of the previous merge out of this one, and its
    // creation and release count as the arena's do in BM_Parse_Protobuf.
    Pbio_Root* root = Pbio_Create();
    benchmark::DoNotOptimize(Pbio_MergeFromBuffer(
        Pbio_GetRootObject(root), reinterpret_cast<const std::uint8_t*>(bytes.data()),
        static_cast<std::uint32_t>(bytes.size())));
    Pbio_Destroy(root);
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Parse_ObjectModel);

void BM_Parse_Protobuf(benchmark::State& state) {
  const std::string& bytes = WireBytes();
  Timed(state, [&] {
    google::protobuf::Arena arena;
    auto* entity = google::protobuf::Arena::CreateMessage<quendalith::bench::Entity>(&arena);
    benchmark::DoNotOptimize(entity->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Parse_Protobuf);

void BM_ParseReadAll_ObjectModel(benchmark::State& state) {
  const std::string& bytes = WireBytes();
  Timed(state, [&] {
    Pbio_Root* root = Pbio_Create();
    Pbio_Object* entity = Pbio_GetRootObject(root);
    (void)Pbio_MergeFromBuffer(entity, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               static_cast<std::uint32_t>(bytes.size()));
    // The read has to come before Pbio_Destroy, since entity is part of root.
    benchmark::DoNotOptimize(ReadAllPbio(entity));
    Pbio_Destroy(root);
  });
}
BENCHMARK(BM_ParseReadAll_ObjectModel);

void BM_ParseReadAll_Protobuf(benchmark::State& state) {
  const std::string& bytes = WireBytes();
  Timed(state, [&] {
    google::protobuf::Arena arena;
    auto* entity = google::protobuf::Arena::CreateMessage<quendalith::bench::Entity>(&arena);
    (void)entity->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ReadAllProtobuf(*entity));
  });
}
BENCHMARK(BM_ParseReadAll_Protobuf);

// Typed access in ascending and random field order.
constexpr std::uint32_t kFields = 1000;

// Holds the ids 1 to 1000, in order or shuffled. The fixed seed repeats the same shuffle from run
// to run with a given standard library, so results stay comparable.
std::vector<std::uint32_t> FieldOrder(bool ascending) {
  std::vector<std::uint32_t> order(kFields);
  std::iota(order.begin(), order.end(), 1);
  if (!ascending) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

void BM_TypedWrite(benchmark::State& state) {
  const std::vector<std::uint32_t> order = FieldOrder(state.range(0) != 0);
  for (auto _ : state) {
    Pbio_Root* root = Pbio_Create();
    for (std::uint32_t id : order) Pbio_AddInt64(Pbio_GetRootObject(root), id, id);
    // Reading the count gives the writes a visible result before the root is destroyed.
    benchmark::DoNotOptimize(Pbio_GetRootObject(root)->count);
    Pbio_Destroy(root);
  }
  // Counts fields rather than iterations, so the reported rate is per field written.
  state.SetItemsProcessed(state.iterations() * kFields);
}
// Registers two rows, BM_TypedWrite/ascending:1 and BM_TypedWrite/ascending:0.
BENCHMARK(BM_TypedWrite)->ArgName("ascending")->Arg(1)->Arg(0);

void BM_TypedRead(benchmark::State& state) {
  const std::vector<std::uint32_t> order = FieldOrder(state.range(0) != 0);
  Pbio_Root* root = Pbio_Create();
  Pbio_Object* object = Pbio_GetRootObject(root);
  // Fields are added in ascending order for both arguments, so the rows differ in the order of
  // reading alone.
  for (std::uint32_t id = 1; id <= kFields; ++id) Pbio_AddInt64(object, id, id);
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::uint32_t id : order) sum += Pbio_GetInt64(object, id);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
  Pbio_Destroy(root);
}
BENCHMARK(BM_TypedRead)->ArgName("ascending")->Arg(1)->Arg(0);

void BM_IndexRead(benchmark::State& state) {
  const std::vector<std::uint32_t> order = FieldOrder(state.range(0) != 0);
  Pbio_Root* root = Pbio_Create();
  Pbio_Object* object = Pbio_GetRootObject(root);
  // One element per record: the lookup walks records.
  for (std::uint32_t i = 0; i < kFields; ++i) Pbio_AddInt64(object, 1, i);
  for (auto _ : state) {
    std::int64_t sum = 0;
    // FieldOrder counts from 1 and list indexes from 0, hence the subtraction: 1 to 1000 become 0
    // to 999, all within the list.
    for (std::uint32_t index : order) sum += Pbio_IndexInt64(object, 1, index - 1);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
  Pbio_Destroy(root);
}
BENCHMARK(BM_IndexRead)->ArgName("ascending")->Arg(1)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  // The first column is the benchmark name without its BM_ prefix, the second the label to print.
  // A row must match a registered benchmark letter for letter.
  const char* const rows[][2] = {
      {"Serialize", "serialise"},
      {"Parse", "parse alone (ours decodes on read: not like for like)"},
      {"ParseReadAll", "parse and read all"},
      {"Flat", "flat record, parse and read all"},
      {"BatchUnpacked", "batch unpacked, parse and read all"},
      {"BatchPacked", "batch packed, parse and read all"},
      {"LongList_ObjectModel<false>", "long list unpacked, parse and read all"},
      {"LongList_ObjectModel<true>", "long list packed, parse and read all"},
      {"ManySmall", "many small, parse and read all"},
      {"ManySmallDescending", "many small descending, parse and read all"},
  };
  // A deque leaves existing elements in place when it grows at the end. In a vector, growth would
  // move the strings, and c_str pointers to short ones stored inside the string object would
  // dangle.
  std::deque<std::string> names;  // the ratios point into these
  std::vector<quendalith::bench::Ratio> ratios;
  for (const auto& [row, what] : rows) {
    std::string ours = std::string("BM_") + row;
    std::string theirs = ours;
    const auto model = ours.find("_ObjectModel");
    // Plain rows get both suffixes appended: Flat becomes BM_Flat_ObjectModel and
    // BM_Flat_Protobuf.
    if (model == std::string::npos) {
      ours += "_ObjectModel";
      theirs += "_Protobuf";
    } else {
      // Template rows carry the suffix before their argument, so it is swapped in place: 12
      // characters are replaced and BM_LongList_ObjectModel<true> gives
      // BM_LongList_Protobuf<true>.
      theirs.replace(model, sizeof "_ObjectModel" - 1, "_Protobuf");
    }
    const char* a = names.emplace_back(ours + "#cpu").c_str();
    const char* b = names.emplace_back(theirs + "#cpu").c_str();
    ratios.push_back(
        {a, b, names.emplace_back(std::string(what) + ", CPU time object model / libprotobuf").c_str()});
  }
  // The ratios hold bare pointers, so names has to stay alive until this call returns.
  return quendalith::bench::RunWithRatios(argc, argv, ratios, 3);
}
