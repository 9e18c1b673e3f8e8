/*
 * Frames a byte span as one length-prefixed record and reports a stream failure as an error.
 */
#include "shunt/negotiation/record_file.h"

namespace quendalith {

Result<> WriteRecordToFile(std::ostream& out, std::span<const std::uint8_t> bytes) {
  char prefix[kRecordLengthBytes];
  std::uint64_t length = bytes.size();
  // Fills from the last byte backwards, so 300 ends in 01 2c.
  for (std::size_t i = kRecordLengthBytes; i-- > 0; length >>= 8) {
    prefix[i] = static_cast<char>(length & 0xff);
  }
  out.write(prefix, sizeof prefix);
  if (!out.fail()) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  if (out.fail()) return MakeError("I/O error");
  return {};
}

}  // namespace quendalith
