// Drives one KCP engine with attacker-chosen input: records of
// [op][length][bytes] where op picks input, recv, send, flush or a clock
// step. Checks the bounds the engine promises: buffered received segments
// never exceed min(receive window, cap), the announced window never wraps,
// and every message handed out matches the size peeked.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shunt/datagram/ikcp.h"
#include "shunt/datagram/ikcp_init.h"

namespace {

int Output(const char* buf, int len, IKCPCB*, void*) {
  // Every output buffer holds whole segments within the mtu.
  if (len <= 0 || len > 1400) std::abort();
  (void)buf;
  return 0;
}

std::int32_t Timeout(void*, std::int32_t rtt) { return rtt < 10 ? 10 : rtt; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quendalith::shunt::protocol::EnsureIkcpIsInitialized();
  if (size < 3) return 0;
  std::uint32_t histogram[4] = {};
  IKCPCB* kcp = ikcp_create(data[0] % 4, nullptr, 4, histogram, &Timeout, nullptr, nullptr, nullptr);
  if (kcp == nullptr) return 0;
  ikcp_setoutput(kcp, &Output);
  // Sometimes a huge window, as the KCP streams use, with a small cap.
  if (data[1] & 1) {
    ikcp_wndsize(kcp, 1073741823, 1073741823);
    kcp->rcv_cap = 64;
  }
  ikcp_nodelay(kcp, data[1] & 2 ? 1 : 0, 10, data[1] & 4 ? 2 : 0, data[1] & 8 ? 1 : 0);
  std::uint32_t now = data[2];
  ikcp_update(kcp, now);
  std::vector<char> scratch;
  std::size_t pos = 3;
  while (pos + 2 <= size) {
    const std::uint8_t op = data[pos];
    const std::size_t length = data[pos + 1] * 8u;
    pos += 2;
    const std::size_t take = length < size - pos ? length : size - pos;
    const char* bytes = reinterpret_cast<const char*>(data + pos);
    switch (op % 5) {
      case 0:
        kcp->current = now;
        ikcp_input(kcp, bytes, static_cast<long>(take));
        pos += take;
        break;
      case 1: {
        const int peek = ikcp_peeksize(kcp);
        scratch.resize(peek > 0 ? static_cast<std::size_t>(peek) : 1);
        const int got = ikcp_recv(kcp, scratch.data(), static_cast<int>(scratch.size()));
        if (peek >= 0 && got != peek) std::abort();
        break;
      }
      case 2:
        ikcp_send(kcp, bytes, static_cast<int>(take));
        pos += take;
        break;
      case 3:
        ikcp_update(kcp, now);
        break;
      case 4:
        now += op;
        ikcp_check(kcp, now);
        break;
    }
    const std::uint32_t limit = kcp->rcv_wnd < kcp->rcv_cap ? kcp->rcv_wnd : kcp->rcv_cap;
    if (kcp->nrcv_buf > limit || kcp->nrcv_que > limit) std::abort();
    if (kcp->nrcv_que_msgs > kcp->nrcv_que) std::abort();
  }
  ikcp_release(kcp);
  return 0;
}
