// The library's container types: the standard ones over qsl::allocator.
#ifndef QUENDALITH_FOUNDATIONS_QSL_CONTAINERS_H_
#define QUENDALITH_FOUNDATIONS_QSL_CONTAINERS_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundations/qsl_allocator.h"

namespace quendalith::qsl {

using string = std::basic_string<char, std::char_traits<char>, allocator<char>>;
using ostringstream = std::basic_ostringstream<char, std::char_traits<char>, allocator<char>>;
using istringstream = std::basic_istringstream<char, std::char_traits<char>, allocator<char>>;

// Only the element buffer comes from the library allocator; memory that an element owns follows
// the element's own type. The result is a different type from std::vector<T> with its default
// allocator, so the two do not convert or swap.
template <typename T>
using vector = std::vector<T, allocator<T>>;
template <typename T>
using deque = std::deque<T, allocator<T>>;
// The allocator's value type has to be the map's own element type, pair with a const key.
template <typename K, typename V, typename Less = std::less<K>>
using map = std::map<K, V, Less, allocator<std::pair<const K, V>>>;
template <typename K, typename Less = std::less<K>>
using set = std::set<K, Less, allocator<K>>;
// A custom Hash and Eq must agree: keys that compare equal need equal hashes.
template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
using unordered_map = std::unordered_map<K, V, Hash, Eq, allocator<std::pair<const K, V>>>;
template <typename K, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
using unordered_set = std::unordered_set<K, Hash, Eq, allocator<K>>;

// Shared objects: the control block and the object in one allocation
// through the library allocator.
template <typename T, typename... Args>
std::shared_ptr<T> make_shared(Args&&... args) {
  // allocate_shared rebinds the allocator to its combined block type. Failure throws
  // std::bad_alloc, whereas make_unique in this namespace returns null.
  return std::allocate_shared<T>(allocator<T>(), std::forward<Args>(args)...);
}

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_QSL_CONTAINERS_H_
