#include "json_snapshot/snapshot_output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "foundations/isprintf.h"

namespace quendalith {

DescriptorBuffer::DescriptorBuffer() { setp(buffer_, buffer_ + kSize); }

void DescriptorBuffer::Attach(int fd) {
  fd_ = fd;
  failed_ = false;
  setp(buffer_, buffer_ + kSize);
}

bool DescriptorBuffer::Flush() {
  const char* data = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  while (left > 0 && !failed_) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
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

namespace {

// Links are followed at most this often, as the kernel does.
constexpr int kMaxLinks = 40;

struct Target {
  qsl::string path;
  std::optional<mode_t> mode;  // permission bits of an existing file
};

qsl::string FolderOf(const qsl::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == qsl::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

qsl::string NameOf(const qsl::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == qsl::string::npos ? path : path.substr(slash + 1);
}

// The file the path finally names, links followed; null when it exists but
// is not a regular file, or cannot be examined.
std::optional<Target> ResolveTarget(const qsl::string& path) {
  qsl::string current = path;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return Target{current, std::nullopt};
      return std::nullopt;
    }
    if (S_ISREG(info.st_mode)) return Target{current, info.st_mode & 07777};
    if (!S_ISLNK(info.st_mode)) return std::nullopt;
    char link[4096];
    const ssize_t n = ::readlink(current.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
    qsl::string next(link, static_cast<std::size_t>(n));
    if (next.front() != '/') next = FolderOf(current) + "/" + next;
    current = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

SnapshotOutputFile::SnapshotOutputFile() : stream_(&buffer_) {}

SnapshotOutputFile::~SnapshotOutputFile() { Discard(); }

bool SnapshotOutputFile::Open(const qsl::string& path) {
  Discard();
  if (path.empty()) return false;
  std::optional<Target> target = ResolveTarget(path);
  if (!target) return false;
  folder_ = FolderOf(target->path);
  name_ = NameOf(target->path);
  if (name_.empty()) return false;  // a path ending in "/" names a folder
  folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) return false;
  const mode_t mode = target->mode.value_or(0666);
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
      return false;
    }
  }
  // The umask applies at creation; an existing file's bits are kept as
  // they were.
  if (target->mode && ::fchmod(fd_, *target->mode) != 0) {
    Discard();
    return false;
  }
  buffer_.Attach(fd_);
  stream_.clear();
  return true;
}

bool SnapshotOutputFile::Commit() {
  if (fd_ < 0) return false;
  stream_.flush();
  bool ok = !stream_.fail() && buffer_.Flush() && ::fsync(fd_) == 0;
  if (ok && temporary_name_.empty()) {
    // Give the anonymous file a unique name, then move it over the target.
    static std::atomic<std::uint32_t> counter{0};
    const qsl::string self = qsl::isprintf("/proc/self/fd/%d", fd_);
    ok = false;
    for (int attempt = 0; attempt < 16; ++attempt) {
      qsl::string name = "." + name_ +
                         qsl::isprintf(".%ld.%u.tmp", static_cast<long>(::getpid()),
                                       counter.fetch_add(1, std::memory_order_relaxed));
      if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_name_ = std::move(name);
        ok = true;
        break;
      }
      if (errno != EEXIST) break;
    }
  }
  ok = ok && ::renameat(folder_fd_, temporary_name_.c_str(), folder_fd_, name_.c_str()) == 0;
  if (!ok) {
    Discard();
    return false;
  }
  temporary_name_.clear();  // it is the target now
  // The rename itself must survive a crash too.
  const bool synced = ::fsync(folder_fd_) == 0;
  Discard();
  return synced;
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
