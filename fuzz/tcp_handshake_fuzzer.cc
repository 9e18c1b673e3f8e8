// The TCP handshake request and response readers over arbitrary bytes: no
// crash, no read past the input, and what they accept re-encodes to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "shunt/tcp/tcp_wire_format.h"

using namespace quendalith::shunt::connection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size limit, the rest is the record.
  const std::uint64_t max = data[0] == 0xFF ? ~0ULL : data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  const ParsedRequest request = ParseTcpHandshakeRequest(bytes, max);
  if (request.status == ReadStatus::kOk) {
    if (request.record_length > bytes.size() || request.request.socket_count == 0) std::abort();
    ByteBuffer again;
    AppendTcpHandshakeRequest(again, request.request);
    const ParsedRequest reparsed = ParseTcpHandshakeRequest(again.span(), max);
    if (reparsed.status != ReadStatus::kOk ||
        reparsed.request.identifier != request.request.identifier ||
        reparsed.request.socket_count != request.request.socket_count ||
        reparsed.request.security != request.request.security) {
      std::abort();
    }
  }

  const ParsedResponse response = ParseTcpHandshakeResponse(bytes, max);
  if (response.status == ReadStatus::kOk) {
    if (response.record_length > bytes.size()) std::abort();
    ByteBuffer again;
    const std::string_view text = response.error_text;
    if (!AppendTcpHandshakeResponse(again, response.refused ? &text : nullptr).ok()) std::abort();
    const ParsedResponse reparsed = ParseTcpHandshakeResponse(again.span(), ~0ULL);
    if (reparsed.status != ReadStatus::kOk || reparsed.refused != response.refused ||
        reparsed.error_text != response.error_text) {
      std::abort();
    }
  }
  return 0;
}
