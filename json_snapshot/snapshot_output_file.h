// The file a snapshot output stream writes: a new file beside the path's
// final target, written through the one descriptor that created it, which
// takes the target's place only when the snapshot is complete.
//
// - A symbolic link at the path is followed: the snapshot replaces the file
//   the link points to (in that file's folder) and the link stays.
// - The target must be a regular file or absent; a folder, device node,
//   pipe or socket is refused before anything is created.
// - An existing target's permission bits are kept; a new file gets 0666
//   less the umask.
// - The new file is anonymous (O_TMPFILE) where the file system allows, so
//   a process that dies leaves nothing behind; elsewhere it is created with
//   O_EXCL | O_NOFOLLOW under a unique name and removed on failure.
// - Commit syncs the file, gives it its name by rename (atomic: readers see
//   the old file or the complete new one) and syncs the folder.
//
// One thread at a time.
#ifndef QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_OUTPUT_FILE_H_
#define QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_OUTPUT_FILE_H_

#include <ostream>
#include <streambuf>

#include "foundations/qsl_containers.h"

namespace quendalith {

// A buffered output stream buffer over a file descriptor it does not own.
class DescriptorBuffer : public std::streambuf {
 public:
  DescriptorBuffer();
  // Starts over on `fd` with an empty buffer and no error.
  void Attach(int fd);
  // Writes out what is buffered; false on a write error.
  bool Flush();

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  static constexpr std::size_t kSize = 1 << 16;
  int fd_ = -1;
  bool failed_ = false;
  char buffer_[kSize];
};

class SnapshotOutputFile {
 public:
  SnapshotOutputFile();
  ~SnapshotOutputFile();  // discards an uncommitted file
  SnapshotOutputFile(const SnapshotOutputFile&) = delete;
  SnapshotOutputFile& operator=(const SnapshotOutputFile&) = delete;

  // Resolves the target of `path` and creates the new file; false when the
  // target is not a regular file or absent, or nothing can be created.
  bool Open(const qsl::string& path);
  bool is_open() const { return fd_ >= 0; }
  std::ostream& stream() { return stream_; }

  // Flushes and syncs the file and puts it in the target's place; false
  // (and the file discarded) on any failure.
  bool Commit();
  // Drops the new file; the target stays as it was.
  void Discard();

 private:
  DescriptorBuffer buffer_;
  std::ostream stream_;
  int fd_ = -1;
  int folder_fd_ = -1;
  qsl::string folder_;          // the target's folder
  qsl::string name_;            // the target's name in it
  qsl::string temporary_name_;  // in the folder; empty for an anonymous file
};

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_OUTPUT_FILE_H_
