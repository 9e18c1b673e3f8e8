// Feeds KCP fragment reassembly attacker-chosen fragments ([stream][length]
// [bytes] records; the first byte picks the size limit) and checks that no
// payload beyond the limit is handed out; then fragments the input itself
// and checks that reassembly gives it back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shunt/datagram/fragmentation.h"

using quendalith::shunt::protocol::FragmentBuffer;
using quendalith::shunt::protocol::Fragmentation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint64_t limit = 1 + data[0] * 16u;
  Fragmentation receiver(64, limit, 3);
  std::size_t pos = 1;
  while (pos + 2 <= size) {
    const std::uint64_t stream = data[pos] % 4;  // 3 is not a stream
    const std::size_t length = data[pos + 1];
    pos += 2;
    const std::size_t take = length < size - pos ? length : size - pos;
    auto whole = receiver.Defragment(FragmentBuffer(data + pos, take), stream);
    pos += take;
    if (whole.ok() && whole->has_value() && (*whole)->size() > limit) std::abort();
  }

  Fragmentation sender(1 + data[0] % 40, size, 1);
  Fragmentation back(1 + data[0] % 40, size, 1);
  auto fragments = sender.Fragment(FragmentBuffer(data, size), 0);
  if (!fragments.ok()) return 0;  // more than 256 fragments
  std::vector<std::uint8_t> rebuilt;
  bool complete = false;
  for (auto& f : fragments->fragments) {
    if (complete) std::abort();
    auto r = back.Defragment(std::move(f), 0);
    if (!r.ok()) std::abort();
    if (r->has_value()) {
      complete = true;
      rebuilt.assign((*r)->begin(), (*r)->end());
    }
  }
  if (!complete || rebuilt != std::vector<std::uint8_t>(data, data + size)) std::abort();
  return 0;
}
