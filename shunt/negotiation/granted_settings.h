// The client's check of a negotiation answer against its request: the
// server may lower what was asked for (or supply what was left to it), but
// never grant more. A limit granted above the request would make the client
// hold more than it agreed to (streams, partial messages, windows), so such
// an answer is refused before any protocol is built from it.
//
// No state; any thread.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_GRANTED_SETTINGS_H_
#define QUENDALITH_SHUNT_NEGOTIATION_GRANTED_SETTINGS_H_

#include "shunt/negotiation/negotiation_messages.h"
#include "shunt/negotiation/settings_codec.h"

namespace quendalith::shunt::connection {

// Success when every limit of `response` stays within `request`; else
// TRANSPORT with a text naming the first limit exceeded, e.g. "the server
// granted a KCP multiplex level of 16, more than the 1 asked for".
//
// Checked: the protocol group (the one asked for), the TCP, KCP and shove
// multiplex levels; erasure coding and compression in each direction
// (present only when asked for, counts, windows and an explicit level no
// larger); the graceful-shutdown time-outs and heartbeat time-outs asked
// for; both receive windows, against the request or, where the server's
// floor raised a small one, the default window (262144), whichever is
// larger (also when flow control was not asked for); the maximum message
// size and the KCP and compression versions against the client's own.
// The client asks for a maximum message size of 4294967295, the whole
// range the field holds: any size the server grants is then within it.
[[nodiscard]] CodecResult CheckGrantedSettings(const NegotiationRequest& request,
                                               const NegotiationResponse& response);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_GRANTED_SETTINGS_H_
