// Helpers shared by the message tests: hand-made wire bytes, parsing into a
// fresh root, serialising and rendering. A test file takes them all with
// `using namespace ::quendalith::protocol::testing;` inside its anonymous
// namespace; that also brings the message namespaces' short names (`proto`,
// `runtime`, `common`) and the object model's types the tests use.
#ifndef QUENDALITH_PROTOCOL_TESTING_MESSAGE_H_
#define QUENDALITH_PROTOCOL_TESTING_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "foundations/qsl_containers.h"
#include "schema_object/pbio_proto_base.h"

// The message namespaces, so the aliases below need no generated header.
namespace pbio_temporary::quendalith::protocol {}
namespace pbio_temporary::quendalith::platform::runtime {}
namespace pbio_temporary::quendalith::fabric::common {}

namespace quendalith::protocol::testing {

namespace proto = ::pbio_temporary::quendalith::protocol;
namespace runtime = ::pbio_temporary::quendalith::platform::runtime;
namespace common = ::pbio_temporary::quendalith::fabric::common;
using ::quendalith::pbio::lib::ByteSpan;
using ::quendalith::pbio::lib::Json;
using ::quendalith::pbio::lib::PbioRoot;
// What UnknownFieldIds and the other field-number listings return.
using FieldIds = ::quendalith::qsl::vector<std::uint32_t>;

// A byte span over a string literal without its terminating zero, so
// literals may hold "\x00".
template <std::size_t N>
ByteSpan Bytes(const char (&literal)[N]) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(literal), N - 1);
}

inline std::string Varint(std::uint64_t value) {
  std::string out;
  do {
    auto byte = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
    out.push_back(static_cast<char>(value != 0 ? byte | 0x80 : byte));
  } while (value != 0);
  return out;
}

// One varint field (wire type 0).
inline std::string VarintField(std::uint32_t id, std::uint64_t value) {
  return Varint(std::uint64_t{id} << 3) + Varint(value);
}

// One length-delimited field (wire type 2).
inline std::string LengthField(std::uint32_t id, std::string_view payload) {
  return Varint((std::uint64_t{id} << 3) | 2) + Varint(payload.size()) + std::string(payload);
}

inline std::string Serialized(const pbio::lib::PbioProtoBase& message) {
  auto bytes = message.Serialize();
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.message());
  if (!bytes.ok()) return {};
  return std::string(bytes.value().begin(), bytes.value().end());
}

template <typename M>
std::string Debug(const M& message) {
  return std::string(message.DebugString());
}

// A message parsed from wire bytes that it keeps alive as long as its root.
template <typename M>
class Parsed {
 public:
  explicit Parsed(std::string wire) : wire_(std::make_unique<const std::string>(std::move(wire))) {
    M message = root_.message();
    auto merged = message.MergeFrom(std::string_view(*wire_));
    EXPECT_TRUE(merged.ok()) << (merged.ok() ? "" : merged.message());
  }
  const M& operator*() const { return root_.message(); }
  const M* operator->() const { return &root_.message(); }

 private:
  // On the heap: the message references these bytes, so moving a Parsed must
  // not move them.
  std::unique_ptr<const std::string> wire_;
  pbio::lib::PbioRoot<M> root_;
};

// Serialises a message and parses the bytes into a fresh root.
template <typename M>
Parsed<M> RoundTrip(const M& message) {
  return Parsed<M>(Serialized(message));
}

}  // namespace quendalith::protocol::testing

#endif  // QUENDALITH_PROTOCOL_TESTING_MESSAGE_H_
