// Snapshot output streams on a disk that fills, a target that cannot be
// replaced, and a file owned by someone else: a caller that saw a good
// state after its last entity gets its file, and what only Destroy meets
// is logged.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_snapshot/snapshot_output_file.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using ::testing::HasSubstr;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kBuffer = 64 * 1024;  // the output file's buffer

// A tmpfs of its own size for one test, mounted in a mount namespace of
// the calling thread only, so nothing outside the test sees it. Mounting
// needs root; ok() is false without it.
class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes) {
    char name[] = "/tmp/qw_small_disk_XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    path_ = name;
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("qw_small_disk", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  bool ok() const { return mounted_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  std::uint64_t Free() const {
    struct statvfs info;
    if (::statvfs(path_.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }
  // Takes free space with a file of its own until `left` bytes remain (0:
  // until the disk is full).
  void FillTo(std::uint64_t left) {
    const int fd = ::open(File("filler" + std::to_string(fillers_++)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string zeros(kPage, '\0');
    while (Free() > left && ::write(fd, zeros.data(), zeros.size()) > 0) {
    }
    ::close(fd);
    ASSERT_LE(Free(), left);
  }
  std::size_t Count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
  }

 private:
  std::string path_;
  bool mounted_ = false;
  int fillers_ = 0;
};

class SnapshotOutputFailureTest : public ::testing::Test {
 protected:
  Worker_SnapshotParameters Parameters(std::uint8_t type) {
    Worker_SnapshotParameters p{};
    p.snapshot_type = type;
    p.default_component_vtable = &default_vtable_;
    p.schema_bundle = bundle_.get();
    return p;
  }

  // Entity `id` with about `text_size` bytes that compress poorly, the
  // same for every call with the same id.
  static void BuildEntity(EntityBuilder& entity, std::int64_t id, std::size_t text_size) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(static_cast<std::uint32_t>(id));
    std::string text(text_size, ' ');
    for (char& c : text) c = kAlphabet[random() % 64];
    entity.AddRequired().AddText(kHealth, id, text);
  }

  // Writes entities 1 to `count` and leaves the stream open; the state
  // after the last WriteEntity is in `last_state`.
  Worker_SnapshotOutputStream* Write(const std::string& path, std::uint8_t type, int count,
                                     std::size_t text_size, std::string& last_state) {
    Worker_SnapshotParameters p = Parameters(type);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    last_state = StateText(Worker_SnapshotOutputStream_GetState(out));
    for (int id = 1; id <= count && last_state == "0 (null)"; ++id) {
      EntityBuilder entity;
      BuildEntity(entity, id, text_size);
      Worker_Entity e = entity.Entity(id);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
      last_state = StateText(Worker_SnapshotOutputStream_GetState(out));
    }
    return out;
  }

  // The number of entities the snapshot at `path` holds, -1 when it does
  // not read to its end.
  int CountEntities(const std::string& path, std::uint8_t type) {
    Worker_SnapshotParameters p = Parameters(type);
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
    int count = 0;
    while (Worker_SnapshotInputStream_ReadEntity(in) != nullptr) ++count;
    const bool ended = Worker_SnapshotInputStream_GetState(in).state_code ==
                       WORKER_SNAPSHOT_STATE_END_OF_FILE;
    Worker_SnapshotInputStream_Destroy(in);
    return ended ? count : -1;
  }

  BundlePtr bundle_ = LoadSnapshotBundle();
  VtableCalls calls_;
  Worker_ComponentVtable default_vtable_ = UserVtable(0, &calls_);
  TempDir dir_;
};

// Replaces the snapshot file's system calls for one scope: writes fail
// with ENOSPC once `disk_full` is set, syncs with EIO once `sync_fails`
// is, and reservation is unsupported with `no_reservation`.
class FailingDisk {
 public:
  FailingDisk() : saved_(snapshot_file_calls()) {
    disk_full = false;
    sync_fails = false;
    no_reservation = false;
    snapshot_file_calls() = SnapshotFileCalls{
        [](int fd, const void* data, std::size_t size) -> ssize_t {
          if (!disk_full) return ::write(fd, data, size);
          errno = ENOSPC;
          return -1;
        },
        [](int fd, int mode, off_t offset, off_t length) {
          if (!no_reservation) return ::fallocate(fd, mode, offset, length);
          errno = EOPNOTSUPP;
          return -1;
        },
        [](int fd) {
          if (!sync_fails) return ::fsync(fd);
          errno = EIO;
          return -1;
        }};
  }
  ~FailingDisk() { snapshot_file_calls() = saved_; }

  static inline bool disk_full = false;
  static inline bool sync_fails = false;
  static inline bool no_reservation = false;

 private:
  SnapshotFileCalls saved_;
};

std::uint64_t SizeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Regression: with the disk filling during the last 64 KiB, every state
// before Destroy was good, and Destroy, failing to write the rest, left
// the old file without a word. The failure now shows in a state the caller
// reads before Destroy, and the old file stays.
TEST_F(SnapshotOutputFailureTest, DiskThatFillsInTheLastBufferIsReportedBeforeDestroy) {
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(static_cast<int>(type));
    // A snapshot whose last partial buffer is at least 16 KiB, so the disk
    // can end inside it, past everything written before Destroy.
    int count = 0;
    std::uint64_t size = 0;
    std::string state;
    for (int n = 20; n < 80 && count == 0; ++n) {
      const std::string reference = dir_.File("reference" + std::to_string(n));
      Worker_SnapshotOutputStream_Destroy(Write(reference, type, n, 8000, state));
      ASSERT_EQ(state, "0 (null)");
      size = SizeOf(reference);
      if (size >= 3 * kBuffer && size % kBuffer >= 16 * 1024) count = n;
    }
    ASSERT_GT(count, 0);

    SmallDisk disk(8 << 20);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small disk here (needs root)";
    const std::string path = disk.File("snapshot");
    WriteFile(path, "old");
    const std::uint64_t room = (size - size % kBuffer + size % kBuffer / 2) / kPage * kPage;
    disk.FillTo(room);

    Worker_SnapshotOutputStream* out = Write(path, type, count, 8000, state);
    Worker_SnapshotOutputStream_Destroy(out);
    EXPECT_EQ(state.substr(0, 2), "1 ");
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(disk.Count(), 2u);  // the old file and the filler
  }
}

// Regression: the last buffer went to disk only in Destroy, so a disk that
// filled after the last entity (another writer) lost a snapshot whose
// stream had been good throughout. The room is now taken while writing.
TEST_F(SnapshotOutputFailureTest, DiskThatFillsAfterTheLastEntityStillTakesTheSnapshot) {
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(static_cast<int>(type));
    SmallDisk disk(4 << 20);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small disk here (needs root)";
    const std::string path = disk.File("snapshot");
    WriteFile(path, "old");
    std::string state;
    Worker_SnapshotOutputStream* out = Write(path, type, 30, 1000, state);
    EXPECT_EQ(state, "0 (null)");
    disk.FillTo(0);
    ::testing::internal::CaptureStderr();
    Worker_SnapshotOutputStream_Destroy(out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(CountEntities(path, type), 30);
    EXPECT_EQ(disk.Count(), 2u);
  }
}

// Room is reserved ahead of need, but never past the process's file size
// limit, where the system would end the process (SIGXFSZ) for it.
TEST_F(SnapshotOutputFailureTest, ReservingStaysWithinTheFileSizeLimit) {
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(static_cast<int>(type));
    const std::string path = dir_.File("limited" + std::to_string(type));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const struct rlimit limit = {200 * 1024, 200 * 1024};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(99);
      std::string state;
      Worker_SnapshotOutputStream_Destroy(Write(path, type, 20, 1000, state));
      ::_exit(state == "0 (null)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(CountEntities(path, type), 20);
  }
}

// Regression: a rename refused in Destroy (here the target became a
// folder that is not empty) dropped the snapshot without a word. It is
// logged; the folder and its content stay, and no new file is left.
TEST_F(SnapshotOutputFailureTest, RenameRefusedInDestroyIsLogged) {
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(static_cast<int>(type));
    const std::string path = dir_.File("snapshot" + std::to_string(type));
    std::string state;
    Worker_SnapshotOutputStream* out = Write(path, type, 3, 100, state);
    ASSERT_EQ(state, "0 (null)");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/kept", "kept");
    ::testing::internal::CaptureStderr();
    Worker_SnapshotOutputStream_Destroy(out);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Snapshot file " + path +
                               " not saved: renaming it onto the target failed ("));
    EXPECT_THAT(log, HasSubstr("the file at the path was left as it was."));
    EXPECT_EQ(ReadFile(path + "/kept"), "kept");
  }
  EXPECT_EQ(dir_.Count(), 2u);
}

// A sync that fails in Destroy (an I/O error of the disk) is logged; the
// old file stays and the new one is dropped.
TEST_F(SnapshotOutputFailureTest, SyncFailingInDestroyIsLoggedAndKeepsTheOldFile) {
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(static_cast<int>(type));
    const std::string path = dir_.File("snapshot" + std::to_string(type));
    WriteFile(path, "old");
    FailingDisk disk;
    std::string state;
    Worker_SnapshotOutputStream* out = Write(path, type, 3, 100, state);
    ASSERT_EQ(state, "0 (null)");
    FailingDisk::sync_fails = true;
    ::testing::internal::CaptureStderr();
    Worker_SnapshotOutputStream_Destroy(out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Snapshot file " + path +
                  " not saved: syncing it to disk failed (Input/output error); the file at the "
                  "path was left as it was.\n");
    EXPECT_EQ(ReadFile(path), "old");
  }
  EXPECT_EQ(dir_.Count(), 2u);
}

// Where the file system cannot reserve room, what is still buffered after
// the last entity (up to 64 KiB, and the binary form's end) reaches the
// disk only in Destroy unless the caller makes the final check: a disk
// full by then is met in Destroy alone, logged, and the old file stays.
TEST_F(SnapshotOutputFailureTest, FullDiskInDestroyWithoutReservationIsLogged) {
  struct Case {
    std::uint8_t type;
    std::string why;
  };
  // The binary form meets the disk while it finishes its gzip stream.
  for (const Case& c : {Case{WORKER_SNAPSHOT_TYPE_BINARY,
                             "finishing it failed (Couldn't flush gzip stream.)"},
                        Case{WORKER_SNAPSHOT_TYPE_JSON,
                             "writing it failed (No space left on device)"}}) {
    const std::uint8_t type = c.type;
    SCOPED_TRACE(static_cast<int>(type));
    const std::string path = dir_.File("snapshot" + std::to_string(type));
    WriteFile(path, "old");
    FailingDisk disk;
    FailingDisk::no_reservation = true;
    std::string state;
    Worker_SnapshotOutputStream* out = Write(path, type, 3, 100, state);
    ASSERT_EQ(state, "0 (null)");
    FailingDisk::disk_full = true;
    ::testing::internal::CaptureStderr();
    Worker_SnapshotOutputStream_Destroy(out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Snapshot file " + path + " not saved: " + c.why +
                  "; the file at the path was left as it was.\n");
    EXPECT_EQ(ReadFile(path), "old");
  }
  EXPECT_EQ(dir_.Count(), 2u);
}

// Regression: a disk that failed while the last bytes went out (the buffer
// and the end of the file, written only by Destroy) left every state read
// before Destroy good. The caller's final check (a second GetState with no
// WriteEntity between) now writes and syncs them and shows the failure.
TEST_F(SnapshotOutputFailureTest, FinalCheckShowsADiskThatFailsInTheLastBytes) {
  struct Case {
    std::uint8_t type;
    bool full;  // else the sync fails
    std::string why;
  };
  const std::string full = "writing it failed (No space left on device)";
  const std::string sync = "syncing it to disk failed (Input/output error)";
  for (const Case& c : {Case{WORKER_SNAPSHOT_TYPE_BINARY, true, full},
                        Case{WORKER_SNAPSHOT_TYPE_JSON, true, full},
                        Case{WORKER_SNAPSHOT_TYPE_BINARY, false, sync},
                        Case{WORKER_SNAPSHOT_TYPE_JSON, false, sync}}) {
    SCOPED_TRACE(static_cast<int>(c.type) * 2 + c.full);
    const std::string path = dir_.File("snapshot");
    WriteFile(path, "old");
    FailingDisk disk;
    FailingDisk::no_reservation = true;
    std::string state;
    // Several buffers out already; the rest fails.
    Worker_SnapshotOutputStream* out = Write(path, c.type, 30, 8000, state);
    ASSERT_EQ(state, "0 (null)");
    (c.full ? FailingDisk::disk_full : FailingDisk::sync_fails) = true;
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
              "1 Could not save snapshot file to disk: " + path + ": " + c.why + ".");
    // Told once; Destroy has nothing more to say.
    ::testing::internal::CaptureStderr();
    Worker_SnapshotOutputStream_Destroy(out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(dir_.Count(), 1u);
  }
}

// Counts the snapshot file's system calls for one scope.
class CountingDisk {
 public:
  CountingDisk() : saved_(snapshot_file_calls()) {
    writes = fallocates = fsyncs = 0;
    snapshot_file_calls() = SnapshotFileCalls{
        [](int fd, const void* data, std::size_t size) {
          ++writes;
          return ::write(fd, data, size);
        },
        [](int fd, int mode, off_t offset, off_t length) {
          ++fallocates;
          return ::fallocate(fd, mode, offset, length);
        },
        [](int fd) {
          ++fsyncs;
          return ::fsync(fd);
        }};
  }
  ~CountingDisk() { snapshot_file_calls() = saved_; }

  static inline int writes = 0;
  static inline int fallocates = 0;
  static inline int fsyncs = 0;

 private:
  SnapshotFileCalls saved_;
};

// Looking at the state after every entity costs no write, reservation or
// sync; a final check costs its writes and one sync; and whatever the
// looks, a good disk gets the same bytes, also when entities follow a
// final check.
TEST_F(SnapshotOutputFailureTest, LooksCostNothingUntilTheFinalCheckAndChangeNoByte) {
  struct Pattern {
    const char* name;
    int looks_after_each;  // GetState calls after every WriteEntity
    int final_looks;       // and once more after the last one
  };
  constexpr int kEntities = 40;
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    std::string reference;
    int writes = 0, fallocates = 0, fsyncs = 0;
    for (const Pattern& pattern : {Pattern{"no looks", 0, 0}, Pattern{"a look each", 1, 0},
                                   Pattern{"a look each, final check", 1, 1},
                                   Pattern{"final check each", 2, 1},
                                   Pattern{"three looks each", 3, 3}}) {
      SCOPED_TRACE(std::to_string(type) + " " + pattern.name);
      const std::string path = dir_.File(std::string("snapshot ") + pattern.name);
      CountingDisk disk;
      Worker_SnapshotParameters p = Parameters(type);
      Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
      for (int id = 1; id <= kEntities; ++id) {
        EntityBuilder entity;
        BuildEntity(entity, id, 8000);
        Worker_Entity e = entity.Entity(id);
        Worker_SnapshotOutputStream_WriteEntity(out, &e);
        for (int i = 0; i < pattern.looks_after_each; ++i) {
          ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
        }
      }
      for (int i = 0; i < pattern.final_looks; ++i) {
        ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
      }
      const int writes_before_destroy = CountingDisk::writes;
      Worker_SnapshotOutputStream_Destroy(out);
      EXPECT_EQ(CountEntities(path, type), kEntities);
      if (reference.empty()) {
        reference = ReadFile(path);
        writes = CountingDisk::writes;
        fallocates = CountingDisk::fallocates;
        fsyncs = CountingDisk::fsyncs;
        ASSERT_GT(reference.size(), 3 * kBuffer);
        continue;
      }
      EXPECT_TRUE(ReadFile(path) == reference) << "the file differs";
      if (pattern.looks_after_each < 2) {
        EXPECT_EQ(CountingDisk::fallocates, fallocates);
        if (pattern.final_looks == 0) {
          EXPECT_EQ(CountingDisk::writes, writes);
          EXPECT_EQ(CountingDisk::fsyncs, fsyncs);
        } else {
          // The rest of the buffer and the end, written ahead and again
          // in place by Destroy, and one sync more.
          EXPECT_LE(CountingDisk::writes, writes + 3);
          EXPECT_EQ(CountingDisk::fsyncs, fsyncs + 1);
          EXPECT_LE(CountingDisk::writes - writes_before_destroy, 2);
        }
      } else {
        // A sync per final check, and never more than one per entity.
        EXPECT_EQ(CountingDisk::fsyncs, fsyncs + kEntities);
      }
    }
  }
}

// Regression: the replacement became the writer's file. The owner and
// group of the replaced file are kept (here as root), with its mode,
// set-group-id bit included; another hard link keeps the old data.
TEST_F(SnapshotOutputFailureTest, ReplacedFileKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string path = dir_.File("snapshot");
  WriteFile(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(path.c_str(), 02640), 0);
  const std::string other = dir_.File("other_link");
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  std::string state;
  Worker_SnapshotOutputStream_Destroy(Write(path, WORKER_SNAPSHOT_TYPE_BINARY, 2, 10, state));
  ASSERT_EQ(state, "0 (null)");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777, 02640u);
  EXPECT_EQ(CountEntities(path, WORKER_SNAPSHOT_TYPE_BINARY), 2);
  EXPECT_EQ(ReadFile(other), "old");
}

}  // namespace
}  // namespace quendalith::snapshot_testing
