// Feeds a defragmenter with a bounded limit the fragments an attacker
// chooses (each input is a series of [length][connection message] records)
// and checks that it never holds more than its bound and that whatever it
// returns is within the limit. The first two bytes pick the limit.
#include <cstdint>
#include <cstdlib>

#include "shunt/runtime/connection_message.h"
#include "shunt/runtime/simple_fragmenter.h"

using quendalith::shunt::connection::ConnectionMessage;
using quendalith::shunt::connection::ParseConnectionMessage;
using quendalith::shunt::datagram::SimpleDefragmenter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) + 1;
  SimpleDefragmenter defragmenter(limit);
  std::size_t pos = 2;
  while (pos < size) {
    const std::size_t length = data[pos++];
    if (length > size - pos) break;
    auto parsed = ParseConnectionMessage({data + pos, length});
    pos += length;
    if (!parsed || *parsed->message.type != ConnectionMessage::Type::kNegotiationFragment) continue;
    (void)defragmenter.InputFragment(parsed->message.fragment);
    if (defragmenter.current_allocated_size() >
        2 * limit + SimpleDefragmenter::kPerFragmentOverhead) {
      std::abort();
    }
    if (auto joined = defragmenter.GetDefragmentedMessage()) {
      if (joined->size() > limit) std::abort();
    }
  }
  return 0;
}
