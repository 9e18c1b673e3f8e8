// How stream numbers travel on transports that cannot mark a message's
// stream themselves: the runtime's messages (ToWorker) name their stream in
// channel_id (field 16), a worker's messages carry no mark.
//
// The server's insert function appends a ToWorker holding only channel_id
// after the message when the message does not already carry that stream:
// in the protocol-buffers wire format the last occurrence of a scalar field
// wins, so a reader of the concatenation sees it. For stream 5 the tail is
// 80 01 05 (field 16, varint; value 5).
#ifndef QUENDALITH_SHUNT_LEGACY_STREAM_MARKS_H_
#define QUENDALITH_SHUNT_LEGACY_STREAM_MARKS_H_

#include <cstdint>

#include "shunt/legacy/transport.h"

namespace quendalith::shunt::legacy {

// The stream a transport's end-of-stream marker is sent and reported on.
inline constexpr std::uint8_t kEndMarkerStream = 100;
// A worker's end marker on the wire: a FromWorker holding only field 16
// (varint 100), which no worker message carries. A bare empty message would
// be indistinguishable from an empty FromWorker and reach the bridge as one.
inline constexpr std::uint8_t kClientEndMarker[] = {0x80, 0x01, 0x64};

// One span, the message unchanged; an empty message on kEndMarkerStream (an
// end marker) becomes kClientEndMarker.
transport::InsertResult LegacyClientInsertFunction(const std::uint8_t* data, std::uint64_t length,
                                                   std::uint8_t stream);
// Stream = low 8 bits of channel_id (0 without one or when nothing parses).
transport::ExtractResult LegacyClientExtractFunction(const std::uint8_t* data,
                                                     std::uint64_t length);
// The message, then a channel_id tail unless the message already names
// that stream.
transport::InsertResult LegacyServerInsertFunction(const std::uint8_t* data, std::uint64_t length,
                                                   std::uint8_t stream);
// Stream 0, one span; kEndMarkerStream for a worker's end marker.
transport::ExtractResult LegacyServerExtractFunction(const std::uint8_t* data,
                                                     std::uint64_t length);

}  // namespace quendalith::shunt::legacy

#endif  // QUENDALITH_SHUNT_LEGACY_STREAM_MARKS_H_
