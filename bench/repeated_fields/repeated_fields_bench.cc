// Long repeated message fields, read in ascending order as the login replies
// are read: the deployment list (each deployment: an id with a name, a
// description, an assembly name and three counts) and the development login
// tokens (three strings and two tags each).
//  - Index/<n>: n deployments parsed, then every entry and field read
//    through the generated classes (`deployments_size()` before each
//    `deployments(i)`, as a loop over the count reads) and, beside it,
//    through the exported C API (`Schema_GetObjectCount` before each
//    `Schema_IndexObject`). Time per element is the ns_per_element column;
//    nothing grows with the size but the memory touched (libprotobuf's
//    column grows alike). faults_per_element and sys_ns_per_element: the
//    page faults and kernel time of the timed parses, per element.
//  - Reread/<n>: the same loops (one count per field read) over a list
//    already read once: the indexed access alone, per element.
//  - Records/huge_pages:<0|1>: roots built record by record (deployment
//    entries, 2,000 to 200,000 a root; slabs of 1-16 MiB, the last of each
//    root partly used), all held at once: rss_MiB and address_MiB are the
//    resident and mapped memory they hold, with large blocks asking for
//    huge pages (1) or not (0). QW_BENCH_HUGE_PAGES=0 runs every other row
//    without them.
//  - Deployments, Tokens: 10^6 entries parsed (the reply copied into the
//    message's root first, as the service channel does) and read through
//    the generated classes, against libprotobuf parsing the same bytes with
//    its default settings and reading the same fields. Ratios printed last.
// Each of these runs, libprotobuf's too, parses and reads its reply once
// before the timed ones, so that a timed parse is one of many on its
// thread, as in a worker that reads reply after reply, not the process's
// first touch of that much memory (which costs what the machine's page
// faults cost, whoever allocates it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench_replies.pb.h"
#include "foundations/mapped_blocks.h"
#include "foundations/slab_cache.h"
#include "login/platform_services.h"
#include "quendalith/c_schema.h"

namespace {

namespace proto = quendalith::bench;
namespace locator = pbio_temporary::quendalith::platform::locator;
namespace player_auth = pbio_temporary::quendalith::platform::player_auth;
using quendalith::pbio::lib::ByteSpan;
using quendalith::pbio::lib::PbioRoot;

constexpr int kMillion = 1000000;

// Each reply's bytes, made once by libprotobuf.
const std::string& DeploymentBytes(int n) {
  static std::string bytes[7];
  int slot = 0;
  for (int size = n; size > 1; size /= 10) ++slot;
  if (bytes[slot].empty()) {
    proto::ListDeploymentsResponse list;
    for (int i = 0; i < n; ++i) {
      proto::Deployment* deployment = list.add_deployments();
      deployment->mutable_deployment_id()->set_name("deployment_" + std::to_string(i));
      deployment->mutable_deployment_id()->mutable_project_id()->set_name("project");
      deployment->set_description("a deployment");
      deployment->set_assembly_name("assembly");
      deployment->set_users_logged(i % 100);
      deployment->set_users_capacity(100);
    }
    bytes[slot] = list.SerializeAsString();
  }
  return bytes[slot];
}

const std::string& TokenBytes() {
  static const std::string bytes = [] {
    proto::CreateLoginTokensResponse reply;
    for (int i = 0; i < kMillion; ++i) {
      proto::LoginTokenDetails* token = reply.add_login_token_details();
      token->set_deployment_id(std::to_string(i));
      token->set_deployment_name("deployment_" + std::to_string(i));
      token->set_login_token("token_" + std::to_string(i));
      token->add_tags("dev_login");
      token->add_tags("status_running");
    }
    return reply.SerializeAsString();
  }();
  return bytes;
}

ByteSpan Span(const std::string& bytes) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// What the deployment-list reader takes from each entry.
template <typename Deployment>
std::uint64_t ReadOurs(const Deployment& deployment) {
  std::uint64_t sum = 0;
  if (const auto id = deployment.deployment_id()) sum += id->name().size();
  sum += deployment.assembly_name().size() + deployment.description().size();
  sum += static_cast<std::uint64_t>(deployment.users_logged() + deployment.users_capacity());
  return sum;
}

void SetPerElement(benchmark::State& state, std::int64_t n) {
  state.counters["ns_per_element"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}

// What the timed parses cost the kernel: page faults and system time per
// element (fresh pages, which can be most of a long reply's time).
class KernelShare {
 public:
  KernelShare() { getrusage(RUSAGE_THREAD, &start_); }
  void Set(benchmark::State& state, std::int64_t n) const {
    rusage end{};
    getrusage(RUSAGE_THREAD, &end);
    const double elements = static_cast<double>(state.iterations()) * static_cast<double>(n);
    const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
    state.counters["faults_per_element"] =
        static_cast<double>(end.ru_minflt - start_.ru_minflt) / elements;
    state.counters["sys_ns_per_element"] = (us(end.ru_stime) - us(start_.ru_stime)) * 1e3 / elements;
  }

 private:
  rusage start_{};
};

void GeneratedDeployments(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& bytes = DeploymentBytes(n);
  const auto parse_and_read = [&] {
    PbioRoot<locator::ListDeploymentsResponse> response;
    const ByteSpan copy = response->Copy(Span(bytes));
    if (!response->MergeFrom(copy).ok()) state.SkipWithError("parse failed");
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < response->deployments_size(); ++i) {
      sum += ReadOurs(response->deployments(i));
    }
    benchmark::DoNotOptimize(sum);
  };
  parse_and_read();  // untimed: see the top of the file
  const KernelShare kernel;
  for (auto _ : state) parse_and_read();
  SetPerElement(state, n);
  kernel.Set(state, n);
}

void CDeployments(benchmark::State& state) {
  using namespace worker::c;  // NOLINT: the exported API, as a worker calls it
  const int n = static_cast<int>(state.range(0));
  const std::string& bytes = DeploymentBytes(n);
  const auto parse_and_read = [&] {
    Schema_GenericData* data = Schema_CreateGenericData();
    Schema_Object* list = Schema_GetGenericDataObject(data);
    std::uint8_t* copy = Schema_AllocateBuffer(list, static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    if (Schema_MergeFromBuffer(list, copy, static_cast<std::uint32_t>(bytes.size())) == 0) {
      state.SkipWithError("parse failed");
    }
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < Schema_GetObjectCount(list, 1); ++i) {
      Schema_Object* deployment = Schema_IndexObject(list, 1, i);
      if (Schema_GetObjectCount(deployment, 1) != 0) {
        sum += Schema_GetBytesLength(Schema_GetObject(deployment, 1), 2);
      }
      sum += Schema_GetBytesLength(deployment, 2) + Schema_GetBytesLength(deployment, 3);
      sum += static_cast<std::uint64_t>(Schema_GetInt32(deployment, 5) +
                                        Schema_GetInt32(deployment, 6));
    }
    benchmark::DoNotOptimize(sum);
    Schema_DestroyGenericData(data);
  };
  parse_and_read();  // untimed: see the top of the file
  const KernelShare kernel;
  for (auto _ : state) parse_and_read();
  SetPerElement(state, n);
  kernel.Set(state, n);
}

// The same loops over a list already read once (every entry parsed): what
// the indexed access itself costs per element, without the parse and the
// first touch of fresh memory.
void GeneratedReread(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  PbioRoot<locator::ListDeploymentsResponse> response;
  const ByteSpan copy = response->Copy(Span(DeploymentBytes(n)));
  if (!response->MergeFrom(copy).ok()) state.SkipWithError("parse failed");
  for (std::uint32_t i = 0; i < response->deployments_size(); ++i) {
    benchmark::DoNotOptimize(ReadOurs(response->deployments(i)));
  }
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < response->deployments_size(); ++i) {
      sum += static_cast<std::uint64_t>(response->deployments(i).users_logged());
    }
    benchmark::DoNotOptimize(sum);
  }
  SetPerElement(state, n);
}

void CReread(benchmark::State& state) {
  using namespace worker::c;  // NOLINT: the exported API, as a worker calls it
  const int n = static_cast<int>(state.range(0));
  const std::string& bytes = DeploymentBytes(n);
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Object* list = Schema_GetGenericDataObject(data);
  std::uint8_t* copy = Schema_AllocateBuffer(list, static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(copy, bytes.data(), bytes.size());
  if (Schema_MergeFromBuffer(list, copy, static_cast<std::uint32_t>(bytes.size())) == 0) {
    state.SkipWithError("parse failed");
  }
  for (std::uint32_t i = 0; i < Schema_GetObjectCount(list, 1); ++i) {
    benchmark::DoNotOptimize(Schema_GetInt32(Schema_IndexObject(list, 1, i), 5));
  }
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < Schema_GetObjectCount(list, 1); ++i) {
      sum += static_cast<std::uint64_t>(Schema_GetInt32(Schema_IndexObject(list, 1, i), 5));
    }
    benchmark::DoNotOptimize(sum);
  }
  Schema_DestroyGenericData(data);
  SetPerElement(state, n);
}

void LibprotobufDeployments(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& bytes = DeploymentBytes(n);
  const auto parse_and_read = [&] {
    proto::ListDeploymentsResponse response;
    if (!response.ParseFromString(bytes)) state.SkipWithError("parse failed");
    std::uint64_t sum = 0;
    for (int i = 0; i < response.deployments_size(); ++i) {
      const proto::Deployment& deployment = response.deployments(i);
      if (deployment.has_deployment_id()) sum += deployment.deployment_id().name().size();
      sum += deployment.assembly_name().size() + deployment.description().size();
      sum += static_cast<std::uint64_t>(deployment.users_logged() + deployment.users_capacity());
    }
    benchmark::DoNotOptimize(sum);
  };
  parse_and_read();  // untimed: see the top of the file
  for (auto _ : state) parse_and_read();
  SetPerElement(state, n);
}

void GeneratedTokens(benchmark::State& state) {
  const std::string& bytes = TokenBytes();
  const auto parse_and_read = [&] {
    PbioRoot<player_auth::CreateLoginTokensResponse> response;
    const ByteSpan copy = response->Copy(Span(bytes));
    if (!response->MergeFrom(copy).ok()) state.SkipWithError("parse failed");
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < response->login_token_details_size(); ++i) {
      const auto token = response->login_token_details(i);
      sum += token.deployment_id().size() + token.login_token().size() +
             token.deployment_name().size();
      for (std::uint32_t t = 0; t < token.tags_size(); ++t) sum += token.tags(t).size();
    }
    benchmark::DoNotOptimize(sum);
  };
  parse_and_read();  // untimed: see the top of the file
  for (auto _ : state) parse_and_read();
  SetPerElement(state, kMillion);
}

void LibprotobufTokens(benchmark::State& state) {
  const std::string& bytes = TokenBytes();
  const auto parse_and_read = [&] {
    proto::CreateLoginTokensResponse response;
    if (!response.ParseFromString(bytes)) state.SkipWithError("parse failed");
    std::uint64_t sum = 0;
    for (int i = 0; i < response.login_token_details_size(); ++i) {
      const proto::LoginTokenDetails& token = response.login_token_details(i);
      sum += token.deployment_id().size() + token.login_token().size() +
             token.deployment_name().size();
      for (int t = 0; t < token.tags_size(); ++t) sum += token.tags(t).size();
    }
    benchmark::DoNotOptimize(sum);
  };
  parse_and_read();  // untimed: see the top of the file
  for (auto _ : state) parse_and_read();
  SetPerElement(state, kMillion);
}

// Pages mapped and resident now, in bytes (/proc/self/statm).
std::pair<double, double> MappedAndResident() {
  unsigned long size = 0;
  unsigned long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) size = resident = 0;
    std::fclose(statm);
  }
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  return {static_cast<double>(size) * page, static_cast<double>(resident) * page};
}

void RecordRoots(benchmark::State& state) {
  using namespace worker::c;  // NOLINT: the exported API, as a worker calls it
  namespace mapped = quendalith::mapped_blocks;
  const std::size_t before = mapped::HugePagesFrom();
  mapped::SetHugePagesFrom(state.range(0) != 0 ? mapped::kHugePage : SIZE_MAX);
  quendalith::slab_cache::ReleaseAll();  // no block kept under the other choice
  double mapped_bytes = 0;
  double resident_bytes = 0;
  for (auto _ : state) {
    const auto [size0, rss0] = MappedAndResident();
    std::vector<Schema_GenericData*> roots;
    for (int r = 0; r < 24; ++r) {
      Schema_GenericData* data = Schema_CreateGenericData();
      Schema_Object* list = Schema_GetGenericDataObject(data);
      const int entries = 2000 + (r * 8317) % 198000;
      for (int i = 0; i < entries; ++i) {
        Schema_Object* deployment = Schema_AddObject(list, 1);
        const std::string name = "deployment_" + std::to_string(i);
        const auto length = static_cast<std::uint32_t>(name.size());
        std::uint8_t* copy = Schema_AllocateBuffer(deployment, length);
        std::memcpy(copy, name.data(), length);
        Schema_AddBytes(Schema_AddObject(deployment, 1), 2, copy, length);
        Schema_AddBytes(deployment, 3, reinterpret_cast<const std::uint8_t*>("a deployment"), 12);
        Schema_AddInt32(deployment, 5, i % 100);
        Schema_AddInt32(deployment, 6, 100);
      }
      roots.push_back(data);
    }
    const auto [size1, rss1] = MappedAndResident();
    mapped_bytes += size1 - size0;
    resident_bytes += rss1 - rss0;
    for (Schema_GenericData* data : roots) Schema_DestroyGenericData(data);
    quendalith::slab_cache::ReleaseAll();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["rss_MiB"] = resident_bytes / iterations / (1 << 20);
  state.counters["address_MiB"] = mapped_bytes / iterations / (1 << 20);
  mapped::SetHugePagesFrom(before);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n = 1000; n <= kMillion; n *= 10) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(GeneratedDeployments)->Name("Index/generated")->Apply(Sizes);
BENCHMARK(CDeployments)->Name("Index/Schema_IndexObject")->Apply(Sizes);
BENCHMARK(LibprotobufDeployments)->Name("Index/libprotobuf")->Apply(Sizes);
BENCHMARK(GeneratedReread)->Name("Reread/generated")->Apply(Sizes);
BENCHMARK(CReread)->Name("Reread/Schema_IndexObject")->Apply(Sizes);
BENCHMARK(GeneratedDeployments)->Name("Deployments/ours")->Arg(kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibprotobufDeployments)->Name("Deployments/libprotobuf")->Arg(kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RecordRoots)->Name("Records")->ArgName("huge_pages")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GeneratedTokens)->Name("Tokens/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibprotobufTokens)->Name("Tokens/libprotobuf")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* huge = std::getenv("QW_BENCH_HUGE_PAGES"); huge != nullptr && huge[0] == '0') {
    quendalith::mapped_blocks::SetHugePagesFrom(SIZE_MAX);
  }
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"Deployments/ours/1000000/real_time", "Deployments/libprotobuf/1000000/real_time",
        "deployment list of 10^6 entries, parse and read, ours / libprotobuf"},
       {"Tokens/ours/real_time", "Tokens/libprotobuf/real_time",
        "login tokens reply of 10^6 entries, parse and read, ours / libprotobuf"},
       {"Index/generated/1000000/real_time", "Index/generated/1000/real_time",
        "generated accessors, time per element at 10^6 / at 10^3", 1000},
       {"Index/Schema_IndexObject/1000000/real_time", "Index/Schema_IndexObject/1000/real_time",
        "Schema_IndexObject, time per element at 10^6 / at 10^3", 1000},
       {"Reread/generated/1000000/real_time", "Reread/generated/1000/real_time",
        "generated accessors on a read list, time per element at 10^6 / at 10^3", 1000},
       {"Reread/Schema_IndexObject/1000000/real_time", "Reread/Schema_IndexObject/1000/real_time",
        "Schema_IndexObject on a read list, time per element at 10^6 / at 10^3", 1000}});
}
