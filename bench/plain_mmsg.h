// The batched plain-socket anchor for datagram benchmarks: `count` copies of
// one payload sent with sendmmsg and read back with recvmmsg, as many per
// call as the kernel takes, the way a program that batches without the
// library would move them.
#ifndef QUENDALITH_BENCH_PLAIN_MMSG_H_
#define QUENDALITH_BENCH_PLAIN_MMSG_H_

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace quendalith::bench {

class PlainMmsg {
 public:
  // Up to `count` datagrams of at most `capacity` bytes per call.
  PlainMmsg(int count, std::size_t capacity)
      : send_(count), receive_(count), send_iov_(count), receive_iov_(count),
        buffers_(count, std::vector<std::uint8_t>(capacity)), senders_(count) {}

  // Sends `count` datagrams of `payload` from `from` to `to`, then receives
  // them on `at`. False when a call fails or a datagram does not arrive.
  bool Move(int from, const sockaddr* to, socklen_t to_length, int at,
            const std::vector<std::uint8_t>& payload) {
    const int count = static_cast<int>(send_.size());
    for (int i = 0; i < count; ++i) {
      send_iov_[i] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
      send_[i] = {};
      send_[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      send_[i].msg_hdr.msg_namelen = to_length;
      send_[i].msg_hdr.msg_iov = &send_iov_[i];
      send_[i].msg_hdr.msg_iovlen = 1;
    }
    for (int sent = 0; sent < count;) {
      const int n = ::sendmmsg(from, send_.data() + sent, static_cast<unsigned>(count - sent), 0);
      if (n <= 0) return false;
      sent += n;
    }
    for (int got = 0; got < count;) {
      for (int i = got; i < count; ++i) {
        receive_iov_[i] = {buffers_[i].data(), buffers_[i].size()};
        receive_[i] = {};
        receive_[i].msg_hdr.msg_name = &senders_[i];
        receive_[i].msg_hdr.msg_namelen = sizeof senders_[i];
        receive_[i].msg_hdr.msg_iov = &receive_iov_[i];
        receive_[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(at, receive_.data() + got, static_cast<unsigned>(count - got),
                             MSG_WAITFORONE, nullptr);
      if (n <= 0) return false;
      got += n;
    }
    return true;
  }

 private:
  std::vector<mmsghdr> send_, receive_;
  std::vector<iovec> send_iov_, receive_iov_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<sockaddr_storage> senders_;
};

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_PLAIN_MMSG_H_
