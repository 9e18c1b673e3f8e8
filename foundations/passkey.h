// Access tokens that keep constructors private to a class and its factory
// while still letting the factory use make_unique or make_shared.
#ifndef QUENDALITH_FOUNDATIONS_PASSKEY_H_
#define QUENDALITH_FOUNDATIONS_PASSKEY_H_

namespace quendalith {

template <typename T>
class passkey {
 private:
  friend T;
  constexpr passkey() = default;
};

template <typename T>
class passkey_enabled {
 protected:
  using key_type = passkey<passkey_enabled>;
  // Only the class (and its factories, inside it) can name this token.
  inline static const key_type passkey_v{};
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_PASSKEY_H_
