#include "login/reply_bounds.h"

#include <initializer_list>

#include "foundations/isprintf.h"
#include "foundations/qsl_containers.h"
#include "quendalith/c_worker.h"
#include "schema_object/pbio.h"

namespace quendalith::login {
namespace {

// What reading costs per record, per message opened and per text kept. The
// record and message figures stay at their former sizes (32 and 80 bytes)
// now that both are smaller: the margin covers the arena's slab slack, and
// the replies the bound admits stay as they were.
constexpr std::uint64_t kRecordBytes = 32;
constexpr std::uint64_t kMessageBytes = 80;
static_assert(kRecordBytes >= sizeof(::pbio::Field) && kMessageBytes >= sizeof(Pbio_Object));
constexpr std::uint64_t kTextBytes = sizeof(qsl::string) + sizeof(const char*);

// Walks one message's wire bytes; values of a nested shape are walked too.
// Shapes are a few levels deep, so the recursion is bounded by them.
std::uint64_t MessageBytes(const std::uint8_t* p, const std::uint8_t* end,
                           const ReplyShape& shape) {
  std::uint64_t cost = kMessageBytes + shape.kept_bytes;
  while (p < end) {
    std::uint64_t tag = 0;
    if (!::pbio::ReadVarint(p, end, tag)) break;
    const auto field_id = static_cast<std::uint32_t>(tag >> 3);
    cost += kRecordBytes;
    std::uint64_t value = 0;
    switch (tag & 7) {
      case 0:
        if (!::pbio::ReadVarint(p, end, value)) return cost;
        break;
      case 1:
        if (end - p < 8) return cost;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return cost;
        p += 4;
        break;
      case 2: {
        if (!::pbio::ReadVarint(p, end, value) || value > static_cast<std::uint64_t>(end - p)) {
          return cost;
        }
        const std::uint8_t* const value_end = p + value;
        if (field_id < ReplyShape::kFieldIds) {
          if (shape.kept_texts[field_id]) cost += kTextBytes;
          if (const ReplyShape* nested = shape.nested[field_id]) {
            cost += MessageBytes(p, value_end, *nested);
          }
        }
        p = value_end;
        break;
      }
      default:
        return cost;
    }
  }
  return cost;
}

ReplyShape Texts(std::initializer_list<std::uint32_t> ids, std::uint64_t kept_bytes) {
  ReplyShape shape;
  for (std::uint32_t id : ids) shape.kept_texts[id] = true;
  shape.kept_bytes = kept_bytes;
  return shape;
}

}  // namespace

std::uint64_t ReplyReadingBytes(pbio::lib::ByteSpan reply, const ReplyShape& shape) {
  return MessageBytes(reply.data(), reply.data() + reply.size(), shape);
}

Result<> CheckReplyBound(pbio::lib::ByteSpan reply, const ReplyShape& shape) {
  const std::uint64_t size = reply.size();
  const std::uint64_t limit = kReplyBytesFactor * size + kReplyAllowanceBytes;
  const std::uint64_t reading = ReplyReadingBytes(reply, shape);
  if (reading <= limit) return {};
  return MakeError(qsl::isprintf(
      "the reply is too large to read: its %llu bytes would take %llu bytes of memory once "
      "parsed, more than the %llu bytes a reply of its size may take",
      static_cast<unsigned long long>(size), static_cast<unsigned long long>(reading),
      static_cast<unsigned long long>(limit)));
}

// A deployment: its id (whose name is kept), description and assembly name
// (kept), three counts; the reader fills one Worker_DeploymentInfo.
const ReplyShape& DeploymentListShape() {
  static const ReplyShape list = [] {
    static const ReplyShape id = Texts({2}, 0);
    static const ReplyShape deployment = [] {
      ReplyShape shape = Texts({2, 3}, sizeof(worker::c::Worker_DeploymentInfo));
      shape.nested[1] = &id;
      return shape;
    }();
    ReplyShape shape;
    shape.nested[1] = &deployment;
    return shape;
  }();
  return list;
}

// A token: three texts and the tags (each kept, with a pointer in the
// token's tag array); the reader fills one Worker_Alpha_LoginTokenDetails.
const ReplyShape& LoginTokensShape() {
  static const ReplyShape list = [] {
    static const ReplyShape token =
        Texts({1, 2, 3, 4}, sizeof(worker::c::Worker_Alpha_LoginTokenDetails) +
                                sizeof(qsl::vector<const char*>));
    ReplyShape shape;
    shape.nested[1] = &token;
    return shape;
  }();
  return list;
}

const ReplyShape& FlatReplyShape() {
  static const ReplyShape flat;
  return flat;
}

}  // namespace quendalith::login
