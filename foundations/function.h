// Type-erased callables with inline storage: qsl::function (copyable) and
// qsl::unique_function (move-only), both over a call signature R(A...).
//
// Each object is one 32-byte, 16-aligned buffer that is either all zero
// (empty) or holds one storage object: a dispatch pointer followed by the
// callable itself (callables of up to 24 bytes whose move cannot throw), or
// a dispatch pointer followed by a pointer to a heap copy made through
// Allocator::Allocate with the callable's exact size.
//
// - Small callables never allocate; moving never allocates (inline callables
//   are move-constructed, heap copies change owner).
// - A moved-from callable is empty. Emptiness is the buffer compared with
//   zeros; there is no flag of its own.
// - A heap copy that cannot be allocated raises std::bad_alloc, as the
//   library's containers do.
// - Calling an empty callable is a precondition violation (asserted in debug
//   builds only).
// - Thread rules: as for any value; one object is not used by two threads at
//   once without a lock, though calls to distinct copies are independent.
#ifndef QUENDALITH_FOUNDATIONS_FUNCTION_H_
#define QUENDALITH_FOUNDATIONS_FUNCTION_H_

#include <cassert>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "foundations/allocator.h"

namespace quendalith::qsl {

template <typename Signature>
class function;
template <typename Signature>
class unique_function;

namespace detail {

inline constexpr std::size_t kFunctionBufferSize = 32;
inline constexpr std::size_t kFunctionBufferAlignment = 16;

// Invokes f and converts to R; a void R discards whatever f returns.
template <typename R, typename F, typename... Args>
R invoke_as(F& f, Args&&... args) {
  if constexpr (std::is_void_v<R>) {
    std::invoke(f, std::forward<Args>(args)...);
  } else {
    return std::invoke(f, std::forward<Args>(args)...);
  }
}

// Heap copies of callables too large for the buffer, sized exactly.
template <typename F, typename... Args>
F* new_heap_callable(Args&&... args) {
  void* place = Allocator::Allocate(sizeof(F));
  if (place == nullptr) throw std::bad_alloc();
  try {
    return ::new (place) F(std::forward<Args>(args)...);
  } catch (...) {
    Allocator::Deallocate(place, sizeof(F));
    throw;
  }
}

template <typename F>
void delete_heap_callable(F* f) noexcept {
  if (f == nullptr) return;
  f->~F();
  Allocator::Deallocate(f, sizeof(F));
}

// Abstract storage of unique_function.
template <typename R, typename... A>
class unique_typed_function_storage {
 public:
  virtual ~unique_typed_function_storage() = default;
  virtual R Call(A&&... args) = 0;
  // Constructs the matching storage in `buffer` (another 32-byte buffer of
  // the same kind) and leaves this one owning nothing.
  virtual void MoveTo(void* buffer) noexcept = 0;
};

// Abstract storage of function.
template <typename R, typename... A>
class typed_function_storage {
 public:
  virtual ~typed_function_storage() = default;
  virtual R Call(A&&... args) = 0;
  virtual void CopyTo(void* buffer) const = 0;
  virtual void MoveTo(void* buffer) noexcept = 0;
  // Build the unique_function storage of the same kind (inline or heap).
  virtual void CopyToMoveOnly(void* buffer) const = 0;
  virtual void MoveToMoveOnly(void* buffer) noexcept = 0;
};

template <typename F, typename R, typename... A>
class unique_inline_function_storage final : public unique_typed_function_storage<R, A...> {
 public:
  template <typename G>
  explicit unique_inline_function_storage(G&& g) : f_(std::forward<G>(g)) {}
  R Call(A&&... args) override { return invoke_as<R>(f_, std::forward<A>(args)...); }
  void MoveTo(void* buffer) noexcept override {
    ::new (buffer) unique_inline_function_storage(std::move(f_));
  }

 private:
  F f_;
};

template <typename F, typename R, typename... A>
class unique_allocated_function_storage final : public unique_typed_function_storage<R, A...> {
 public:
  explicit unique_allocated_function_storage(F* f) noexcept : f_(f) {}
  ~unique_allocated_function_storage() override { delete_heap_callable(f_); }
  R Call(A&&... args) override { return invoke_as<R>(*f_, std::forward<A>(args)...); }
  void MoveTo(void* buffer) noexcept override {
    ::new (buffer) unique_allocated_function_storage(f_);
    f_ = nullptr;
  }

 private:
  F* f_;
};

template <typename F, typename R, typename... A>
class inline_function_storage final : public typed_function_storage<R, A...> {
 public:
  template <typename G>
  explicit inline_function_storage(G&& g) : f_(std::forward<G>(g)) {}
  R Call(A&&... args) override { return invoke_as<R>(f_, std::forward<A>(args)...); }
  void CopyTo(void* buffer) const override { ::new (buffer) inline_function_storage(f_); }
  void MoveTo(void* buffer) noexcept override {
    ::new (buffer) inline_function_storage(std::move(f_));
  }
  void CopyToMoveOnly(void* buffer) const override {
    ::new (buffer) unique_inline_function_storage<F, R, A...>(f_);
  }
  void MoveToMoveOnly(void* buffer) noexcept override {
    ::new (buffer) unique_inline_function_storage<F, R, A...>(std::move(f_));
  }

 private:
  F f_;
};

template <typename F, typename R, typename... A>
class allocated_function_storage final : public typed_function_storage<R, A...> {
 public:
  explicit allocated_function_storage(F* f) noexcept : f_(f) {}
  ~allocated_function_storage() override { delete_heap_callable(f_); }
  R Call(A&&... args) override { return invoke_as<R>(*f_, std::forward<A>(args)...); }
  void CopyTo(void* buffer) const override {
    ::new (buffer) allocated_function_storage(new_heap_callable<F>(*f_));
  }
  void MoveTo(void* buffer) noexcept override {
    ::new (buffer) allocated_function_storage(f_);
    f_ = nullptr;
  }
  void CopyToMoveOnly(void* buffer) const override {
    ::new (buffer) unique_allocated_function_storage<F, R, A...>(new_heap_callable<F>(*f_));
  }
  void MoveToMoveOnly(void* buffer) noexcept override {
    ::new (buffer) unique_allocated_function_storage<F, R, A...>(f_);
    f_ = nullptr;
  }

 private:
  F* f_;
};

// Inline when the storage object fits the buffer and the callable can be
// moved without throwing (moves must never fail or allocate).
template <typename Storage, typename F>
inline constexpr bool fits_inline_v =
    sizeof(Storage) <= kFunctionBufferSize && alignof(Storage) <= kFunctionBufferAlignment &&
    std::is_nothrow_move_constructible_v<F>;

template <typename F>
bool is_null_callable(const F& f) noexcept {
  if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
    return f == nullptr;
  } else {
    return false;
  }
}

// The shared body of function and unique_function.
template <typename StorageBase, template <typename, typename, typename...> class InlineStorage,
          template <typename, typename, typename...> class AllocatedStorage, typename R,
          typename... A>
class function_base {
 public:
  function_base() noexcept { clear_buffer(); }
  ~function_base() { destroy_function_storage(); }

  // True when nothing is stored.
  bool empty() const noexcept {
    static constexpr unsigned char kZeros[kFunctionBufferSize] = {};
    return std::memcmp(buffer_, kZeros, kFunctionBufferSize) == 0;
  }
  explicit operator bool() const noexcept { return !empty(); }
  friend bool operator==(const function_base& f, std::nullptr_t) noexcept { return f.empty(); }

  R operator()(A... args) const {
    assert(!empty() && "called an empty qsl callable");
    return storage()->Call(std::forward<A>(args)...);
  }

 protected:
  template <typename F>
  void store(F&& f) {
    using Fn = std::decay_t<F>;
    static_assert(alignof(Fn) <= kFunctionBufferAlignment,
                  "callables aligned beyond 16 bytes are not supported");
    if (is_null_callable(f)) return;
    using Inline = InlineStorage<Fn, R, A...>;
    if constexpr (fits_inline_v<Inline, Fn>) {
      build([&](void* buffer) { ::new (buffer) Inline(std::forward<F>(f)); });
    } else {
      Fn* heap = new_heap_callable<Fn>(std::forward<F>(f));
      ::new (static_cast<void*>(buffer_)) AllocatedStorage<Fn, R, A...>(heap);
    }
  }

  // Runs a constructor into the buffer. A constructor that throws may
  // already have written the dispatch pointer: zero the buffer again so the
  // object stays empty rather than half-built.
  template <typename Build>
  void build(Build&& construct) {
    try {
      construct(static_cast<void*>(buffer_));
    } catch (...) {
      clear_buffer();
      throw;
    }
  }

  // Takes over the storage of `other`, which is left empty.
  void take_from(function_base& other) noexcept {
    if (other.empty()) return;
    other.storage()->MoveTo(buffer_);
    if (!other.empty()) {
      other.storage()->~StorageBase();
      other.clear_buffer();
    }
  }

  void destroy_function_storage() noexcept {
    if (empty()) return;
    storage()->~StorageBase();
    clear_buffer();
  }

  void clear_buffer() noexcept { std::memset(buffer_, 0, kFunctionBufferSize); }

  StorageBase* storage() const noexcept {
    return std::launder(reinterpret_cast<StorageBase*>(const_cast<unsigned char*>(buffer_)));
  }
  void* raw_buffer() noexcept { return buffer_; }

 private:
  alignas(kFunctionBufferAlignment) unsigned char buffer_[kFunctionBufferSize];
};

template <typename T>
struct is_qsl_callable : std::false_type {};
template <typename S>
struct is_qsl_callable<function<S>> : std::true_type {};
template <typename S>
struct is_qsl_callable<unique_function<S>> : std::true_type {};

template <typename F, typename R, typename... A>
concept callable_as = !is_qsl_callable<std::decay_t<F>>::value &&
                      !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                      std::is_invocable_r_v<R, std::decay_t<F>&, A...>;

}  // namespace detail

template <typename R, typename... A>
class function<R(A...)>
    : public detail::function_base<detail::typed_function_storage<R, A...>,
                                   detail::inline_function_storage,
                                   detail::allocated_function_storage, R, A...> {
  using base = detail::function_base<detail::typed_function_storage<R, A...>,
                                     detail::inline_function_storage,
                                     detail::allocated_function_storage, R, A...>;
  friend class unique_function<R(A...)>;

 public:
  using result_type = R;

  function() noexcept = default;
  function(std::nullptr_t) noexcept {}
  template <typename F>
    requires detail::callable_as<F, R, A...>
  function(F&& f) {
    static_assert(std::is_copy_constructible_v<std::decay_t<F>>,
                  "qsl::function needs a copyable callable; use qsl::unique_function");
    this->store(std::forward<F>(f));
  }
  function(const function& other) {
    if (other.empty()) return;
    this->build([&](void* buffer) { other.storage()->CopyTo(buffer); });
  }
  function(function&& other) noexcept { this->take_from(other); }

  function& operator=(const function& other) {
    if (this != &other) {
      function copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  function& operator=(function&& other) noexcept {
    if (this != &other) {
      this->destroy_function_storage();
      this->take_from(other);
    }
    return *this;
  }
  function& operator=(std::nullptr_t) noexcept {
    this->destroy_function_storage();
    return *this;
  }
};

template <typename R, typename... A>
class unique_function<R(A...)>
    : public detail::function_base<detail::unique_typed_function_storage<R, A...>,
                                   detail::unique_inline_function_storage,
                                   detail::unique_allocated_function_storage, R, A...> {
 public:
  using result_type = R;

  unique_function() noexcept = default;
  unique_function(std::nullptr_t) noexcept {}
  template <typename F>
    requires detail::callable_as<F, R, A...>
  unique_function(F&& f) {
    this->store(std::forward<F>(f));
  }
  // From a copyable function of the same signature: copies (the source stays
  // usable) or takes over its storage.
  unique_function(const function<R(A...)>& other) {
    if (other.empty()) return;
    this->build([&](void* buffer) { other.storage()->CopyToMoveOnly(buffer); });
  }
  unique_function(function<R(A...)>&& other) noexcept {
    if (other.empty()) return;
    other.storage()->MoveToMoveOnly(this->raw_buffer());
    other.destroy_function_storage();
  }
  unique_function(unique_function&& other) noexcept { this->take_from(other); }
  unique_function(const unique_function&) = delete;
  unique_function& operator=(const unique_function&) = delete;

  unique_function& operator=(unique_function&& other) noexcept {
    if (this != &other) {
      this->destroy_function_storage();
      this->take_from(other);
    }
    return *this;
  }
  unique_function& operator=(std::nullptr_t) noexcept {
    this->destroy_function_storage();
    return *this;
  }
};

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_FUNCTION_H_
