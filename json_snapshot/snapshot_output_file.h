// The file a snapshot output stream writes: a new file beside the path's
// final target, written through the one descriptor that created it, which
// takes the target's place only when the snapshot is complete.
//
// - A symbolic link at the path is followed: the snapshot replaces the file
//   the link points to (in that file's folder) and the link stays. Links among
//   the path's folders are followed too. Any link on the way that lies in a
//   sticky folder writable by all is followed only when the writer or that
//   folder's owner owns it; Open refuses any other, with a text. A link of
//   /proc among the folders (/proc/self/fd/N, so /dev/fd/N too) leads to
//   the folder it holds, reachable by name or not.
// - The target must be a regular file or absent; a folder, device node,
//   pipe or socket is refused before anything is created. So is a file the
//   writer may not replace: one of another user in a sticky folder, where
//   the final rename would be refused.
// - An existing target's permission bits are kept, and its owner and group
//   where the process may set them (as root, or a group the writer is in);
//   a new file gets 0666 less the umask. Other links to the old file keep
//   the old data: the path gets a new file.
// - The new file is anonymous (O_TMPFILE) where the file system allows, so
//   a process that dies leaves nothing behind; elsewhere it is created with
//   O_EXCL | O_NOFOLLOW under a unique name and removed on failure.
// - Reserve keeps disk room for everything buffered so far plus what is
//   still to come at the end, so a full disk shows while entities are
//   written and not only in Commit. Where the file system cannot reserve,
//   it does nothing.
// - Mark and SyncAndRewind put the file's ending on disk ahead of time: the
//   bytes written between them are synced, then written over by what
//   follows (the same bytes again, in place, when nothing else came).
// - Commit syncs the file, gives it its name by rename (atomic: readers see
//   the old file or the complete new one) and syncs the folder.
//
// One thread at a time.
#ifndef QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_OUTPUT_FILE_H_
#define QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_OUTPUT_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <streambuf>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"

namespace quendalith {

// The system calls that put a snapshot file's bytes on disk, process-wide.
// Tests replace them to meet the failures a disk gives (a full disk, a
// failed sync, a file system that cannot reserve); nothing else does.
struct SnapshotFileCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*fsync)(int fd);
};
SnapshotFileCalls& snapshot_file_calls();

// A buffered output stream buffer over a file descriptor it does not own.
class DescriptorBuffer : public std::streambuf {
 public:
  DescriptorBuffer();
  // Starts over on `fd` with an empty buffer and no error.
  void Attach(int fd);
  // Writes out what is buffered; false on a write error.
  bool Flush();
  // Bytes handed to the file so far, and those still buffered.
  std::uint64_t written() const { return written_; }
  std::size_t buffered() const { return static_cast<std::size_t>(pptr() - pbase()); }
  // The errno of the write that failed, 0 while none did.
  int error() const { return error_; }
  // With nothing buffered: the next bytes go to `position` (at most
  // written()), as if nothing had been written past it. False when the
  // file cannot seek.
  bool Rewind(std::uint64_t position);

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  static constexpr std::size_t kSize = 1 << 16;
  int fd_ = -1;
  bool failed_ = false;
  int error_ = 0;
  std::uint64_t written_ = 0;
  char buffer_[kSize];
};

class SnapshotOutputFile {
 public:
  SnapshotOutputFile();
  ~SnapshotOutputFile();  // discards an uncommitted file
  SnapshotOutputFile(const SnapshotOutputFile&) = delete;
  SnapshotOutputFile& operator=(const SnapshotOutputFile&) = delete;

  // Resolves the target of `path` and creates the new file. Fails when the
  // target is not a regular file or absent, or nothing can be created (an
  // empty text), or when the writer may not replace the target (a text
  // saying why).
  Result<> Open(const qsl::string& path);
  bool is_open() const { return fd_ >= 0; }
  std::ostream& stream() { return stream_; }

  // Bytes the end of the file may still add beyond what is buffered (the
  // writer's closing output); kept free by Reserve. 0 at Open.
  void set_tail_room(std::size_t bytes) { tail_room_ = bytes; }
  // Makes sure the disk holds room for what is written and buffered plus
  // the tail room; an error naming the cause when it does not.
  Result<> Reserve();

  // Flushes and syncs the file and puts it in the target's place. The
  // error's text says what failed: with kNotSaved the new file is
  // discarded and the target left as it was.
  // Writes out what is buffered and remembers the length written.
  Result<> Mark();
  // Writes out what was written since Mark, syncs the file, and moves the
  // write position back to the mark. The error says what failed.
  Result<> SyncAndRewind();

  enum class CommitFailure { kNotSaved, kFolderNotSynced };
  using CommitResult = Result<result_detail::PlaceholderT, CommitFailure>;
  CommitResult Commit();
  // True once Commit has renamed the file onto the target (also when it
  // then fails or throws); false again at Open.
  bool renamed() const { return renamed_; }
  // Drops the new file; the target stays as it was.
  void Discard();

 private:
  void KeepOwner(uid_t owner, gid_t group);

  DescriptorBuffer buffer_;
  std::ostream stream_;
  int fd_ = -1;
  int folder_fd_ = -1;
  std::size_t tail_room_ = 0;
  std::uint64_t mark_ = 0;
  bool renamed_ = false;
  std::uint64_t reserved_ = 0;  // the file's length while reserving; 0 unknown
  bool can_reserve_ = true;
  qsl::string name_;            // the target's name in it
  qsl::string temporary_name_;  // in the folder; empty for an anonymous file
};

}  // namespace quendalith

#endif  // QUENDALITH_JSON_SNAPSHOT_SNAPSHOT_OUTPUT_FILE_H_
