// Whole-buffer reads and writes on a pipe or socket between a test and the
// child processes it forks. Neither allocates, so a child whose allocator
// refuses memory can still report through them.
#ifndef QUENDALITH_TESTS_SUPPORT_PIPE_IO_H_
#define QUENDALITH_TESTS_SUPPORT_PIPE_IO_H_

#include <unistd.h>

#include <cstddef>

namespace quendalith::testing {

// False when the far end closed or an error came before `size` bytes.
inline bool ReadAll(int fd, void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// False when an error came before all `size` bytes were written.
inline bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, in, size);
    if (n <= 0) return false;
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_SUPPORT_PIPE_IO_H_
