// The zlib side of the snapshot benchmarks: a whole gzip file read in
// process, as the anchors read what our streams read.
#ifndef QUENDALITH_BENCH_SNAPSHOT_GZIP_ANCHOR_H_
#define QUENDALITH_BENCH_SNAPSHOT_GZIP_ANCHOR_H_

#include <zlib.h>

#include <string>

namespace quendalith::bench {

// A whole gzip file's content (dropped when `content` is null); false when
// the file cannot be opened or is not a whole gzip stream.
inline bool GzipRead(const std::string& path, std::string* content) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  char chunk[64 << 10];
  int n;
  while ((n = gzread(in, chunk, sizeof chunk)) > 0) {
    if (content != nullptr) content->append(chunk, static_cast<std::size_t>(n));
  }
  return gzclose(in) == Z_OK && n == 0;
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_SNAPSHOT_GZIP_ANCHOR_H_
