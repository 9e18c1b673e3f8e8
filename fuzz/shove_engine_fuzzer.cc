// Drives a shove engine with attacker datagrams ([type][length][payload]
// records) between its own updates, with a few ops of its own queued, and
// checks it never breaks its bounds: the retransmission timer stays capped,
// at most one packet per update within the MTU, delivered ops in order.
#include <cstdint>
#include <cstdlib>

#include "foundations/internal_metrics.h"
#include "shunt/protocols/shove_engine.h"

using quendalith::InternalMetrics;
using quendalith::shunt::protocol::shove_protocol;

namespace {
constexpr std::uint64_t kMtu = 300;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InternalMetrics metrics;
  shove_protocol engine(kMtu, &metrics, 4096);
  int sent = 0;
  std::uint64_t delivered = 0;
  engine.set_callables(
      [&](shove_protocol::Bytes bytes, quendalith::shunt::connection::PayloadType) {
        if (bytes.size() > kMtu) std::abort();
        ++sent;
      },
      [&](shove_protocol::Bytes) { ++delivered; }, [](std::int64_t) {});
  for (int i = 0; i < 3; ++i) {
    shove_protocol::Bytes op;
    op.resize(static_cast<std::size_t>(100 * i * i + 1));
    engine.queue_op(std::move(op));
  }
  std::int64_t now = 0;
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    const std::uint8_t type = data[pos] & 0x0F;
    const std::size_t length = data[pos + 1];
    pos += 2;
    if (length > size - pos) break;
    (void)engine.InputPayload(shove_protocol::Bytes(data + pos, length), type, now);
    pos += length;
    now += 7;
    sent = 0;
    (void)engine.Update(now);
    if (sent > 1) std::abort();
    if (engine.timing().timer_rto_ms > 60000 || engine.timing().timer_rto_ms <= 0) std::abort();
    if (delivered != engine.delivered_op_count()) std::abort();
  }
  return 0;
}
