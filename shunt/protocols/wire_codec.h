// Bit-level codec for the headers the connection stack writes itself.
//
// A wire value is a plain struct that lists its fields once, in wire order,
// in a member template `take(V&)`. Three visitors run that same list: Sizer
// counts the exact size, Writer stores the bits, Reader parses them.
//
// Packing: fields follow each other with no padding; within a byte the
// first bit on the wire is the most significant (0x80). Byte-aligned kinds
// (FixedInt, ReservedByte, raw bytes, whole varint groups) first skip the
// rest of a partly used byte (written as 0, ignored on reading). A value
// occupies whole bytes. Example: UnalignedBits<1> = 1 then
// UnalignedBits<15> = 0x1234 is 92 34.
//
// Varints are LEB128 (7-bit groups, low group first, 0x80 = more). A varint
// that starts mid-byte with n bits left uses those n bits as its first
// group (top bit = more, n-1 value bits); a 1-bit field 1 followed by the
// varint 100 is E4 01. Readers accept non-canonical forms (80 00 is 0);
// a 64-bit varint stops after ten bytes and leaves the rest to the next
// field; a 32-bit varint that still continues, or holds more than 32 bits,
// after its five bytes is refused (a corrupt length must not misframe).
//
// Parsed ByteSpans point into the input: the input must outlive the value.
// Visitors belong to one operation on one thread.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_WIRE_CODEC_H_
#define QUENDALITH_SHUNT_PROTOCOLS_WIRE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"

namespace quendalith::wire {

inline constexpr std::string_view kSerializeError = "failed to serialize: invalid data";
inline constexpr std::string_view kDeserializeError = "failed to deserialize: invalid data";

namespace detail {

// Stores the low N bits of value at bit offset (0..7) of p, keeping the bits
// of p[0] before the offset and zeroing the bits after the field.
template <unsigned N>
inline void WriteUnaligned(std::uint8_t* p, unsigned offset, std::uint64_t value) {
  static_assert(N >= 1 && N <= 56);
  const unsigned total = offset + N;
  const unsigned nbytes = (total + 7) / 8;
  std::uint64_t word = offset == 0 ? 0 : static_cast<std::uint64_t>(p[0] & (0xFF00u >> offset)) << 56;
  word |= value << (64 - total);
  for (unsigned i = 0; i < nbytes; ++i) p[i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
}

// Extracts the N-bit value that starts at bit offset (0..7) of p; the caller
// has checked that ceil((offset + N) / 8) bytes exist.
template <unsigned N>
inline std::uint64_t ReadUnaligned(const std::uint8_t* p, unsigned offset) {
  static_assert(N >= 1 && N <= 56);
  const unsigned total = offset + N;
  const unsigned nbytes = (total + 7) / 8;
  std::uint64_t word = 0;
  for (unsigned i = 0; i < nbytes; ++i) word |= static_cast<std::uint64_t>(p[i]) << (56 - 8 * i);
  word <<= offset;
  return word >> (64 - N);
}

template <typename T>
constexpr std::uint64_t ToBits(T value) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(value));
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

}  // namespace detail

// Shared cursor of the three visitors: byte position, bit offset, flags.
class Cursor {
 public:
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }
  std::size_t position() const { return pos_; }
  unsigned bit_offset() const { return bit_; }
  // Bytes touched so far, a partly used byte counting as one.
  std::size_t touched() const { return pos_ + (bit_ != 0 ? 1 : 0); }
  void align() {
    if (bit_ != 0) {
      ++pos_;
      bit_ = 0;
    }
  }

 protected:
  void advance_bits(unsigned n) {
    const unsigned total = bit_ + n;
    pos_ += total / 8;
    bit_ = total % 8;
  }

  std::size_t pos_ = 0;
  unsigned bit_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

class Sizer : public Cursor {
 public:
  static constexpr bool kReading = false;
  static constexpr bool kWriting = false;

  template <unsigned N>
  void bits(std::uint64_t value) {
    if (ended_ || (N < 64 && (value >> N) != 0)) fail();
    advance_bits(N);
  }
  void raw(std::span<const std::uint8_t> bytes) {
    if (ended_) fail();
    align();
    pos_ += bytes.size();
  }
  template <typename T>
  void varint(T value) {
    if (ended_) fail();
    std::uint64_t rest = value;
    if (bit_ != 0) {
      const unsigned n = 8 - bit_;
      rest = (n - 1) >= 64 ? 0 : rest >> (n - 1);
      pos_ += 1;
      bit_ = 0;
    } else {
      pos_ += 1;
      rest >>= 7;
    }
    while (rest != 0) {
      pos_ += 1;
      rest >>= 7;
    }
  }
  void end() { ended_ = true; }
};

class Writer : public Cursor {
 public:
  static constexpr bool kReading = false;
  static constexpr bool kWriting = true;

  explicit Writer(std::uint8_t* out) : out_(out) {}

  template <unsigned N>
  void bits(std::uint64_t value) {
    if (ended_ || (N < 64 && (value >> N) != 0)) fail();
    detail::WriteUnaligned<N>(out_ + pos_, bit_, value & ((std::uint64_t{1} << N) - 1));
    advance_bits(N);
  }
  void raw(std::span<const std::uint8_t> bytes) {
    if (ended_) fail();
    align();
    if (!bytes.empty()) std::memcpy(out_ + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }
  template <typename T>
  void varint(T value) {
    if (ended_) fail();
    std::uint64_t rest = value;
    if (bit_ != 0) {
      const unsigned n = 8 - bit_;
      const std::uint64_t low = rest & ((std::uint64_t{1} << (n - 1)) - 1);
      rest >>= (n - 1);
      const std::uint64_t group = (static_cast<std::uint64_t>(rest != 0) << (n - 1)) | low;
      std::uint8_t& b = out_[pos_];
      b = static_cast<std::uint8_t>((b & (0xFF00u >> bit_)) | group);
      pos_ += 1;
      bit_ = 0;
      if (rest == 0) return;
    }
    do {
      std::uint8_t byte = rest & 0x7F;
      rest >>= 7;
      if (rest != 0) byte |= 0x80;
      out_[pos_++] = byte;
    } while (rest != 0);
  }
  void end() { ended_ = true; }

 private:
  std::uint8_t* out_;
};

class Reader : public Cursor {
 public:
  static constexpr bool kReading = true;
  static constexpr bool kWriting = false;

  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t size() const { return in_.size(); }
  bool at_end() const { return pos_ >= in_.size(); }
  std::size_t remaining_aligned() const {
    const std::size_t start = pos_ + (bit_ != 0 ? 1 : 0);
    return start >= in_.size() ? 0 : in_.size() - start;
  }

  template <unsigned N>
  std::uint64_t bits() {
    const std::size_t need = (bit_ + N + 7) / 8;
    if (pos_ > in_.size() || in_.size() - pos_ < need) {
      fail();
      return 0;
    }
    const std::uint64_t v = detail::ReadUnaligned<N>(in_.data() + pos_, bit_);
    advance_bits(N);
    return v;
  }
  // Byte-aligned view of count bytes; empty and failed when short.
  std::span<const std::uint8_t> raw(std::size_t count) {
    align();
    if (pos_ > in_.size() || in_.size() - pos_ < count) {
      fail();
      return {};
    }
    auto out = in_.subspan(pos_, count);
    pos_ += count;
    return out;
  }
  template <typename T>
  T varint() {
    constexpr unsigned W = std::numeric_limits<T>::digits;
    std::uint64_t value = 0;
    unsigned shift = 0;
    unsigned max_bytes = (W + 6) / 7;
    bool more = true;
    if (bit_ != 0) {
      const unsigned n = 8 - bit_;
      if (pos_ >= in_.size()) {
        fail();
        return 0;
      }
      const std::uint64_t group = in_[pos_] & ((1u << n) - 1);
      const std::uint64_t low = group & ((1u << (n - 1)) - 1);
      more = (group >> (n - 1)) != 0;
      value = low;
      shift = n - 1;
      max_bytes = (W + 1 - n + 6) / 7;
      pos_ += 1;
      bit_ = 0;
    }
    unsigned taken = 0;
    while (more && taken < max_bytes) {
      if (pos_ >= in_.size()) {
        fail();
        return 0;
      }
      const std::uint8_t byte = in_[pos_++];
      ++taken;
      if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      more = (byte & 0x80) != 0;
    }
    if constexpr (W < 64) {
      if (more || (value >> W) != 0) {
        fail();
        return 0;
      }
    }
    return static_cast<T>(value);
  }
  void end() { ended_ = true; }
  void skip_to_end() {
    pos_ = in_.size();
    bit_ = 0;
  }
  std::span<const std::uint8_t> input() const { return in_; }
  void set_position(std::size_t pos) {
    pos_ = pos;
    bit_ = 0;
  }

 private:
  std::span<const std::uint8_t> in_;
};

// ---- Field kinds -----------------------------------------------------------

struct Empty {
  template <typename V>
  void take(V&) {}
  bool operator==(const Empty&) const = default;
};

template <unsigned N, typename T>
struct UnalignedBits {
  static constexpr unsigned kWidth = N;
  T value{};

  template <typename V>
  void take(V& v) {
    if constexpr (V::kReading) {
      value = static_cast<T>(v.template bits<N>());
    } else if constexpr (std::is_same_v<T, bool>) {
      v.template bits<N>(value ? 1 : 0);
    } else {
      v.template bits<N>(detail::ToBits(value));
    }
  }
  bool operator==(const UnalignedBits&) const = default;
};

template <typename T>
struct VarintU {
  static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
  T value{};

  template <typename V>
  void take(V& v) {
    if constexpr (V::kReading) {
      value = v.template varint<T>();
    } else {
      v.varint(value);
    }
  }
  bool operator==(const VarintU&) const = default;
};

template <typename T>
struct FixedInt {
  static_assert(std::is_unsigned_v<T>);
  T value{};

  template <typename V>
  void take(V& v) {
    std::uint8_t bytes[sizeof(T)];
    if constexpr (V::kReading) {
      auto in = v.raw(sizeof(T));
      T out = 0;
      for (std::uint8_t b : in) out = static_cast<T>((out << 8) | b);
      value = in.size() == sizeof(T) ? out : T{};
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * (sizeof(T) - 1 - i)));
      }
      v.raw(bytes);
    }
  }
  bool operator==(const FixedInt&) const = default;
};

// N reserved bits: written as zero (resetting the member), read as found.
template <unsigned N>
struct ReservedBits {
  std::uint8_t value = 0;

  template <typename V>
  void take(V& v) {
    if constexpr (V::kReading) {
      value = static_cast<std::uint8_t>(v.template bits<N>());
    } else {
      value = 0;
      v.template bits<N>(0);
    }
  }
  bool operator==(const ReservedBits&) const = default;
};

// One whole reserved byte; any nonzero byte reads as true.
struct ReservedByte {
  bool value = false;

  template <typename V>
  void take(V& v) {
    if constexpr (V::kReading) {
      auto in = v.raw(1);
      value = !in.empty() && in[0] != 0;
    } else {
      value = false;
      const std::uint8_t zero = 0;
      v.raw(std::span<const std::uint8_t>(&zero, 1));
    }
  }
  bool operator==(const ReservedByte&) const = default;
};

// Raw bytes with a count of kind L, or (L = Empty) every remaining byte.
template <typename L>
struct ByteSpan {
  std::span<const std::uint8_t> bytes;

  template <typename V>
  void take(V& v) {
    if constexpr (std::is_same_v<L, Empty>) {
      if constexpr (V::kReading) {
        bytes = v.raw(v.remaining_aligned());
      } else {
        v.raw(bytes);
      }
      v.end();
    } else {
      L count;
      if constexpr (V::kReading) {
        count.take(v);
        if (v.failed()) {
          bytes = {};
          return;
        }
        bytes = v.raw(count.value);
      } else {
        using C = decltype(count.value);
        if (bytes.size() > std::numeric_limits<C>::max()) v.fail();
        count.value = static_cast<C>(bytes.size());
        count.take(v);
        v.raw(bytes);
      }
    }
  }
  friend bool operator==(const ByteSpan& a, const ByteSpan& b) {
    return a.bytes.size() == b.bytes.size() &&
           (a.bytes.empty() || std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0);
  }
};

template <typename T>
[[nodiscard]] Result<std::uint64_t> compute_size(const T& value);

// The serialised size of T as L, then T from the next byte boundary.
template <typename L, typename T>
struct LengthPrefixed {
  T value{};

  template <typename V>
  void take(V& v) {
    L prefix;
    using C = decltype(prefix.value);
    if constexpr (V::kReading) {
      prefix.take(v);
      if (v.failed()) return;
      auto body = v.raw(prefix.value);
      if (v.failed()) return;
      Reader inner(body);
      value = T{};
      value.take(inner);
      if (inner.failed()) v.fail();
    } else {
      auto size = compute_size(value);
      if (!size.ok() || *size > std::numeric_limits<C>::max()) {
        v.fail();
        return;
      }
      prefix.value = static_cast<C>(*size);
      prefix.take(v);
      v.align();
      value.take(v);
      v.align();
    }
  }
};

// Elements up to the end of the input (header Empty only).
template <typename H, typename T>
struct Vector {
  static_assert(std::is_same_v<H, Empty>, "only header-less vectors are used");
  qsl::vector<T> values;

  template <typename V>
  void take(V& v) {
    if constexpr (V::kReading) {
      values.clear();
      while (!v.failed() && !v.at_end()) {
        const std::size_t before_pos = v.position();
        const unsigned before_bit = v.bit_offset();
        T element{};
        element.take(v);
        if (v.failed() || (v.position() == before_pos && v.bit_offset() == before_bit)) {
          v.fail();
          values.clear();
          return;
        }
        values.push_back(std::move(element));
      }
    } else {
      for (auto& element : values) element.take(v);
    }
    v.end();
  }
};

// A tag of the Tag kind (UnalignedBits<N, enum>) naming alternative k.
template <typename Tag, typename... A>
struct Oneof {
  std::variant<A...> value;

  template <typename V>
  void take(V& v) {
    constexpr unsigned N = Tag::kWidth;
    if constexpr (V::kReading) {
      const std::uint64_t tag = v.template bits<N>();
      if (v.failed() || tag >= sizeof...(A)) {
        v.fail();
        value = std::variant<A...>{};
        return;
      }
      Emplace(tag, std::index_sequence_for<A...>{});
      std::visit([&](auto& alt) { alt.take(v); }, value);
    } else {
      v.template bits<N>(value.index());
      std::visit([&](auto& alt) { alt.take(v); }, value);
    }
  }

 private:
  template <std::size_t... I>
  void Emplace(std::uint64_t tag, std::index_sequence<I...>) {
    ((tag == I ? (value.template emplace<I>(), 0) : 0), ...);
  }
};

// ---- Whole values ------------------------------------------------------------

template <typename T>
Result<std::uint64_t> compute_size(const T& value) {
  Sizer sizer;
  // take() is not const: writing resets reserved members, sizing does not.
  const_cast<T&>(value).take(sizer);
  if (sizer.failed()) return MakeError(kSerializeError);
  return static_cast<std::uint64_t>(sizer.touched());
}

template <typename T, std::size_t N>
[[nodiscard]] Result<> append(qsl::small_devector<std::uint8_t, N>& buffer, T& value) {
  auto size = compute_size(value);
  if (!size.ok()) return size.forward_error();
  const std::size_t s = static_cast<std::size_t>(*size);
  std::uint8_t* out = buffer.extend_back(s);
  Writer writer(out);
  value.take(writer);
  if (writer.failed()) {
    buffer.consume_back(s);
    return MakeError(kSerializeError);
  }
  return {};
}

template <typename T, std::size_t N>
[[nodiscard]] Result<> prepend(qsl::small_devector<std::uint8_t, N>& buffer, T& value) {
  auto size = compute_size(value);
  if (!size.ok()) return size.forward_error();
  const std::size_t s = static_cast<std::size_t>(*size);
  std::uint8_t* out = buffer.extend_front(s);
  Writer writer(out);
  value.take(writer);
  if (writer.failed()) {
    buffer.consume_front(s);
    return MakeError(kSerializeError);
  }
  return {};
}

template <typename T>
[[nodiscard]] Result<T> deserialize(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  T value{};
  value.take(reader);
  if (reader.failed()) return MakeError(kDeserializeError);
  return value;
}

template <typename T, std::size_t N>
[[nodiscard]] Result<T> consume(qsl::small_devector<std::uint8_t, N>& buffer) {
  Reader reader(buffer.span());
  T value{};
  value.take(reader);
  if (reader.failed()) return MakeError(kDeserializeError);
  buffer.consume_front(reader.touched());
  return value;
}

}  // namespace quendalith::wire

#endif  // QUENDALITH_SHUNT_PROTOCOLS_WIRE_CODEC_H_
