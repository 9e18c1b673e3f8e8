// Test and benchmark support: one KCP control block with its output
// captured, and helpers to build raw segments.
#ifndef QUENDALITH_SHUNT_DATAGRAM_TESTING_IKCP_H_
#define QUENDALITH_SHUNT_DATAGRAM_TESTING_IKCP_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shunt/datagram/ikcp.h"
#include "shunt/datagram/ikcp_init.h"

namespace quendalith::shunt::datagram::testing {

// One engine: outputs land in `sent`, RTT samples in `rtts`, packet
// callbacks in `acks` / `resends`. The RTO is the sample floored at
// `min_rto` (a plain stand-in for a caller's estimator) unless `fixed_rto`
// is set.
struct KcpEnd {
  explicit KcpEnd(std::uint32_t conv = 1) {
    protocol::EnsureIkcpIsInitialized();
    kcp = ikcp_create(conv, this, 4, histogram, &Timeout, this, &Packet, this);
    if (kcp != nullptr) ikcp_setoutput(kcp, &Output);
  }
  ~KcpEnd() { ikcp_release(kcp); }
  KcpEnd(const KcpEnd&) = delete;
  KcpEnd& operator=(const KcpEnd&) = delete;

  static int Output(const char* buf, int len, IKCPCB*, void* user) {
    auto* self = static_cast<KcpEnd*>(user);
    self->sent.emplace_back(reinterpret_cast<const std::uint8_t*>(buf),
                            reinterpret_cast<const std::uint8_t*>(buf) + len);
    return 0;
  }
  static std::int32_t Timeout(void* user, std::int32_t rtt) {
    auto* self = static_cast<KcpEnd*>(user);
    self->rtts.push_back(rtt);
    if (self->fixed_rto >= 0) return self->fixed_rto;
    return rtt < self->min_rto ? self->min_rto : rtt * 2;
  }
  static void Packet(void* user, std::uint32_t acked) {
    auto* self = static_cast<KcpEnd*>(user);
    if (acked != 0) {
      ++self->acks;
    } else {
      ++self->resends;
    }
  }

  int Send(const std::string& text) {
    return ikcp_send(kcp, text.data(), static_cast<int>(text.size()));
  }
  int Input(const std::vector<std::uint8_t>& bytes) {
    return ikcp_input(kcp, reinterpret_cast<const char*>(bytes.data()),
                      static_cast<long>(bytes.size()));
  }
  // Every complete message waiting, in order.
  std::vector<std::string> ReceiveAll() {
    std::vector<std::string> out;
    for (int size = ikcp_peeksize(kcp); size >= 0; size = ikcp_peeksize(kcp)) {
      std::string message(static_cast<std::size_t>(size), '\0');
      if (ikcp_recv(kcp, message.data(), size) != size) break;
      out.push_back(std::move(message));
    }
    return out;
  }
  std::vector<std::vector<std::uint8_t>> TakeSent() {
    std::vector<std::vector<std::uint8_t>> out;
    out.swap(sent);
    return out;
  }

  IKCPCB* kcp = nullptr;
  std::uint32_t histogram[4] = {0, 0, 0, 0};
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::int32_t> rtts;
  std::int32_t min_rto = 30;
  std::int32_t fixed_rto = -1;
  std::uint64_t acks = 0;
  std::uint64_t resends = 0;
};

// A raw segment as a peer would put it on the wire.
inline std::vector<std::uint8_t> Segment(std::uint32_t conv, std::uint8_t cmd, std::uint8_t frg,
                                         std::uint16_t wnd, std::uint32_t ts, std::uint32_t sn,
                                         std::uint32_t una, const std::string& data = {},
                                         std::int64_t len_override = -1) {
  std::vector<std::uint8_t> out;
  auto put = [&out](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(conv, 4);
  put(cmd, 1);
  put(frg, 1);
  put(wnd, 2);
  put(ts, 4);
  put(sn, 4);
  put(una, 4);
  put(len_override >= 0 ? static_cast<std::uint64_t>(len_override) : data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The decoded header fields of each segment in one output buffer.
struct WireSegment {
  std::uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
};
inline std::vector<WireSegment> Parse(const std::vector<std::uint8_t>& bytes) {
  std::vector<WireSegment> out;
  std::size_t at = 0;
  auto get = [&bytes](std::size_t pos, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(bytes[pos + i]) << (8 * i);
    return v;
  };
  while (at + 24 <= bytes.size()) {
    WireSegment s{get(at, 4),      get(at + 4, 1),  get(at + 5, 1),  get(at + 6, 2),
                  get(at + 8, 4),  get(at + 12, 4), get(at + 16, 4), get(at + 20, 4)};
    out.push_back(s);
    at += 24 + s.len;
  }
  return out;
}

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_DATAGRAM_TESTING_IKCP_H_
