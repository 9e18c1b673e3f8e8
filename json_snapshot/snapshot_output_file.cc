#include "json_snapshot/snapshot_output_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "foundations/isprintf.h"

namespace quendalith {

SnapshotFileCalls& snapshot_file_calls() {
  static SnapshotFileCalls calls{::write, ::fallocate, ::fsync};
  return calls;
}

DescriptorBuffer::DescriptorBuffer() { setp(buffer_, buffer_ + kSize); }

void DescriptorBuffer::Attach(int fd) {
  fd_ = fd;
  failed_ = false;
  error_ = 0;
  written_ = 0;
  setp(buffer_, buffer_ + kSize);
}

bool DescriptorBuffer::Flush() {
  const char* data = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  while (left > 0 && !failed_) {
    const ssize_t n = snapshot_file_calls().write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      error_ = errno;
      break;
    }
    written_ += static_cast<std::uint64_t>(n);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  setp(buffer_, buffer_ + kSize);
  return !failed_;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type ch) {
  if (!Flush()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

int DescriptorBuffer::sync() { return Flush() ? 0 : -1; }

bool DescriptorBuffer::Rewind(std::uint64_t position) {
  if (failed_ || buffered() != 0 || position > written_) return false;
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return false;
  written_ = position;
  return true;
}

namespace {

// Links are followed at most this often, as the kernel does.
constexpr int kMaxLinks = 40;
// Room is reserved this far ahead of need, so that reserving costs one
// call per this many bytes written.
constexpr std::uint64_t kReserveStep = 256 * 1024;

struct Existing {
  mode_t mode;  // permission bits
  uid_t owner;
  gid_t group;
};

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The target: its folder (an O_PATH descriptor), its name there, and what
// it was when it exists.
struct Target {
  Descriptor folder;
  qsl::string name;
  std::optional<Existing> existing;
};

qsl::string ErrnoText(int error) {
  char text[128];
  return qsl::string(::strerror_r(error, text, sizeof text));
}

// The kernel follows a link in a sticky, world-writable folder (such as
// /tmp) only for the link's owner or when the folder's owner owns the link
// (fs.protected_symlinks): another user's link planted there must not aim
// the writer at its own files. Links are resolved here, outside open, so
// the rule is applied here, to every link on the way. A folder that cannot
// be examined is refused.
bool MayFollow(int folder_fd, uid_t link_owner) {
  struct stat folder;
  if (::fstat(folder_fd, &folder) != 0) return false;
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & S_IWOTH) == 0) return true;
  return link_owner == ::geteuid() || link_owner == folder.st_uid;
}

// Whether the folder is in /proc, whose links only the kernel makes.
bool OnProc(int folder_fd) {
  struct statfs info;
  return ::fstatfs(folder_fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Pushes the components of `path` onto `pending` (the next one last). A
// trailing "/" adds ".": the last component must then be a folder, which
// is no target.
void PushComponents(const qsl::string& path, qsl::vector<qsl::string>& pending) {
  if (!path.empty() && path.back() == '/') pending.emplace_back(".");
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == qsl::string::npos ? 0 : slash + 1;
    if (end > begin) pending.push_back(path.substr(begin, end - begin));
    if (slash == qsl::string::npos) break;
    end = slash;
  }
}

// The file the path finally names, walked one component at a time on
// descriptors that never follow a link by themselves, so that each link on
// the way, in a folder part or at the end, is examined before it is
// followed and nothing can be swapped in between (the kernel follows only
// the links of /proc, which nobody can plant). Null when the target
// exists but is not a regular file, or cannot be reached or examined, or a
// link on the way may not be followed (`refusal` then says why).
std::optional<Target> ResolveTarget(const qsl::string& path, qsl::string& refusal) {
  qsl::vector<qsl::string> pending;
  PushComponents(path, pending);
  if (pending.empty()) return std::nullopt;
  const bool absolute = path.front() == '/';
  Descriptor folder(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::nullopt;
  qsl::string where = absolute ? "/" : "";  // the folder as named, for texts
  int links = 0;
  while (!pending.empty()) {
    qsl::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    Descriptor entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) {
      if (errno == ENOENT && last && name != "." && name != "..") {
        return Target{std::move(folder), std::move(name), std::nullopt};
      }
      return std::nullopt;
    }
    struct stat info;
    if (::fstat(entry.get(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) {
      if (!MayFollow(folder.get(), info.st_uid)) {
        refusal = "the link " + where + name +
                  " belongs to another user and lies in a sticky folder writable by all, whose "
                  "owner does not own it either; such a link is not followed";
        return std::nullopt;
      }
      if (++links > kMaxLinks) return std::nullopt;
      // A link of /proc (an open descriptor's, a process's folder) is the
      // kernel's own, and leads to the object itself, whose name its text
      // may no longer reach: a folder opened before privileges were dropped
      // or a chroot, or one too deep to name. The kernel follows it to the
      // folder the path goes on in; a last component still goes by its
      // text, as the file is replaced in its own folder.
      if (!last && OnProc(folder.get())) {
        Descriptor resolved(
            ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (resolved.get() < 0) return std::nullopt;
        folder = std::move(resolved);
        where += name;
        where += '/';
        continue;
      }
      char link[4096];
      const ssize_t n = ::readlinkat(entry.get(), "", link, sizeof link);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
      const qsl::string next(link, static_cast<std::size_t>(n));
      PushComponents(next, pending);
      if (next.front() == '/') {
        folder = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return std::nullopt;
        // Not `where = "/"`: GCC 12 inlines that assignment into a copy it
        // wrongly takes for overlapping (-Wrestrict).
        where.assign(1, '/');
      }
      continue;
    }
    if (last) {
      if (!S_ISREG(info.st_mode)) return std::nullopt;
      return Target{std::move(folder), std::move(name),
                    Existing{static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid}};
    }
    if (!S_ISDIR(info.st_mode)) return std::nullopt;
    folder = std::move(entry);
    where += name + "/";
  }
  return std::nullopt;
}

// Whether the process holds CAP_FOWNER in its effective set (root usually
// does, a root without it does not).
bool MayOverrideOwnership() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// In a folder with the sticky bit (such as /tmp) the kernel lets only the
// file's owner, the folder's owner or a process with CAP_FOWNER replace a
// file: anyone else would write the whole snapshot and then have the
// rename refused. A folder that cannot be examined is left to later steps.
bool MayReplace(int folder_fd, uid_t file_owner) {
  struct stat folder;
  if (::fstat(folder_fd, &folder) != 0 || (folder.st_mode & S_ISVTX) == 0) return true;
  const uid_t writer = ::geteuid();
  return writer == file_owner || writer == folder.st_uid || MayOverrideOwnership();
}

}  // namespace

SnapshotOutputFile::SnapshotOutputFile() : stream_(&buffer_) {}

SnapshotOutputFile::~SnapshotOutputFile() { Discard(); }

Result<> SnapshotOutputFile::Open(const qsl::string& path) {
  Discard();
  const auto failed = [] { return MakeError(""); };
  if (path.empty()) return failed();
  qsl::string refusal;
  std::optional<Target> target = ResolveTarget(path, refusal);
  if (!target) return refusal.empty() ? failed() : MakeError(refusal);
  name_ = std::move(target->name);
  // The folder the walk reached, not its name again: a link swapped in
  // since must not redirect the file.
  folder_fd_ = ::openat(target->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) return failed();
  if (target->existing && !MayReplace(folder_fd_, target->existing->owner)) {
    Discard();
    return MakeError("the file belongs to another user and its folder (sticky) lets only the "
                     "owner replace it");
  }
  const mode_t mode = target->existing ? target->existing->mode : 0666;
  // Anonymous first: nothing to clean up if the process dies. Commit names
  // it through /proc, so without /proc a named file is used.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd_ = ::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  }
  if (fd_ < 0) {
    static std::atomic<std::uint32_t> counter{0};
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      temporary_name_ = "." + name_ +
                        qsl::isprintf(".%ld.%u.tmp", static_cast<long>(::getpid()),
                                      counter.fetch_add(1, std::memory_order_relaxed));
      // Exclusive and not through a link: never write into a file that
      // someone else put under this name.
      fd_ = ::openat(folder_fd_, temporary_name_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      temporary_name_.clear();
      Discard();
      return failed();
    }
  }
  if (target->existing) {
    KeepOwner(target->existing->owner, target->existing->group);
    // The umask applies at creation, and a change of owner clears the
    // set-id bits: an existing file's bits are set again as they were.
    if (::fchmod(fd_, target->existing->mode) != 0) {
      Discard();
      return failed();
    }
  }
  buffer_.Attach(fd_);
  stream_.clear();
  renamed_ = false;
  tail_room_ = 0;
  reserved_ = 0;
  can_reserve_ = true;
  return {};
}

void SnapshotOutputFile::KeepOwner(uid_t owner, gid_t group) {
  struct stat info;
  if (::fstat(fd_, &info) != 0) return;
  if (info.st_uid == owner && info.st_gid == group) return;
  // Only a privileged process may give a file away; the group alone may
  // still be one the writer belongs to. What cannot be kept is left as
  // created, as a copy by the writer would be.
  if (::fchown(fd_, owner, group) == 0) return;
  if (info.st_gid != group && ::fchown(fd_, static_cast<uid_t>(-1), group) != 0) return;
}

Result<> SnapshotOutputFile::Reserve() {
  if (fd_ < 0 || !can_reserve_) return {};
  const std::uint64_t written = buffer_.written();
  const std::uint64_t need = written + buffer_.buffered() + tail_room_;
  if (need <= reserved_) return {};
  // Writes past the reservation have made the file longer.
  const std::uint64_t start = std::max(reserved_, written);
  if (need <= start) {
    reserved_ = start;
    return {};
  }
  // Reserving past the process's file size limit would raise SIGXFSZ,
  // which ends the process: beyond it the writes meet the limit alone.
  struct rlimit limit;
  std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    most = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  if (need > most) return {};
  // A step ahead when the disk has it, else exactly what is needed.
  for (const std::uint64_t end : {std::min(need + kReserveStep, most), need}) {
    int result;
    do {
      result = snapshot_file_calls().fallocate(fd_, 0, static_cast<off_t>(start),
                                               static_cast<off_t>(end - start));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      reserved_ = end;
      return {};
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      can_reserve_ = false;  // the file system cannot; nothing to be done
      return {};
    }
  }
  return MakeError(ErrnoText(errno));
}

Result<> SnapshotOutputFile::Mark() {
  if (fd_ < 0) return MakeError("the file is not open");
  stream_.flush();
  if (stream_.fail() || !buffer_.Flush()) {
    return MakeError("writing it failed (" +
                     ErrnoText(buffer_.error() != 0 ? buffer_.error() : EIO) + ")");
  }
  mark_ = buffer_.written();
  return {};
}

Result<> SnapshotOutputFile::SyncAndRewind() {
  if (fd_ < 0) return MakeError("the file is not open");
  stream_.flush();
  if (stream_.fail() || !buffer_.Flush()) {
    return MakeError("writing it failed (" +
                     ErrnoText(buffer_.error() != 0 ? buffer_.error() : EIO) + ")");
  }
  if (snapshot_file_calls().fsync(fd_) != 0) {
    return MakeError("syncing it to disk failed (" + ErrnoText(errno) + ")");
  }
  if (!buffer_.Rewind(mark_)) return MakeError("seeking in it failed (" + ErrnoText(errno) + ")");
  return {};
}

SnapshotOutputFile::CommitResult SnapshotOutputFile::Commit() {
  auto not_saved = [this](const char* step, int error) {
    Discard();
    return MakeError(CommitFailure::kNotSaved,
                     qsl::string(step) + " failed (" + ErrnoText(error) + ")");
  };
  if (fd_ < 0) return MakeError(CommitFailure::kNotSaved, "the file is not open");
  stream_.flush();
  if (stream_.fail() || !buffer_.Flush()) {
    return not_saved("writing it", buffer_.error() != 0 ? buffer_.error() : EIO);
  }
  // Drop what was reserved beyond the end (a reservation that failed may
  // have been taken in part, so the file's own length decides).
  struct stat info;
  if (::fstat(fd_, &info) != 0) return not_saved("examining it", errno);
  const off_t length = static_cast<off_t>(buffer_.written());
  if (info.st_size != length && ::ftruncate(fd_, length) != 0) {
    return not_saved("cutting it to length", errno);
  }
  if (snapshot_file_calls().fsync(fd_) != 0) return not_saved("syncing it to disk", errno);
  if (temporary_name_.empty()) {
    // Give the anonymous file a unique name, then move it over the target.
    static std::atomic<std::uint32_t> counter{0};
    const qsl::string self = qsl::isprintf("/proc/self/fd/%d", fd_);
    for (int attempt = 0; attempt < 16 && temporary_name_.empty(); ++attempt) {
      qsl::string name = "." + name_ +
                         qsl::isprintf(".%ld.%u.tmp", static_cast<long>(::getpid()),
                                       counter.fetch_add(1, std::memory_order_relaxed));
      if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_name_ = std::move(name);
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (temporary_name_.empty()) return not_saved("naming it in its folder", errno);
  }
  if (::renameat(folder_fd_, temporary_name_.c_str(), folder_fd_, name_.c_str()) != 0) {
    return not_saved("renaming it onto the target", errno);
  }
  temporary_name_.clear();  // it is the target now
  renamed_ = true;
  // The rename itself must survive a crash too.
  const bool synced = ::fsync(folder_fd_) == 0;
  const int error = errno;
  Discard();
  if (!synced) {
    return MakeError(CommitFailure::kFolderNotSynced,
                     "syncing its folder failed (" + ErrnoText(error) + ")");
  }
  return {};
}

void SnapshotOutputFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_name_.empty() && folder_fd_ >= 0) {
    ::unlinkat(folder_fd_, temporary_name_.c_str(), 0);
  }
  temporary_name_.clear();
  if (folder_fd_ >= 0) {
    ::close(folder_fd_);
    folder_fd_ = -1;
  }
  buffer_.Attach(-1);
}

}  // namespace quendalith
