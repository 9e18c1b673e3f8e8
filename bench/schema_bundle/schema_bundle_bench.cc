// Loading a generated bundle of 2,000 components in 20 files (each component
// with a data type of eight fields of every kind, an event and a command),
// beside libprotobuf parsing the same bytes, which is the floor of any
// loader; the library also rebuilds, checks and indexes every file. Peak
// memory of a load is counted through the library allocator.
//
// Then the adversarial bundles, each of which must fail, fast: a field array
// of 4e9 elements, types nested 100,000 deep, values nested 100,000 deep,
// and a recursion graph with 2^2000 simple paths (no anchor: nothing
// independent refuses the same bundles).
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundations/allocator.h"
#include "schema/bundle.h"
#include "schema_bundle.pb.h"

namespace {

// prefix + decimal number, built in steps: GCC 12 warns (falsely) about
// "literal" + std::string in optimised builds.
std::string Numbered(const char* prefix, int number) {
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

namespace pb = quendalith::schema_bundle;
using quendalith::schema::Bundle;

// Peak bytes outstanding through the library allocator.
struct PeakCounter {
  // `fetch_add` returns the total from before the call, so the size is added again to get the
  // total that includes this block.
  static void* Allocate(std::size_t size, void*) {
    const std::int64_t now = outstanding.fetch_add(static_cast<std::int64_t>(size)) +
                             static_cast<std::int64_t>(size);
    // A failed exchange reloads `seen`, so the loop ends either when this total is stored or when
    // another thread has already stored one at least as high. The peak is therefore not lowered by
    // a race.
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return ::operator new(size);
  }
  static void Deallocate(void* pointer, std::size_t size, void*) {
    // The size passed here must be the one given to `Allocate` for the same block, or
    // `outstanding` drifts and later peaks are off.
    outstanding.fetch_sub(static_cast<std::int64_t>(size));
    ::operator delete(pointer);
  }
  // Static, because the allocator takes plain function pointers and both callbacks ignore their
  // context argument. The totals are thus shared by every thread and every row of the process.
  static inline std::atomic<std::int64_t> outstanding{0};
  static inline std::atomic<std::int64_t> peak{0};
};

void At(pb::SourceReference* source, int line, int column) {
  source->set_line(line);
  source->set_column(column);
}

// Fills in what all fields share and returns the new element, still owned by `fields`, for the
// caller to give it a type.
pb::FieldDefinition* AddField(google::protobuf::RepeatedPtrField<pb::FieldDefinition>* fields,
                              const std::string& name, int id, int line) {
  pb::FieldDefinition* field = fields->Add();
  At(field->mutable_source_reference(), line, 3);
  field->set_name(name);
  field->set_field_id(id);
  return field;
}

// Built once, on the first call, and kept for the rest of the process, so both load rows read the
// same bytes and neither times the building.
const std::string& LargeBundle() {
  static const std::string bytes = [] {
    pb::SchemaBundle bundle;
    // 20 files of 100 components give the 2000 that `BM_LibraryLoad` checks for; change them
    // together.
    const int files = 20;
    const int per_file = 100;
    for (int f = 0; f < files; ++f) {
      pb::SchemaFile* file = bundle.add_schema_files();
      const std::string package = "game.part" + std::to_string(f);
      file->set_canonical_path("part" + std::to_string(f) + ".schema");
      At(file->mutable_package()->mutable_source_reference(), 1, 1);
      file->mutable_package()->set_name(package);
      // Files after the first import part0 because their commands name a type from it as the
      // request type below.
      if (f > 0) {
        pb::SchemaFile::Import* import = file->add_imports();
        At(import->mutable_source_reference(), 2, 1);
        import->set_path("part0.schema");
      }
      pb::EnumDefinition* e = file->add_enums();
      At(e->mutable_source_reference(), 3, 1);
      e->set_qualified_name(package + ".Mode");
      e->set_name("Mode");
      for (int v = 0; v < 4; ++v) {
        auto* value = e->add_values();
        value->set_name("MODE_" + std::to_string(v));
        value->set_value(v);
      }
      for (int c = 0; c < per_file; ++c) {
        const int line = 10 + c * 20;
        const std::string name = "Thing" + std::to_string(c);
        pb::TypeDefinition* type = file->add_types();
        At(type->mutable_source_reference(), line, 1);
        type->set_qualified_name(package + "." + name + "Data");
        type->set_name(name + "Data");
        auto* fields = type->mutable_fields();
        AddField(fields, "x", 1, line + 1)->mutable_singular_type()->mutable_type()->set_primitive(13);
        AddField(fields, "count", 2, line + 2)->mutable_singular_type()->mutable_type()->set_primitive(1);
        AddField(fields, "label", 3, line + 3)->mutable_option_type()->mutable_inner_type()->set_primitive(14);
        AddField(fields, "ids", 4, line + 4)->mutable_list_type()->mutable_inner_type()->set_primitive(15);
        auto* map = AddField(fields, "modes", 5, line + 5)->mutable_map_type();
        map->mutable_key_type()->set_primitive(14);
        map->mutable_value_type()->set_enum_(package + ".Mode");
        // The same enum goes by its short name here and by its full name in the map above, so a
        // load has to resolve both forms.
        AddField(fields, "mode", 6, line + 6)->mutable_singular_type()->mutable_type()->set_enum_("Mode");
        // An array is spelt out as one field per element: slot_0 to slot_2, with ids 7 to 9, each
        // repeating the array's name and full size. They share one source line.
        for (int i = 0; i < 3; ++i) {
          auto* element = AddField(fields, "slot_" + std::to_string(i), 7 + i, line + 7);
          element->mutable_singular_type()->mutable_type()->set_primitive(12);
          element->mutable_field_array()->set_name("slot");
          element->mutable_field_array()->set_size(3);
        }
        pb::ComponentDefinition* component = file->add_components();
        At(component->mutable_source_reference(), line + 10, 1);
        component->set_qualified_name(package + "." + name);
        component->set_name(name);
        // Multiplying by `per_file` keeps ids unique across files: file 0 has 1000 to 1099, and
        // file 19 ends at 1000 + 1900 + 99 = 2999.
        component->set_component_id(1000 + f * per_file + c);
        component->set_data_definition(package + "." + name + "Data");
        auto* event = component->add_events();
        At(event->mutable_source_reference(), line + 11, 3);
        event->set_name("changed");
        event->set_type(package + "." + name + "Data");
        event->set_event_index(1);
        auto* command = component->add_commands();
        At(command->mutable_source_reference(), line + 12, 3);
        command->set_name("reset");
        command->set_request_type(f > 0 ? "game.part0.Thing0Data" : package + "." + name + "Data");
        command->set_response_type(package + "." + name + "Data");
        command->set_command_index(1);
      }
    }
    return bundle.SerializeAsString();
  }();
  return bytes;
}

// A view, not a copy: `bytes` must outlive every use of the span.
std::span<const std::uint8_t> Span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

void BM_LibraryLoad(benchmark::State& state) {
  const std::string& bytes = LargeBundle();
  for (auto _ : state) {
    auto loaded = Bundle::LoadFromBuffer(Span(bytes));
    if (!loaded.ok() || loaded->component_count() != 2000) {
      state.SkipWithError(loaded.ok() ? "wrong component count" : loaded.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  // Measured on one extra load after the timed loop. The peak is first brought down to what is
  // outstanding now, which forgets the earlier loads; `peak_bytes` includes that starting amount.
  PeakCounter::peak.store(PeakCounter::outstanding.load());
  {
    auto loaded = Bundle::LoadFromBuffer(Span(bytes));
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["bundle_bytes"] = static_cast<double>(bytes.size());
  state.counters["peak_bytes"] = static_cast<double>(PeakCounter::peak.load());
}
BENCHMARK(BM_LibraryLoad)->Unit(benchmark::kMillisecond);

void BM_LibprotobufParse(benchmark::State& state) {
  const std::string& bytes = LargeBundle();
  for (auto _ : state) {
    // A fresh arena per iteration puts releasing the parsed message inside the timing, just as the
    // loaded bundle is destroyed within each iteration of `BM_LibraryLoad`.
    google::protobuf::Arena arena;
    auto* bundle = google::protobuf::Arena::CreateMessage<pb::SchemaBundle>(&arena);
    if (!bundle->ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_LibprotobufParse)->Unit(benchmark::kMillisecond);

// The returned file belongs to `bundle`, which must stay alive while the caller adds to it.
pb::SchemaFile* OneFile(pb::SchemaBundle& bundle) {
  pb::SchemaFile* file = bundle.add_schema_files();
  file->set_canonical_path("bad.schema");
  file->mutable_package()->set_name("pkg");
  return file;
}

std::string HugeArray() {
  pb::SchemaBundle bundle;
  pb::TypeDefinition* type = OneFile(bundle)->add_types();
  type->set_qualified_name("pkg.T");
  type->set_name("T");
  auto* field = type->add_fields();
  field->set_name("a_0");
  field->set_field_id(1);
  field->mutable_singular_type()->mutable_type()->set_primitive(1);
  field->mutable_field_array()->set_name("a");
  // The size is only a number in the bundle, so the input stays tiny while expanding it would take
  // 4e9 fields. It fits an unsigned 32-bit integer but not a signed one.
  field->mutable_field_array()->set_size(4000000000u);
  // An annotation of the type would expand the array too.
  auto* literal = type->add_annotations()->mutable_type_value();
  literal->set_type("T");
  return bundle.SerializeAsString();
}

std::string DeepTypes() {
  pb::SchemaBundle bundle;
  pb::SchemaFile* file = OneFile(bundle);
  for (int i = 100000; i >= 1; --i) {  // innermost first: every walk is long
    pb::TypeDefinition* type = file->add_types();
    type->set_qualified_name(Numbered("T", i));
    type->set_name(Numbered("T", i));
    // Nesting is expressed by name, so the message itself stays flat and libprotobuf can write it.
    // T1 has no outer type; T100000, which comes first, has 99,999 above it.
    if (i > 1) type->set_outer_type(Numbered("T", i - 1));
  }
  return bundle.SerializeAsString();
}

// Appends `n` in protobuf's base-128 form, low seven bits first, with the top bit set on every
// byte but the last: 300 becomes 0xAC 0x02. The `do` loop makes zero still write one byte.
void Varint(std::string& out, std::uint64_t n) {
  do {
    out += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    n >>= 7;
  } while (n != 0);
}

// Must agree with `Varint` on every value, since `DeepValues` computes its sizes with this before
// writing anything: 127 takes 1 byte, 128 takes 2, and 0 takes 1.
std::size_t VarintLength(std::uint64_t n) {
  std::size_t length = 1;
  while (n > 0x7f) {
    n >>= 7;
    ++length;
  }
  return length;
}

// Writes one length-delimited field. The tag is a single byte, field number times 8 plus 2, which
// reaches up to field 15. Each call copies its content, so wrapping 100,000 levels this way would
// take quadratic time; `DeepValues` computes the sizes first instead.
std::string Wrap(char tag, const std::string& content) {
  std::string out(1, tag);
  Varint(out, content.size());
  return out + content;
}

// Written by hand: libprotobuf recurses once per level to build or write a
// message this deep.
std::string DeepValues() {
  const int levels = 100000;
  // Sizes from the inside out: a Value holds field 15 (a ListValue), which
  // holds field 1 (a Value); the innermost Value is bool_value = true.
  std::vector<std::uint64_t> value_size(levels + 1);
  std::vector<std::uint64_t> list_size(levels);
  value_size[0] = 2;
  // Each step adds a tag byte and a length prefix: value_size[0] = 2, list_size[0] = 1 + 1 + 2 =
  // 4, value_size[1] = 1 + 1 + 4 = 6.
  for (int k = 0; k < levels; ++k) {
    list_size[k] = 1 + VarintLength(value_size[k]) + value_size[k];
    value_size[k + 1] = 1 + VarintLength(list_size[k]) + list_size[k];
  }
  std::string value;
  value.reserve(value_size[levels]);
  // Headers go outermost first, hence the countdown. Lengths replace closing marks, so nothing
  // follows the innermost value. With two levels the bytes would be 7a 08 0a 06, 7a 04 0a 02, then
  // 10 01: ten in all, equal to value_size[2].
  for (int k = levels - 1; k >= 0; --k) {
    value += '\x7a';
    Varint(value, list_size[k]);
    value += '\x0a';
    Varint(value, value_size[k]);
  }
  value += "\x10\x01";
  // From here the few outer messages are wrapped from the inside out. The tags repeat the schema's
  // field numbers by hand, so renumbering a field there must be followed here.
  const std::string field_value = Wrap('\x12', "x") + Wrap('\x1a', value);
  const std::string type_value = Wrap('\x0a', "T") + Wrap('\x12', field_value);
  const std::string type = Wrap('\x12', Wrap('\x12', type_value)) + Wrap('\x1a', "pkg.T") +
                           Wrap('\x22', "T");
  const std::string file = Wrap('\x0a', "bad.schema") + Wrap('\x12', Wrap('\x12', "pkg")) +
                           Wrap('\x2a', type);
  return Wrap('\x0a', file);
}

std::string RecursionLadder() {
  pb::SchemaBundle bundle;
  pb::SchemaFile* file = OneFile(bundle);
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    pb::TypeDefinition* type = file->add_types();
    type->set_qualified_name(Numbered("pkg.L", i));
    type->set_name(Numbered("L", i));
    for (int k = 0; k < 2; ++k) {
      auto* field = type->add_fields();
      field->set_name(k == 0 ? "a" : "b");
      field->set_field_id(k + 1);
      // Both fields of a type lead to the next one, and the modulo sends the last, L1999, back to
      // L0. Going round once offers two choices at each of 2000 types, so a search must not follow
      // every path.
      field->mutable_singular_type()->mutable_type()->set_type("pkg.L" +
                                                               std::to_string((i + 1) % n));
    }
  }
  return bundle.SerializeAsString();
}

// Each must fail for its own reason, named by a part of the error text.
void Adversarial(benchmark::State& state, std::string (*make)(), const char* reason) {
  // Made before the loop, so only the refusal is timed.
  const std::string bytes = make();
  for (auto _ : state) {
    auto loaded = Bundle::LoadFromBuffer(Span(bytes));
    if (loaded.ok() || loaded.message().find(reason) == std::string::npos) {
      state.SkipWithError("an adversarial bundle did not fail as it should");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["bundle_bytes"] = static_cast<double>(bytes.size());
}
// The last argument must occur in the loader's error text; rewording that message makes the row
// report an error.
BENCHMARK_CAPTURE(Adversarial, array_size_4e9, HugeArray, "maximum allowed field array size")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adversarial, type_depth_100000, DeepTypes, "nested deeper")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adversarial, value_depth_100000, DeepValues, "nested deeper")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adversarial, recursion_2_pow_2000_paths, RecursionLadder,
                  "contains itself recursively")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Installed before any benchmark runs, so that blocks released through `Deallocate` were also
  // counted and obtained by `Allocate`.
  quendalith::Allocator::SetUnderlyingAllocator(
      {&PeakCounter::Allocate, &PeakCounter::Deallocate, nullptr});
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_LibraryLoad", "BM_LibprotobufParse",
           "bundle load (parse, rebuild, check, index) / libprotobuf parse"},
      },
      3);
}
