// Text that a peer chose (a refusal reason, a shutdown message, a gRPC
// status message) made safe to show: bounded in length and free of
// anything a terminal, a log file or a UTF-8 consumer could trip on.
//
// CleanPeerText keeps at most `max_bytes` bytes of output: when the text
// is longer it is cut at a character boundary and "..." is appended
// within the bound. Every byte sequence that is not well-formed UTF-8
// (overlong forms, surrogates, values above U+10FFFF, cut-off sequences)
// and every control character (C0, DEL, C1, and the line and paragraph
// separators U+2028 and U+2029) becomes U+FFFD. Only the first
// `max_bytes` * 4 input bytes are ever read, so a 32 MiB text costs no more
// than a short one. Throws std::bad_alloc when memory runs out.
#ifndef QUENDALITH_FOUNDATIONS_PEER_TEXT_H_
#define QUENDALITH_FOUNDATIONS_PEER_TEXT_H_

#include <cstddef>
#include <string_view>

#include "foundations/qsl_containers.h"

namespace quendalith {

// The bound every text from the network is held to.
inline constexpr std::size_t kMaxPeerTextBytes = 1024;

qsl::string CleanPeerText(std::string_view text, std::size_t max_bytes = kMaxPeerTextBytes);

// Appends the cleaned text to `out` (bounded on its own, not with `out`).
void AppendPeerText(qsl::string& out, std::string_view text,
                    std::size_t max_bytes = kMaxPeerTextBytes);

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_PEER_TEXT_H_
