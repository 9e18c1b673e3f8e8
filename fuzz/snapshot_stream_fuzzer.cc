// Snapshot files of any content through the exported stream functions, in
// both forms: every entity read is written to a new snapshot of the same
// form, which must read back with exactly the entities that were written.
// The first byte chooses the form (bit 0) and whether the rest is written
// as a gzip member's content (bit 1, binary form only), which reaches the
// record layer far more often than raw bytes do.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "json_snapshot/gzip_stream.h"
#include "json_snapshot/testing/snapshot.h"

using namespace quendalith::snapshot_testing;

namespace {

// In memory where possible: every finished snapshot is synced to disk.
const std::string& Folder() {
  static const std::string folder = [] {
    char in_memory[] = "/dev/shm/qw_snapshot_fuzz_XXXXXX";
    if (::mkdtemp(in_memory) != nullptr) return std::string(in_memory);
    char name[] = "/tmp/qw_snapshot_fuzz_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

Worker_SnapshotParameters Parameters(std::uint8_t type, Schema_Bundle* bundle,
                                     const Worker_ComponentVtable* vtable) {
  Worker_SnapshotParameters p{};
  p.snapshot_type = type;
  p.schema_bundle = bundle;
  p.default_component_vtable = vtable;
  return p;
}

// Entities read before the end; aborts on a state that must not happen.
std::size_t Copy(const std::string& from, const std::string& to,
                 const Worker_SnapshotParameters& p, std::size_t limit) {
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(from.c_str(), &p);
  Worker_SnapshotOutputStream* out =
      to.empty() ? nullptr : Worker_SnapshotOutputStream_Create(to.c_str(), &p);
  std::size_t written = 0;
  for (std::size_t reads = 0;; ++reads) {
    if (reads > limit) __builtin_trap();  // a read that did not move on
    const Worker_Entity* entity = Worker_SnapshotInputStream_ReadEntity(in);
    const Worker_SnapshotState state = Worker_SnapshotInputStream_GetState(in);
    if (entity == nullptr) {
      if (state.state_code == WORKER_SNAPSHOT_STATE_INVALID_DATA) continue;
      if (state.state_code == WORKER_SNAPSHOT_STATE_GOOD) __builtin_trap();
      break;  // bad or end of file
    }
    if (state.state_code != WORKER_SNAPSHOT_STATE_GOOD) __builtin_trap();
    if (out == nullptr) {
      ++written;
      continue;
    }
    Worker_SnapshotOutputStream_WriteEntity(out, entity);
    const std::uint8_t code = Worker_SnapshotOutputStream_GetState(out).state_code;
    if (code == WORKER_SNAPSHOT_STATE_GOOD) ++written;
    if (code == WORKER_SNAPSHOT_STATE_BAD) __builtin_trap();  // a local file takes it
  }
  Worker_SnapshotInputStream_Destroy(in);
  if (out != nullptr) Worker_SnapshotOutputStream_Destroy(out);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Schema_Bundle* bundle = LoadSnapshotBundle().release();
  static const Worker_ComponentVtable vtable{};  // schema data passes through
  if (size == 0) return 0;
  const std::uint8_t type = data[0] & 1;
  const bool gzip = type == WORKER_SNAPSHOT_TYPE_BINARY && (data[0] & 2) != 0;
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  if (gzip) {
    std::ostringstream packed;
    {
      quendalith::ZlibDeflate deflate(packed, 2048);
      if (!deflate.Write({data + 1, size - 1}).ok() || !deflate.FlushAndClose().ok()) return 0;
    }
    content = packed.str();
  }
  const std::string input = Folder() + "/in";
  const std::string output = Folder() + "/out";
  std::ofstream(input, std::ios::binary | std::ios::trunc) << content;
  ::unlink(output.c_str());
  const Worker_SnapshotParameters p = Parameters(type, bundle, &vtable);
  // Each read consumes at least a byte of content (a gzip member expands by
  // at most about 1032 to 1).
  const std::size_t limit = (gzip ? size : content.size() * 1100) + 16;
  const std::size_t written = Copy(input, output, p, limit);
  // What was written reads back whole: same count, nothing rejected.
  if (::access(output.c_str(), F_OK) != 0) __builtin_trap();
  if (Copy(output, "", p, written * 2 + 16) != written) __builtin_trap();
  return 0;
}
