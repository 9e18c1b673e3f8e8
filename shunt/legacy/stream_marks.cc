/*
 * Builds the span lists that carry a message and its stream number on transports that cannot mark
 * streams themselves. In one direction the server's insertion may append a channel_id tail, which
 * the client's extraction reads back; in the other, only the end marker is told apart and the rest
 * is reported on stream 0. Spans point into the caller's buffer, a constant or the result's own
 * storage, so the caller's bytes must outlive the result.
 */
#include "shunt/legacy/stream_marks.h"

#include <cstring>

#include "protocol/gen/to_worker.pbio.h"

namespace quendalith::shunt::legacy {
namespace {

using pbio::lib::PbioRoot;
using pbio_temporary::quendalith::protocol::ToWorker;

transport::InsertResult OneSpan(const std::uint8_t* data, std::uint64_t length) {
  transport::InsertResult result;
  result.pointers.push_back(data);
  result.lengths.push_back(length);
  return result;
}

transport::ExtractResult WholeMessage(const std::uint8_t* data, std::uint64_t length,
                                      std::uint8_t stream) {
  transport::ExtractResult result;
  result.stream = stream;
  result.pointers.push_back(data);
  result.lengths.push_back(length);
  return result;
}

}  // namespace

transport::InsertResult LegacyClientInsertFunction(const std::uint8_t* data, std::uint64_t length,
                                                   std::uint8_t stream) {
  if (length == 0 && stream == kEndMarkerStream) {
    return OneSpan(kClientEndMarker, sizeof kClientEndMarker);
  }
  return OneSpan(data, length);
}

transport::ExtractResult LegacyClientExtractFunction(const std::uint8_t* data,
                                                     std::uint64_t length) {
  PbioRoot<ToWorker> root;
  (void)root->MergeFrom(pbio::lib::ByteSpan(data, static_cast<std::size_t>(length)));
  // Streams are 8 bits wide here: a channel_id of 261 (0x105) is reported as stream 5.
  const auto stream = static_cast<std::uint8_t>(root->channel_id() & 0xFF);
  return WholeMessage(data, length, stream);
}

transport::InsertResult LegacyServerInsertFunction(const std::uint8_t* data, std::uint64_t length,
                                                   std::uint8_t stream) {
  PbioRoot<ToWorker> root;
  const bool parsed =
      root->MergeFrom(pbio::lib::ByteSpan(data, static_cast<std::size_t>(length))).ok();
  // The presence test matters for stream 0: an absent channel_id also reads as 0, yet such a
  // message still gets its tail. Bytes that do not parse pass through unmarked.
  if (!parsed || (root->has_channel_id() && root->channel_id() == stream)) {
    return OneSpan(data, length);
  }
  transport::InsertResult result = OneSpan(data, length);
  PbioRoot<ToWorker> mark;
  mark->set_channel_id(stream);
  auto tail = mark->Serialize();
  if (!tail.ok()) return result;
  // The tail's bytes must be in the result before their address is taken, since the second span
  // points into storage.
  result.storage = std::move(tail.value());
  result.pointers.push_back(result.storage.data());
  result.lengths.push_back(result.storage.size());
  return result;
}

transport::ExtractResult LegacyServerExtractFunction(const std::uint8_t* data,
                                                     std::uint64_t length) {
  // Comparing the length first keeps memcmp from reading past a shorter message.
  if (length == sizeof kClientEndMarker &&
      std::memcmp(data, kClientEndMarker, sizeof kClientEndMarker) == 0) {
    return WholeMessage(data, 0, kEndMarkerStream);
  }
  return WholeMessage(data, length, 0);
}

}  // namespace quendalith::shunt::legacy
