// Length-prefixed records of the protocol log files.
//
// A record is the length N of its bytes as 8 bytes, most significant first,
// followed by the N bytes. A file is records back to back, with no header
// and no trailer. Example: the 3 bytes 08 96 01 are written as
//   00 00 00 00 00 00 00 03 08 96 01
#ifndef QUENDALITH_SHUNT_NEGOTIATION_RECORD_FILE_H_
#define QUENDALITH_SHUNT_NEGOTIATION_RECORD_FILE_H_

#include <cstdint>
#include <ostream>
#include <span>

#include "foundations/result.h"

namespace quendalith {

inline constexpr std::size_t kRecordLengthBytes = 8;

// Writes one record; the error "I/O error" when the stream is in a bad or
// failed state after writing. Does not flush.
[[nodiscard]] Result<> WriteRecordToFile(std::ostream& out, std::span<const std::uint8_t> bytes);

}  // namespace quendalith

#endif  // QUENDALITH_SHUNT_NEGOTIATION_RECORD_FILE_H_
