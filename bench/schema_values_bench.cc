// Whole-component operations on schema values at 10, 100 and 1000 fields,
// and the deep copy of a value against libprotobuf's CopyFrom of the same
// message. Set-up and tear-down of each iteration's inputs run with the
// timer paused. Convert, apply and merge have no anchor (nothing independent
// does the same work). The rows run three times each in random order; the
// ratios deep copy / CopyFrom of the medians are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench_payload.pb.h"
#include "schema_object/component_conversion.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

using worker::c::Schema_ComponentData;
using worker::c::Schema_ComponentUpdate;

const std::uint8_t kText[] = "a short string value";

// n fields: ids 1..n cycling through an int64, a string, a nested object
// and a list of three int32.
void FillFields(Pbio_Object* object, int n) {
  static const std::int32_t kList[] = {1, 200, 30000};
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    switch (i % 4) {
      case 0: Pbio_AddInt64(object, id, i * 1000003LL); break;
      case 1: Pbio_AddBytes(object, id, kText, sizeof kText - 1); break;
      case 2: Pbio_AddInt32(Pbio_AddNewObject(object, id), 1, i); break;
      case 3: Pbio_AddInt32List(object, id, kList, 3); break;
    }
  }
}

// Every third field of the schema is absent from the data, so converting
// builds defaults and cleared fields as well as moving values.
std::vector<ConversionField> Schema(int n) {
  std::vector<ConversionField> out;
  for (int i = 0; i < n; ++i) {
    const bool singular = i % 4 != 3;
    out.push_back({static_cast<std::uint32_t>(i + 1), singular,
                   singular ? FieldDefault::kInt64 : FieldDefault::kNone});
  }
  for (int i = 0; i < n / 3; ++i) {
    out.push_back({static_cast<std::uint32_t>(n + i + 1), i % 2 == 0, FieldDefault::kInt32});
  }
  return out;
}

Schema_ComponentData* NewData(int n) {
  Schema_ComponentData* data = CreateRootValue<Schema_ComponentData>();
  FillFields(RootValueObject(data), n);
  return data;
}

Schema_ComponentUpdate* NewUpdate(int n, int offset) {
  Schema_ComponentUpdate* update = CreateComponentUpdate();
  FillFields(update->fields, n);
  for (int i = offset; i < n; i += 5) AddClearedField(update, static_cast<std::uint32_t>(n + i));
  Pbio_AddInt32(update->events, 1, offset);
  return update;
}

void BM_Convert(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ConversionField> schema = Schema(n);
  for (auto _ : state) {
    state.PauseTiming();
    Schema_ComponentData* data = NewData(n);
    state.ResumeTiming();
    auto update = ConvertComponentDataIntoUpdate(data, schema);
    benchmark::DoNotOptimize(update);
    state.PauseTiming();
    DestroyComponentUpdate(update.value());
    DestroyRootValue(data);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Convert)->Arg(10)->Arg(100)->Arg(1000);

void BM_Apply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Schema_ComponentUpdate* update = NewUpdate(n, 0);
  for (auto _ : state) {
    state.PauseTiming();
    Schema_ComponentData* data = NewData(n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ApplyComponentUpdateToData(update, data).ok());
    state.PauseTiming();
    DestroyRootValue(data);
    state.ResumeTiming();
  }
  DestroyComponentUpdate(update);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Apply)->Arg(10)->Arg(100)->Arg(1000);

void BM_Merge(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Schema_ComponentUpdate* from = NewUpdate(n, 1);
    Schema_ComponentUpdate* into = NewUpdate(n, 2);
    state.ResumeTiming();
    benchmark::DoNotOptimize(MergeComponentUpdateIntoUpdate(from, into).ok());
    state.PauseTiming();
    DestroyComponentUpdate(from);
    DestroyComponentUpdate(into);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Merge)->Arg(10)->Arg(100)->Arg(1000);

// The same payload both ways: n int64 values, n items {int32, string}, a
// name, a 256-byte blob and a double.
const std::string kName = "component payload";
const std::string kBlob(256, '\x5a');

void FillPayload(Pbio_Object* object, const std::vector<std::int64_t>& values) {
  Pbio_AddInt64List(object, 1, values.data(), static_cast<std::uint32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    Pbio_Object* item = Pbio_AddNewObject(object, 2);
    Pbio_AddInt32(item, 1, static_cast<std::int32_t>(i));
    Pbio_AddBytes(item, 2, kText, sizeof kText - 1);
  }
  Pbio_AddBytes(object, 3, reinterpret_cast<const std::uint8_t*>(kName.data()),
                static_cast<std::uint32_t>(kName.size()));
  Pbio_AddBytes(object, 4, reinterpret_cast<const std::uint8_t*>(kBlob.data()),
                static_cast<std::uint32_t>(kBlob.size()));
  Pbio_AddDouble(object, 5, 2.5);
}

std::vector<std::int64_t> Values(int n) {
  std::vector<std::int64_t> values(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = i * 7919LL - 100000;
  return values;
}

void BM_DeepCopy(benchmark::State& state) {
  const std::vector<std::int64_t> values = Values(static_cast<int>(state.range(0)));
  Schema_ComponentData* source = CreateRootValue<Schema_ComponentData>();
  FillPayload(RootValueObject(source), values);
  for (auto _ : state) {
    Schema_ComponentData* copy = CopyRootValue(source);
    benchmark::DoNotOptimize(copy);
    DestroyRootValue(copy);
  }
  state.SetBytesProcessed(state.iterations() * Pbio_GetWriteBufferLength(RootValueObject(source)));
  DestroyRootValue(source);
}
BENCHMARK(BM_DeepCopy)->Arg(10)->Arg(100)->Arg(1000);

void BM_ProtobufCopyFrom(benchmark::State& state) {
  const std::vector<std::int64_t> values = Values(static_cast<int>(state.range(0)));
  bench::Payload source;
  for (std::size_t i = 0; i < values.size(); ++i) {
    source.add_values(values[i]);
    bench::Item* item = source.add_items();
    item->set_a(static_cast<std::int32_t>(i));
    item->set_s(reinterpret_cast<const char*>(kText), sizeof kText - 1);
  }
  source.set_name(kName);
  source.set_blob(kBlob);
  source.set_x(2.5);
  for (auto _ : state) {
    bench::Payload copy;
    copy.CopyFrom(source);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.ByteSizeLong()));
}
BENCHMARK(BM_ProtobufCopyFrom)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace quendalith

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_DeepCopy/10", "BM_ProtobufCopyFrom/10", "deep copy / libprotobuf CopyFrom, time, 10 items"},
       {"BM_DeepCopy/100", "BM_ProtobufCopyFrom/100", "deep copy / libprotobuf CopyFrom, time, 100 items"},
       {"BM_DeepCopy/1000", "BM_ProtobufCopyFrom/1000",
        "deep copy / libprotobuf CopyFrom, time, 1000 items"}},
      3);
}
