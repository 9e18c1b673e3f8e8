// Hand-built protocol-buffers messages for the test runtime's scripts: a
// writer of tags, varints and nested messages, and a reader that splits one
// message into its top-level fields. Kept free of any protobuf library so
// the example runtime builds wherever the library does.
#ifndef QUENDALITH_TESTS_RUNTIME_WIRE_MESSAGE_H_
#define QUENDALITH_TESTS_RUNTIME_WIRE_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quendalith::testing {

class WireMessage {
 public:
  WireMessage& Varint(std::uint32_t field, std::uint64_t value) {
    Tag(field, 0);
    Raw(value);
    return *this;
  }
  WireMessage& Double(std::uint32_t field, double value) {
    Tag(field, 1);
    std::uint64_t bits;
    static_assert(sizeof bits == sizeof value);
    __builtin_memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }
  WireMessage& Bytes(std::uint32_t field, std::string_view value) {
    Tag(field, 2);
    Raw(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  WireMessage& Message(std::uint32_t field, const WireMessage& nested) {
    return Bytes(field, nested.view());
  }
  // A present but empty nested message.
  WireMessage& Marker(std::uint32_t field) { return Bytes(field, {}); }

  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void Tag(std::uint32_t field, std::uint32_t wire_type) {
    Raw((static_cast<std::uint64_t>(field) << 3) | wire_type);
  }
  void Raw(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
  }

  std::vector<std::uint8_t> bytes_;
};

// One top-level field of a message: its number and either its varint value
// or its bytes (nested messages, strings). Fixed-width fields keep their
// raw little-endian bytes.
struct WireField {
  std::uint32_t number = 0;
  std::uint64_t varint = 0;
  std::string_view bytes;
};

// Calls visit(field) for each top-level field in order; false when the
// message is malformed (fields before the fault have been visited).
template <typename Visit>
bool VisitFields(std::string_view message, Visit&& visit) {
  std::size_t at = 0;
  const auto read_varint = [&](std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= message.size()) return false;
      const auto byte = static_cast<std::uint8_t>(message[at++]);
      out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  };
  while (at < message.size()) {
    std::uint64_t key;
    if (!read_varint(key)) return false;
    WireField field;
    field.number = static_cast<std::uint32_t>(key >> 3);
    std::size_t width = 0;
    switch (key & 7) {
      case 0:
        if (!read_varint(field.varint)) return false;
        break;
      case 1: width = 8; break;
      case 2: {
        std::uint64_t length;
        if (!read_varint(length)) return false;
        if (length > message.size() - at) return false;
        width = static_cast<std::size_t>(length);
        break;
      }
      case 5: width = 4; break;
      default: return false;
    }
    if (width > message.size() - at) return false;
    field.bytes = message.substr(at, width);
    at += width;
    visit(field);
  }
  return true;
}

// The top-level fields in order; nothing when the message is malformed.
inline std::optional<std::vector<WireField>> SplitFields(std::string_view message) {
  std::vector<WireField> fields;
  if (!VisitFields(message, [&](const WireField& field) { fields.push_back(field); })) {
    return std::nullopt;
  }
  return fields;
}

// The first field with `number`, if any; nothing when the message is
// malformed. Allocates nothing: runtimes call it per received message.
inline std::optional<WireField> FindField(std::string_view message, std::uint32_t number) {
  std::optional<WireField> found;
  const bool valid = VisitFields(message, [&](const WireField& field) {
    if (!found && field.number == number) found = field;
  });
  return valid ? found : std::nullopt;
}

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_RUNTIME_WIRE_MESSAGE_H_
