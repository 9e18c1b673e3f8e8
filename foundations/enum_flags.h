// qsl::enum_flags<E>: a set of flag values of the enumeration E, stored in
// E's underlying integer and passed by value. Built from one enumerator or
// the union of several, combined with |, tested with &.
//
// qsl::EnumClassHash: hash functor for enum-class keys (the hash is the
// underlying integer).
#ifndef QUENDALITH_FOUNDATIONS_ENUM_FLAGS_H_
#define QUENDALITH_FOUNDATIONS_ENUM_FLAGS_H_

#include <cstddef>
#include <initializer_list>
#include <type_traits>

namespace quendalith::qsl {

template <typename E>
  requires std::is_enum_v<E>
class enum_flags {
 public:
  using underlying_type = std::underlying_type_t<E>;

  constexpr enum_flags() noexcept = default;
  constexpr enum_flags(E flag) noexcept : bits_(static_cast<underlying_type>(flag)) {}
  constexpr enum_flags(std::initializer_list<E> flags) noexcept {
    for (E flag : flags) bits_ |= static_cast<underlying_type>(flag);
  }
  static constexpr enum_flags from_bits(underlying_type bits) noexcept {
    enum_flags f;
    f.bits_ = bits;
    return f;
  }

  constexpr underlying_type bits() const noexcept { return bits_; }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  constexpr explicit operator bool() const noexcept { return bits_ != 0; }
  // True when every flag of `flags` is set.
  constexpr bool contains(enum_flags flags) const noexcept {
    return (bits_ & flags.bits_) == flags.bits_;
  }

  friend constexpr enum_flags operator|(enum_flags a, enum_flags b) noexcept {
    return from_bits(static_cast<underlying_type>(a.bits_ | b.bits_));
  }
  friend constexpr enum_flags operator&(enum_flags a, enum_flags b) noexcept {
    return from_bits(static_cast<underlying_type>(a.bits_ & b.bits_));
  }
  constexpr enum_flags& operator|=(enum_flags other) noexcept { return *this = *this | other; }
  constexpr enum_flags& operator&=(enum_flags other) noexcept { return *this = *this & other; }
  friend constexpr bool operator==(enum_flags a, enum_flags b) noexcept = default;

 private:
  underlying_type bits_ = 0;
};

struct EnumClassHash {
  template <typename E>
    requires std::is_enum_v<E>
  constexpr std::size_t operator()(E key) const noexcept {
    return static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(key));
  }
};

}  // namespace quendalith::qsl

// Lets `E::kA | E::kB` build an enum_flags<E> directly. Use at namespace
// scope beside the enumeration, so argument-dependent lookup finds it.
#define QUENDALITH_ENUM_FLAGS_OPERATORS(E)                                          \
  constexpr ::quendalith::qsl::enum_flags<E> operator|(E a, E b) noexcept {         \
    return ::quendalith::qsl::enum_flags<E>(a) | ::quendalith::qsl::enum_flags<E>(b); \
  }

#endif  // QUENDALITH_FOUNDATIONS_ENUM_FLAGS_H_
