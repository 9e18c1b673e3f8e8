// CallbackScope: marks the calling thread, while it lives, as running code
// on behalf of an owner (a connection, its logger, one of its threads) that
// may call a user's callback. A call the user makes from inside such a
// callback can then be recognised, and refused where it would hang, abort
// or crash (a thread joining itself, a lock taken twice, an object freed
// under its own feet).
//
// Scopes nest. Each lives on its thread's stack and links to the scope it
// encloses, so marking allocates nothing and a thread only ever sees its
// own scopes. Scopes must end in the reverse order of their making (as
// block-scoped objects do).
#ifndef QUENDALITH_FOUNDATIONS_CALLBACK_SCOPE_H_
#define QUENDALITH_FOUNDATIONS_CALLBACK_SCOPE_H_

#include <initializer_list>
#include <span>

namespace quendalith {

class CallbackScope {
 public:
  explicit CallbackScope(const void* owner) noexcept;
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // Whether the calling thread is inside a scope made for `owner`.
  static bool Inside(const void* owner) noexcept;
  // Whether it is inside a scope made for any of `owners`: one walk of the
  // thread's scopes.
  static bool InsideAny(std::initializer_list<const void*> owners) noexcept;
  static bool InsideAny(std::span<const void* const> owners) noexcept;
  // Whether it is inside any scope at all.
  static bool AnyOnThread() noexcept;
  // Whether every scope it is inside (none included) was made for one of
  // `owners`.
  static bool OnlyInside(std::span<const void* const> owners) noexcept;

 private:
  const void* owner_;
  CallbackScope* outer_;
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_CALLBACK_SCOPE_H_
