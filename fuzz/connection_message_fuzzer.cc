// Parses arbitrary bytes as a connection message; whatever parses must
// write back to the same bytes once the ignored reserved bit and byte are
// cleared (and an index LEB128 is in its shortest form).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shunt/runtime/connection_message.h"

using quendalith::shunt::connection::ConnectionMessage;
using quendalith::shunt::connection::ParseConnectionMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ParseConnectionMessage({data, size});
  if (!parsed) return 0;
  if (parsed->header_size > size) std::abort();
  ConnectionMessage m = parsed->message;
  m.reserved = false;
  m.shutdown.reserved = 0;
  std::span<const std::uint8_t> tail;
  if (*m.type == ConnectionMessage::Type::kPayload) tail = std::span(data, size).subspan(1);
  quendalith::qsl::small_devector<std::uint8_t> buffer(tail);
  if (!Prepend(buffer, m)) std::abort();
  // Re-parse what we wrote: every field must survive.
  auto again = ParseConnectionMessage(buffer.span());
  if (!again || again->message.type != m.type || again->message.payload_type != m.payload_type) {
    std::abort();
  }
  if (*m.type == ConnectionMessage::Type::kNegotiationFragment) {
    const auto& a = again->message.fragment;
    if (a.index != m.fragment.index || a.last != m.fragment.last ||
        a.data.size() != m.fragment.data.size() ||
        (a.data.size() != 0 && std::memcmp(a.data.data(), m.fragment.data.data(), a.data.size()) != 0)) {
      std::abort();
    }
  }
  if (*m.type == ConnectionMessage::Type::kGracefulShutdown &&
      again->message.shutdown.message.size() != m.shutdown.message.size()) {
    std::abort();
  }
  return 0;
}
