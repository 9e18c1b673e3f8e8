// Component payloads as a peer may send them: arbitrary bytes through each
// decoder. What decodes must encode again, and the encoding must decode to
// the same bytes (a fixed point after one round).
//
// Input: [component id: 2 bytes LE][payload...]; every decoder sees it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeline/payload_codecs.h"

namespace {

using namespace quendalith;  // NOLINT: the codecs under test

void CheckSame(const PayloadBytes& a, const PayloadBytes& b) {
  if (a.size() != b.size() || (!a.empty() && std::memcmp(a.data(), b.data(), a.size()) != 0)) {
    std::abort();
  }
}

PayloadSpan Span(const PayloadBytes& bytes) { return PayloadSpan(bytes.data(), bytes.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t c = data[0] | (std::uint32_t{data[1]} << 8);
  const PayloadSpan payload(data + 2, size - 2);

  if (auto decoded = ComponentDataFromShunt(c, payload, false); decoded.ok()) {
    auto once = ComponentDataToShunt(c, **decoded);
    if (!once.ok()) std::abort();
    auto again = ComponentDataFromShunt(c, Span(*once), false);
    if (!again.ok()) std::abort();
    auto twice = ComponentDataToShunt(c, **again);
    if (!twice.ok()) std::abort();
    CheckSame(*once, *twice);
  }
  (void)ComponentDataFromShunt(c, payload, true);

  if (auto decoded = ComponentUpdateFromShunt(c, payload); decoded.ok()) {
    auto once = ComponentUpdateToShunt(c, **decoded);
    if (!once.ok()) std::abort();
    auto again = ComponentUpdateFromShunt(c, Span(*once));
    if (!again.ok()) std::abort();
    auto twice = ComponentUpdateToShunt(c, **again);
    if (!twice.ok()) std::abort();
    CheckSame(*once, *twice);
  }

  if (auto decoded = CommandRequestFromShunt(c, payload); decoded.ok()) {
    auto once = CommandRequestToShunt(c, decoded->command_index, *decoded->payload);
    if (!once.ok()) std::abort();
    auto again = CommandRequestFromShunt(c, Span(*once));
    if (!again.ok() || again->command_index != decoded->command_index) std::abort();
  }

  if (auto decoded = CommandResponseFromShunt(c, payload); decoded.ok()) {
    auto once = CommandResponseToShunt(c, decoded->command_index, *decoded->payload);
    if (!once.ok()) std::abort();
    auto again = CommandResponseFromShunt(c, Span(*once));
    if (!again.ok() || again->command_index != decoded->command_index) std::abort();
  }
  return 0;
}
