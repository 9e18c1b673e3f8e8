// System-call helpers shared by the TCP and UDP sockets. Internal to the
// socket layer: each turns one failing call into the errno's socket error.
#ifndef QUENDALITH_FOUNDATIONS_SOCKET_OPS_H_
#define QUENDALITH_FOUNDATIONS_SOCKET_OPS_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundations/address.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"

namespace quendalith::shunt::netcore::detail {

using Done = Result<result_detail::PlaceholderT, ErrorCode>;

// The errno of the call that just failed, as a socket error.
ErrorT<ErrorCode> LastError();

// A new close-on-exec descriptor of `type` for the family; UNSPECIFIED is
// refused, values above IPV6 ask the system for AF_UNSPEC (which fails).
[[nodiscard]] Result<int, ErrorCode> OpenSocket(Address::Family family, int type, int protocol);

[[nodiscard]] Done SetDescriptorMode(int descriptor, SocketMode mode);
[[nodiscard]] Done SetIntOption(int descriptor, int level, int name, int value);
[[nodiscard]] Done BindDescriptor(int descriptor, const Address& address);
[[nodiscard]] Result<Address, ErrorCode> LocalAddress(int descriptor);
[[nodiscard]] Result<Address, ErrorCode> RemoteAddress(int descriptor);

// Socket buffer sizes are ints: clamp larger requests.
int ClampToInt(std::uint32_t value);

// The coarse monotonic clock in whole milliseconds: the clock of every
// deadline of the socket layer.
std::uint64_t CoarseNowMs();

// Up to kInline elements on the stack, more through the library allocator:
// the batched calls of common size allocate nothing.
template <typename T, std::size_t kInline = 128>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t size) : size_(size) {
    if (size > kInline) heap_.resize(size);
  }
  T* data() { return size_ > kInline ? heap_.data() : inline_.data(); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data()[i]; }

 private:
  std::size_t size_;
  std::array<T, kInline> inline_{};
  qsl::vector<T> heap_;
};

}  // namespace quendalith::shunt::netcore::detail

#endif  // QUENDALITH_FOUNDATIONS_SOCKET_OPS_H_
