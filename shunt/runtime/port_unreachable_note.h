// The words a connect failure adds when the system reported the peer's port
// unreachable; the connection looks for them to say what was seen instead
// of guessing at a security mismatch.
#ifndef QUENDALITH_SHUNT_RUNTIME_PORT_UNREACHABLE_NOTE_H_
#define QUENDALITH_SHUNT_RUNTIME_PORT_UNREACHABLE_NOTE_H_

#include <string_view>

namespace quendalith::shunt::datagram {

inline constexpr std::string_view kPortUnreachableNote =
    "the peer's port was unreachable (nothing listens there)";

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_PORT_UNREACHABLE_NOTE_H_
