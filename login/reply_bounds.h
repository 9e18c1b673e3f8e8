// Bounds on what one reply of the platform's services may make a reader
// hold. Parsed, a reply costs far more than its wire bytes: every field value
// becomes a record, every message that is read an object, every text the
// reader keeps a string of its own, so a reply of a few megabytes of empty
// entries or tags could ask for gigabytes. Before a reply is parsed its wire
// bytes are walked (nothing is allocated) along the messages its reader
// opens, and the memory that reading would take is estimated from what they
// hold. A reply whose reading would take more than kReplyBytesFactor times
// its own size and an allowance is refused. The factor sits between what
// ordinary entries cost and what hostile ones do: a deployment of some
// 60 wire bytes reads into about nine times that, while an empty tag costs
// 36 times its bytes, an empty deployment 72 and an empty token entry 88.
// At the response cap (256 MiB) a reader holds at most about 3 GiB.
#ifndef QUENDALITH_LOGIN_REPLY_BOUNDS_H_
#define QUENDALITH_LOGIN_REPLY_BOUNDS_H_

#include <cstdint>

#include "foundations/result.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith::login {

// What a reader opens in a message: the messages below it (by field id) and
// the text fields whose values it keeps a copy of, plus the bytes it keeps
// for each message of this shape (its own record of an entry).
struct ReplyShape {
  static constexpr std::uint32_t kFieldIds = 8;
  const ReplyShape* nested[kFieldIds] = {};
  bool kept_texts[kFieldIds] = {};
  std::uint64_t kept_bytes = 0;
};

// Reading a reply may take this many times its size and the allowance,
// whatever the reply; ordinary replies stay far below the allowance.
inline constexpr std::uint64_t kReplyBytesFactor = 12;
inline constexpr std::uint64_t kReplyAllowanceBytes = 4u << 20;

// The estimated memory for reading `reply` as `shape` describes: records,
// objects and kept texts (the wire bytes themselves not counted). Malformed
// bytes end the walk: parsing them fails anyway.
std::uint64_t ReplyReadingBytes(pbio::lib::ByteSpan reply, const ReplyShape& shape);

// Refuses a reply whose reading would take more than kReplyBytesFactor times
// its size and the allowance: "the reply is too large to read: ...".
[[nodiscard]] Result<> CheckReplyBound(pbio::lib::ByteSpan reply, const ReplyShape& shape);

// The shapes of the replies read entry by entry.
const ReplyShape& DeploymentListShape();
const ReplyShape& LoginTokensShape();
// Any other reply: its own records only.
const ReplyShape& FlatReplyShape();

}  // namespace quendalith::login

#endif  // QUENDALITH_LOGIN_REPLY_BOUNDS_H_
