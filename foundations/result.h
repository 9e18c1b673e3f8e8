// Result and error values: the return type of every fallible internal
// operation. A result holds a value or an ErrorT (a code of the failing
// layer's own type plus a message), never both. Layers pass errors upwards
// with forward_error (same code) or convert_error (new or mapped code), each
// putting its own context and ": " before the message.
#ifndef QUENDALITH_FOUNDATIONS_RESULT_H_
#define QUENDALITH_FOUNDATIONS_RESULT_H_

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundations/qsl_containers.h"

namespace quendalith {
namespace result_detail {

// Stands for "no value" in a result and "no code" in an error.
struct PlaceholderT {
  friend constexpr bool operator==(PlaceholderT, PlaceholderT) { return true; }
};

inline qsl::string PrefixMessage(std::string_view context, const qsl::string& message) {
  if (context.empty()) return message;
  qsl::string out;
  out.reserve(context.size() + 2 + message.size());
  out.append(context);
  out.append(": ");
  out.append(message);
  return out;
}

}  // namespace result_detail

template <typename E = result_detail::PlaceholderT>
struct ErrorT {
  E code{};
  qsl::string message;
};

namespace result_detail {

template <typename From, typename To>
struct ConvertError {
  ErrorT<To> operator()(const ErrorT<From>& error, To code, std::string_view context) const {
    return ErrorT<To>{std::move(code), PrefixMessage(context, error.message)};
  }
};

}  // namespace result_detail

// An error with a message only.
inline ErrorT<> MakeError(std::string_view message) {
  return ErrorT<>{{}, qsl::string(message)};
}

template <typename E>
ErrorT<E> MakeError(E code, std::string_view message) {
  return ErrorT<E>{code, qsl::string(message)};
}

template <typename T = result_detail::PlaceholderT, typename E = result_detail::PlaceholderT>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using code_type = E;

  // Success without a value.
  Result()
    requires std::is_same_v<T, result_detail::PlaceholderT>
      : value_(std::in_place) {}
  Result(const T& value) : value_(value) {}
  Result(T&& value) : value_(std::move(value)) {}
  Result(ErrorT<E> error) : error_(std::move(error)) {}
  // Any value T can be built from (a derived pointer, a string literal for
  // a string, a unique_ptr of a derived class) converts into the result
  // directly, so `return value;` needs no spelled-out T.
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, ErrorT<E>> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : value_(std::forward<U>(value)) {}

  bool has_error() const { return error_.has_value(); }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

  const ErrorT<E>& error() const { return *error_; }
  ErrorT<E>& error() { return *error_; }
  const qsl::string& message() const { return error_->message; }

  // The error with the same code; context prefixed when not empty.
  ErrorT<E> forward_error(std::string_view context = {}) const {
    return ErrorT<E>{error_->code, result_detail::PrefixMessage(context, error_->message)};
  }

  // The error under a new code of another layer.
  template <typename F>
    requires(!std::is_invocable_v<F, const E&>)
  ErrorT<F> convert_error(F code, std::string_view context = {}) const {
    return result_detail::ConvertError<E, F>{}(*error_, std::move(code), context);
  }

  // The error under the mapping of its code, applied once.
  template <typename Fn>
    requires std::is_invocable_v<Fn, const E&>
  auto convert_error(Fn&& map, std::string_view context = {}) const
      -> ErrorT<std::decay_t<std::invoke_result_t<Fn, const E&>>> {
    using F = std::decay_t<std::invoke_result_t<Fn, const E&>>;
    return result_detail::ConvertError<E, F>{}(*error_, std::forward<Fn>(map)(error_->code),
                                               context);
  }

 private:
  std::optional<T> value_;
  std::optional<ErrorT<E>> error_;
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_RESULT_H_
