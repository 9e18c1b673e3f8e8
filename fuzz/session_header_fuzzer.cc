// Parses arbitrary bytes as a session header; whatever parses must write
// back to the same bytes once the reserved bits and byte are cleared, and
// consuming must leave exactly the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shunt/datagram/session_header.h"

using quendalith::shunt::datagram::HeaderSize;
using quendalith::shunt::datagram::SessionHeader;
using quendalith::shunt::datagram::WriteHeader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  auto header = quendalith::wire::deserialize<SessionHeader>(input);
  quendalith::qsl::small_devector<std::uint8_t> buffer(input);
  auto consumed = quendalith::wire::consume<SessionHeader>(buffer);
  if (header.ok() != consumed.ok()) std::abort();
  if (!header.ok()) return 0;
  const std::size_t header_size = HeaderSize(*header);
  if (header_size > size || buffer.size() != size - header_size) std::abort();
  std::vector<std::uint8_t> written(header_size);
  if (WriteHeader(*header, written) != header_size) std::abort();
  std::vector<std::uint8_t> expected(data, data + header_size);
  expected[0] &= 0x3F;
  if (header->rejection.has_value()) expected[header_size - header->rejection->reason.size() - 1] = 0;
  if (written != expected) std::abort();
  auto again = quendalith::wire::deserialize<SessionHeader>(written);
  if (!again.ok() || again->id_value() != header->id_value() ||
      again->id_length() != header->id_length() ||
      again->requested_id_length != header->requested_id_length ||
      again->security_layer != header->security_layer) {
    std::abort();
  }
  return 0;
}
