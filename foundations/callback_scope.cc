/*
 * Keeps a linked stack of scopes per thread: the constructor pushes onto `innermost`, the
 * destructor pops, and the owner queries walk outwards from the newest scope. The head is
 * thread_local, so no query takes a lock.
 */
#include "foundations/callback_scope.h"

#include <algorithm>

#include "foundations/hot_path.h"

namespace quendalith {
namespace {

// The calling thread's innermost scope; null outside every scope.
constinit thread_local CallbackScope* innermost = nullptr;

}  // namespace

CallbackScope::CallbackScope(const void* owner) noexcept : owner_(owner), outer_(innermost) {
  innermost = this;
}

// Ending an outer scope first would unlink the inner one, whose own end would then bring back a
// dead pointer.
CallbackScope::~CallbackScope() { innermost = outer_; }

QW_HOT_PATH bool CallbackScope::AnyOnThread() noexcept { return innermost != nullptr; }

bool CallbackScope::Inside(const void* owner) noexcept { return InsideAny({owner}); }

bool CallbackScope::InsideAny(std::initializer_list<const void*> owners) noexcept {
  return InsideAny(std::span<const void* const>(owners.begin(), owners.size()));
}

bool CallbackScope::InsideAny(std::span<const void* const> owners) noexcept {
  for (const CallbackScope* scope = innermost; scope != nullptr; scope = scope->outer_) {
    for (const void* owner : owners) {
      if (scope->owner_ == owner) return true;
    }
  }
  return false;
}

// Outside every scope the loop never runs and the answer is true, even for empty `owners`.
bool CallbackScope::OnlyInside(std::span<const void* const> owners) noexcept {
  for (const CallbackScope* scope = innermost; scope != nullptr; scope = scope->outer_) {
    if (std::find(owners.begin(), owners.end(), scope->owner_) == owners.end()) return false;
  }
  return true;
}

}  // namespace quendalith
