/*
 * Builds and checks the gRPC parts that travel over HTTP/2: message prefixes, the timeout text,
 * the status number and metadata. The response reader puts one message together from chunks of any
 * size, keeping the prefix and the body collected so far between Append calls. Finish belongs at
 * the end of the stream, where it tells a complete or absent message from a cut one. Both return
 * no value when nothing is wrong.
 */
#include "ngrpc/grpc_wire.h"

#include <algorithm>
#include <cstring>

#include "foundations/isprintf.h"

namespace quendalith::ngrpc {
namespace {

// First reservation for a body: large bodies then grow geometrically as
// their bytes come in.
constexpr std::size_t kInitialReserve = 64 * 1024;

Status Internal(std::string_view message) {
  return Status{StatusCode::INTERNAL, qsl::string(message)};
}

}  // namespace

// A zero flag byte for uncompressed, then the length in big-endian order: 258 gives 0 0 0 1 2.
// With length 0 `bytes` is not read and may be null.
qsl::vector<std::uint8_t> FrameMessage(const std::uint8_t* bytes, std::uint32_t length) {
  qsl::vector<std::uint8_t> framed(kMessagePrefixBytes + length);
  framed[0] = 0;
  framed[1] = static_cast<std::uint8_t>(length >> 24);
  framed[2] = static_cast<std::uint8_t>(length >> 16);
  framed[3] = static_cast<std::uint8_t>(length >> 8);
  framed[4] = static_cast<std::uint8_t>(length);
  if (length != 0) std::memcpy(framed.data() + kMessagePrefixBytes, bytes, length);
  return framed;
}

// Picks the finest unit whose value fits in 8 digits: 1500 stays 1500m, while 100000001 becomes
// 100001S. Dividing first and then testing the remainder cannot overflow, as adding ms - 1
// beforehand could.
qsl::string FormatGrpcTimeout(std::uint64_t remaining_ms) {
  constexpr std::uint64_t kMaxValue = 99999999;  // 8 digits
  struct Unit {
    char letter;
    std::uint64_t ms;
  };
  static constexpr Unit kUnits[] = {{'m', 1}, {'S', 1000}, {'M', 60000}, {'H', 3600000}};
  std::uint64_t value = remaining_ms;
  char letter = 'H';
  for (const Unit& unit : kUnits) {
    // Rounded up: a coarser unit never shortens the deadline the server sees.
    value = remaining_ms / unit.ms + (remaining_ms % unit.ms != 0 ? 1 : 0);
    letter = unit.letter;
    if (value <= kMaxValue) break;
  }
  value = std::min(value, kMaxValue);
  return qsl::isprintf("%llu%c", static_cast<unsigned long long>(value), letter);
}

std::optional<std::int32_t> ParseGrpcStatus(std::string_view text) {
  // Ten digits are enough for INT32_MAX and keep the sum far inside 64 bits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Lowercases in place and stops at the first bad character, so a refused key may be left half
// changed: "Ab C" ends as "ab C".
bool NormaliseMetadataKey(qsl::string& key) {
  if (key.empty()) return false;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

bool IsValidMetadataValue(std::string_view value) {
  // The length is given because the literal starts with a NUL and would otherwise count as empty.
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::optional<Status> ResponseMessageReader::Append(const std::uint8_t* data,
                                                    std::size_t length) {
  while (length > 0) {
    if (prefix_bytes_ < kMessagePrefixBytes) {
      const std::size_t take = std::min(length, kMessagePrefixBytes - prefix_bytes_);
      std::memcpy(prefix_ + prefix_bytes_, data, take);
      prefix_bytes_ += take;
      data += take;
      length -= take;
      if (prefix_bytes_ < kMessagePrefixBytes) break;
      if (prefix_[0] == 1) {
        return Internal("compressed response message received, but no compression was requested");
      }
      if (prefix_[0] != 0) return Internal("malformed response message: invalid compression flag");
      length_ = (std::uint32_t{prefix_[1]} << 24) | (std::uint32_t{prefix_[2]} << 16) |
                (std::uint32_t{prefix_[3]} << 8) | std::uint32_t{prefix_[4]};
      if (length_ > kMaxResponseMessageBytes) {
        return Status{StatusCode::RESOURCE_EXHAUSTED,
                      qsl::isprintf("response message of %u bytes exceeds the limit of %u bytes", length_,
                                    kMaxResponseMessageBytes)};
      }
      message_.clear();
      message_.reserve(std::min<std::size_t>(length_, kInitialReserve));
      continue;
    }
    // A finished message leaves room 0, so bytes of a second one are refused too.
    const std::size_t room = length_ - message_.size();
    if (length > room) return Internal("more response data received than expected");
    // With 100 KiB declared, a capacity of 64 KiB grows to 100, not to the doubled 128.
    if (message_.capacity() - message_.size() < length) {
      // Grow towards the declared length, never past it.
      message_.reserve(std::min<std::size_t>(
          length_, std::max(message_.capacity() * 2, message_.size() + length)));
    }
    message_.insert(message_.end(), data, data + length);
    length = 0;
  }
  return std::nullopt;
}

std::optional<Status> ResponseMessageReader::Finish() const {
  // A stream without a message is no error here.
  if (prefix_bytes_ == 0) return std::nullopt;
  if (prefix_bytes_ < kMessagePrefixBytes) {
    return Internal("malformed response message: incomplete length prefix");
  }
  if (message_.size() < length_) {
    return Internal(qsl::isprintf("malformed response message: stream ended after %zu of %u message bytes",
                                  message_.size(), length_));
  }
  return std::nullopt;
}

}  // namespace quendalith::ngrpc
