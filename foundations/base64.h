// Base64 of RFC 4648: standard alphabet (A-Z a-z 0-9 + /), '=' padding, no
// line breaks. Every 3 bytes become 4 characters of 6 bits each, most
// significant bits first; a last group of 1 or 2 bytes is written as 2 or 3
// characters followed by "==" or "=". Example: "foo" <-> "Zm9v", "fo" <->
// "Zm8=".
//
// The decoder is strict: the length must be a multiple of 4, only alphabet
// characters may come before the padding, and the padding (one or two '=')
// must close the last group and end the text. Bits below the last value
// before the padding are ignored, as RFC 4648 allows decoders to do.
#ifndef QUENDALITH_FOUNDATIONS_BASE64_H_
#define QUENDALITH_FOUNDATIONS_BASE64_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"

namespace quendalith {

// Never fails (allocation failure aside, which throws as every container does).
qsl::string Base64Encode(std::span<const std::uint8_t> bytes);

// The bytes of `text`, or an error naming what is wrong with it.
[[nodiscard]] Result<qsl::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_BASE64_H_
