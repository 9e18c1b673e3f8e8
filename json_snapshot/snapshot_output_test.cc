// Snapshot output streams: what WriteEntity refuses, and how the finished
// file takes the place of whatever was at the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_snapshot/snapshot_stream.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using ::testing::HasSubstr;

class SnapshotOutputTest : public ::testing::Test {
 protected:
  Worker_SnapshotParameters Parameters(std::uint8_t type) {
    Worker_SnapshotParameters p{};
    p.snapshot_type = type;
    p.default_component_vtable = &default_vtable_;
    p.schema_bundle = bundle_.get();
    return p;
  }

  // Writes one good entity to `path`; the state after Destroy cannot be
  // read, so the caller checks the file.
  void WriteOne(const std::string& path, std::uint8_t type = WORKER_SNAPSHOT_TYPE_BINARY) {
    Worker_SnapshotParameters p = Parameters(type);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    EntityBuilder entity;
    entity.AddRequired();
    Worker_Entity e = entity.Entity(1);
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    Worker_SnapshotOutputStream_Destroy(out);
  }

  // The entities of the snapshot at `path` ("id:" per entity), then the state.
  std::vector<std::string> ReadIds(const std::string& path) {
    Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
    std::vector<std::string> out;
    for (int guard = 0; guard < 10; ++guard) {
      const Worker_Entity* e = Worker_SnapshotInputStream_ReadEntity(in);
      if (e == nullptr) {
        out.push_back(StateText(Worker_SnapshotInputStream_GetState(in)));
        break;
      }
      out.push_back(std::to_string(e->entity_id) + ":" + std::to_string(e->component_count));
    }
    Worker_SnapshotInputStream_Destroy(in);
    return out;
  }

  BundlePtr bundle_ = LoadSnapshotBundle();
  VtableCalls calls_;
  Worker_ComponentVtable default_vtable_ = UserVtable(0, &calls_);
  TempDir dir_;
};

const std::vector<std::string> kOneEntity = {
    "1:3", "3 The SnapshotInputStream has reached the end of the file."};

// Regression: a component count above 0 with a null array was read through
// and crashed. It is invalid data (state 2); the stream stays usable.
TEST_F(SnapshotOutputTest, NullComponentArrayWithCountIsRefused) {
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    const std::string path = dir_.File("null_array" + std::to_string(type));
    Worker_SnapshotParameters p = Parameters(type);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    Worker_Entity bad{7, 3, nullptr};
    Worker_SnapshotOutputStream_WriteEntity(out, &bad);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
              "2 Entity 7 has 3 components but a null component array.");
    EntityBuilder entity;
    entity.AddRequired();
    Worker_Entity good = entity.Entity(7);
    Worker_SnapshotOutputStream_WriteEntity(out, &good);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    Worker_SnapshotOutputStream_Destroy(out);
  }
  EXPECT_EQ(ReadIds(dir_.File("null_array0")),
            (std::vector<std::string>{"7:3", kOneEntity.back()}));
}

// Many components in one entity, with one id repeated at the end: refused
// by name, the entity before it kept.
TEST_F(SnapshotOutputTest, RepeatedComponentIdAmongManyIsRefused) {
  const std::string path = dir_.File("many");
  Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  EntityBuilder entity;
  entity.AddRequired();
  for (std::uint32_t id = 2000; id < 6000; ++id) entity.Add(id, 1);
  entity.Add(3000, 2);
  Worker_Entity e = entity.Entity(4);
  Worker_SnapshotOutputStream_WriteEntity(out, &e);
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
            "2 Component ID 3000 is listed more than once in entity 4.");
  Worker_SnapshotOutputStream_Destroy(out);
}

std::string Mode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return "absent";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

bool IsLink(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Regression: Destroy renamed a new file over the path, so a link there was
// replaced by a plain file and its target kept the old data. The link is
// now followed, dangling or not, and stays a link.
TEST_F(SnapshotOutputTest, SymlinkAtPathIsFollowedToItsTarget) {
  ASSERT_EQ(::mkdir(dir_.File("real").c_str(), 0755), 0);
  const std::string target = dir_.File("real/snapshot");
  for (bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists);
    if (target_exists) WriteFile(target, "old");
    const std::string link = dir_.File(target_exists ? "link_to_file" : "dangling_link");
    ASSERT_EQ(::symlink("real/snapshot", link.c_str()), 0);
    WriteOne(link);
    EXPECT_TRUE(IsLink(link));
    EXPECT_EQ(ReadIds(target), kOneEntity);
    ::unlink(target.c_str());
  }
}

// Regression: the new file took the umask's mode, so a 0600 snapshot became
// 0644 when rewritten. An existing file keeps its permission bits.
TEST_F(SnapshotOutputTest, ExistingFileKeepsItsMode) {
  for (mode_t mode : {0600, 0640, 0444}) {
    const std::string path = dir_.File("mode" + std::to_string(mode));
    WriteFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    WriteOne(path);
    char want[8];
    std::snprintf(want, sizeof want, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(Mode(path), want);
    EXPECT_EQ(ReadIds(path), kOneEntity);
  }
}

// Regression: whatever was at the path was replaced, a device node too when
// run as root. Only a regular file (or nothing) is replaced; a pipe, a
// link to one, or a folder is refused at Create and left as it was.
TEST_F(SnapshotOutputTest, PathThatIsNotARegularFileIsRefused) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_.File("link_to_fifo");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  const std::string folder = dir_.File("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  for (const std::string& path : {fifo, link, folder}) {
    Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
              "1 Could not open snapshot file for writing: " + path + ".");
    Worker_SnapshotOutputStream_Destroy(out);
  }
  struct stat info;
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_TRUE(IsLink(link));
  EXPECT_EQ(dir_.Count(), 3u);
}

// The path is walked one component at a time: links to folders, "." and
// ".." on the way lead where the kernel's own walk would; a trailing "/"
// names a folder, which is no target.
TEST_F(SnapshotOutputTest, PathThroughFolderLinksReachesItsTarget) {
  const std::string real = dir_.File("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir_.File("absolute_link").c_str()), 0);
  ASSERT_EQ(::symlink("real", dir_.File("relative_link").c_str()), 0);
  ASSERT_EQ(::symlink("../real/", dir_.File("real/up_link").c_str()), 0);
  const std::string target = real + "/target.bin";
  for (const std::string& path :
       {dir_.File("absolute_link/target.bin"), dir_.File("relative_link/./target.bin"),
        dir_.File("real/up_link/up_link/target.bin"), dir_.File("real/../real//target.bin")}) {
    ::unlink(target.c_str());
    WriteOne(path);
    EXPECT_EQ(ReadIds(target), kOneEntity) << path;
  }
  WriteFile(target, "old");
  for (const std::string& path : {target + "/", dir_.File("relative_link/"),
                                  dir_.File("real/target.bin/x")}) {
    Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    EXPECT_EQ(Worker_SnapshotOutputStream_GetState(out).state_code, 1) << path;
    Worker_SnapshotOutputStream_Destroy(out);
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_TRUE(IsLink(dir_.File("absolute_link")));
}

// Regression: the temporary file stayed behind when the process died
// before Destroy. Where the file system has anonymous files, nothing is
// left; the old file is untouched either way.
TEST_F(SnapshotOutputTest, ProcessThatDiesMidSnapshotLeavesNoTemporaryFile) {
  const std::string path = dir_.File("snapshot");
  WriteFile(path, "old");
  const int probe = ::open(dir_.File("").c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no anonymous files on this file system";
  ::close(probe);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    EntityBuilder entity;
    entity.AddRequired();
    Worker_Entity e = entity.Entity(1);
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    ::_exit(Worker_SnapshotOutputStream_GetState(out).state_code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir_.Count(), 1u);
  EXPECT_EQ(ReadFile(path), "old");
}

// Regression: a snapshot over another user's file in a sticky folder (such
// as /tmp) passed the final check and then lost its rename in Destroy, told
// on standard error only. The kernel's rule lets only the file's owner, the
// folder's owner or a process with CAP_FOWNER replace such a file, so
// Create refuses the others. Root passes that rule; an unprivileged writer
// is a child that gives up root.
TEST_F(SnapshotOutputTest, FileOfAnotherUserInAStickyFolderIsRefusedAtCreate) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files for two users";
  const std::string folder = dir_.File("sticky");
  ASSERT_EQ(::chmod(dir_.File("").c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string theirs = folder + "/theirs";  // root's, writable by all
  const std::string own = folder + "/own";        // the writer's
  const std::string for_root = folder + "/for_root";
  for (const std::string& path : {theirs, own, for_root}) {
    WriteFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  }
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(for_root.c_str(), kNobody, kNobody), 0);

  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(results[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() != kNobody) ::_exit(2);
    std::string report;
    for (const std::string& path : {theirs, own}) {
      Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
      Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
      report += StateText(Worker_SnapshotOutputStream_GetState(out)) + "\n";
      EntityBuilder entity;
      entity.AddRequired();
      Worker_Entity e = entity.Entity(1);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
      (void)Worker_SnapshotOutputStream_GetState(out);
      report += StateText(Worker_SnapshotOutputStream_GetState(out)) + "\n";  // final check
      Worker_SnapshotOutputStream_Destroy(out);
    }
    const bool sent = ::write(results[1], report.data(), report.size()) ==
                      static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(results[1]);
  std::string report;
  char chunk[512];
  for (ssize_t n; (n = ::read(results[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become an unprivileged user";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string refused = "1 Could not open snapshot file for writing: " + theirs +
                              ": the file belongs to another user and its folder (sticky) lets "
                              "only the owner replace it.";
  EXPECT_EQ(report, refused + "\n" + refused + "\n0 (null)\n0 (null)\n");
  EXPECT_EQ(ReadFile(theirs), "old");
  EXPECT_EQ(ReadIds(own), kOneEntity);
  // Root may replace anyone's file there.
  WriteOne(for_root);
  EXPECT_EQ(ReadIds(for_root), kOneEntity);
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                   std::filesystem::directory_iterator())),
            3u);
}

// Regression: the writer resolves links itself and renames onto the target,
// which goes around the kernel's protection of links in sticky folders
// writable by all: a link planted there by another user aimed the writer's
// snapshot at the writer's own file elsewhere. Such a link is followed only
// when the writer or the folder's owner owns it, as the kernel does. The
// rule holds for every link on the way: only the last component's was
// checked, so a planted link to a folder (`sticky/dlink/target.bin`) was
// followed. Root can give links and folders to other uids without becoming
// them.
TEST_F(SnapshotOutputTest, LinkOfAnotherUserInAStickyFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  constexpr uid_t kPlanter = 12345;
  constexpr uid_t kFolderOwner = 23456;
  const struct {
    const char* name;
    mode_t folder_mode;
    uid_t link_owner;
    bool to_folder;       // the link names a folder the path goes on in
    bool via_outer_link;  // reached through a link of the writer's elsewhere
    bool followed;
  } cases[] = {
      {"another user's link, sticky folder open to all", 01777, kPlanter, false, false, false},
      {"the same, reached through the writer's link", 01777, kPlanter, false, true, false},
      {"the writer's link", 01777, 0, false, false, true},
      {"the folder owner's link", 01777, kFolderOwner, false, false, true},
      {"folder not sticky", 0777, kPlanter, false, false, true},
      {"sticky folder not writable by others", 01775, kPlanter, false, false, true},
      {"another user's link to a folder", 01777, kPlanter, true, false, false},
      {"the same, the sticky folder reached through the writer's link", 01777, kPlanter, true,
       true, false},
      {"the writer's link to a folder", 01777, 0, true, false, true},
      {"the folder owner's link to a folder", 01777, kFolderOwner, true, false, true},
      {"another user's link to a folder, folder not sticky", 0777, kPlanter, true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string suffix = std::to_string(n++);
    const std::string folder = dir_.File("shared" + suffix);
    const std::string outer = dir_.File("outer" + suffix);
    // A link to the victim itself, or to the folder that holds it.
    const std::string victim_folder = dir_.File("victims" + suffix);
    const std::string victim = victim_folder + "/target.bin";
    const std::string link = folder + (c.to_folder ? "/dlink" : "/snapshot");
    ASSERT_EQ(::mkdir(victim_folder.c_str(), 0755), 0);
    WriteFile(victim, "old");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), kFolderOwner, kFolderOwner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::symlink((c.to_folder ? victim_folder : victim).c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    std::string path;
    if (c.to_folder) {
      ASSERT_EQ(::symlink(folder.c_str(), outer.c_str()), 0);
      path = (c.via_outer_link ? outer : folder) + "/dlink/target.bin";
    } else {
      ASSERT_EQ(::symlink(link.c_str(), outer.c_str()), 0);
      path = c.via_outer_link ? outer : link;
    }

    Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    const std::string state = StateText(Worker_SnapshotOutputStream_GetState(out));
    if (c.followed) {
      EXPECT_EQ(state, "0 (null)") << c.name;
      EntityBuilder entity;
      entity.AddRequired();
      Worker_Entity e = entity.Entity(1);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
      Worker_SnapshotOutputStream_Destroy(out);
      EXPECT_EQ(ReadIds(victim), kOneEntity) << c.name;
    } else {
      EXPECT_EQ(state, "1 Could not open snapshot file for writing: " + path + ": the link " +
                           link +
                           " belongs to another user and lies in a sticky folder writable by all, "
                           "whose owner does not own it either; such a link is not followed.")
          << c.name;
      Worker_SnapshotOutputStream_Destroy(out);
      EXPECT_EQ(ReadFile(victim), "old") << c.name;
    }
    // Nothing is left beside the victim either way.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(
                  std::filesystem::directory_iterator(victim_folder),
                  std::filesystem::directory_iterator())),
              1u)
        << c.name;
    struct stat info;
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name << ": the link stays a link";
  }
}

// Regression: the walk read each link's text and walked it again, so a
// folder named through an open descriptor (/proc/self/fd/N, /dev/fd/N) was
// refused where its own path cannot be walked: too deep to name (the link
// has no text then), or behind a folder the writer may no longer search,
// as for a host that opened its output folder and then dropped privileges.
// The kernel now follows the links of /proc itself.
TEST_F(SnapshotOutputTest, FolderOfAnOpenDescriptorIsReachedWhateverItsPath) {
  constexpr uid_t kNobody = 65534;
  // Deep enough that its path is longer than any the kernel would give.
  // Each level is moved up beside the others at the end, so that every
  // path is short enough to remove.
  struct DeepFolder {
    const std::string level = std::string(200, 'd');
    std::vector<int> fds;
    ~DeepFolder() {
      for (std::size_t i = fds.size(); i-- > 1;) {
        ::renameat(fds[i - 1], level.c_str(), fds[0], ("level" + std::to_string(i)).c_str());
        ::close(fds[i]);
      }
      if (!fds.empty()) ::close(fds[0]);
    }
  } deep;
  deep.fds.push_back(::open(dir_.File("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(deep.fds.back(), 0);
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(::mkdirat(deep.fds.back(), deep.level.c_str(), 0755), 0);
    const int fd =
        ::openat(deep.fds.back(), deep.level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    deep.fds.push_back(fd);
  }
  const int deepest = deep.fds.back();
  // Out of an unprivileged writer's reach: the temporary folder is root's
  // and 0700; without root the writer closes it to itself.
  const std::string locked = dir_.File("locked");
  const std::string reachable = locked + "/out";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(reachable.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(reachable.c_str(), kNobody, kNobody), 0);
  }

  for (const std::string prefix : {"/proc/self/fd/", "/dev/fd/"}) {
    SCOPED_TRACE(prefix);
    const std::string path = prefix + std::to_string(deepest) + "/out.snapshot";
    WriteOne(path);
    WriteOne(path);  // over the file it made
    EXPECT_EQ(ReadIds(path), kOneEntity);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(
                  std::filesystem::directory_iterator(prefix + std::to_string(deepest)),
                  std::filesystem::directory_iterator())),
              1u);
    ::unlinkat(deepest, "out.snapshot", 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int folder = ::open(reachable.c_str(), O_RDONLY | O_DIRECTORY);
      if (folder < 0) ::_exit(2);
      if (::geteuid() == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      } else if (::chmod(locked.c_str(), 0) != 0) {
        ::_exit(2);
      }
      if (::access(reachable.c_str(), F_OK) == 0) ::_exit(2);
      const std::string through = prefix + std::to_string(folder) + "/out.snapshot";
      Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
      Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(through.c_str(), &p);
      const int created = Worker_SnapshotOutputStream_GetState(out).state_code;
      EntityBuilder entity;
      entity.AddRequired();
      Worker_Entity e = entity.Entity(1);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
      (void)Worker_SnapshotOutputStream_GetState(out);
      const int checked = Worker_SnapshotOutputStream_GetState(out).state_code;  // final check
      Worker_SnapshotOutputStream_Destroy(out);
      ::_exit(created == 0 && checked == 0 ? 0 : 10 + created);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot put the folder out of reach";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the state after Create";
    EXPECT_EQ(ReadIds(reachable + "/out.snapshot"), kOneEntity);
    ::unlink((reachable + "/out.snapshot").c_str());
  }
}

}  // namespace
}  // namespace quendalith::snapshot_testing
