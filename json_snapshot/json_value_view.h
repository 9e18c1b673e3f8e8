// Two read-only views with one interface, so that the schema reader is
// written once for both: JsonView over a JSON library document and TapeView
// over a value of a JsonTape. Views are small and passed by value; the
// document or tape must outlive them.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_VALUE_VIEW_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_VALUE_VIEW_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "json_snapshot/json_context.h"
#include "json_snapshot/json_tape.h"

namespace quendalith::schema {

// Forwards to the JSON library and holds a plain pointer, so copies are cheap and refer to the
// same value. The typed getters do not check ranges; callers test the kind and the range first.
class JsonView {
 public:
  explicit JsonView(const Json& value) : value_(&value) {}

  bool is_object() const { return value_->is_object(); }
  bool is_array() const { return value_->is_array(); }
  bool is_string() const { return value_->is_string(); }
  bool is_boolean() const { return value_->is_boolean(); }
  bool is_number() const { return value_->is_number(); }
  bool is_number_unsigned() const { return value_->is_number_unsigned(); }
  // The library counts unsigned numbers as integers too, so only is_number_unsigned tells the two
  // apart.
  bool is_number_integer() const { return value_->is_number_integer(); }
  bool is_null() const { return value_->is_null(); }
  std::size_t size() const { return value_->size(); }
  bool empty() const { return value_->empty(); }
  double get_double() const { return value_->get<double>(); }
  std::int64_t get_int64() const { return value_->get<std::int64_t>(); }
  std::uint64_t get_uint64() const { return value_->get<std::uint64_t>(); }
  bool get_bool() const { return value_->get<bool>(); }
  // Gives a view into the document's own string; the library throws when the value is not a
  // string.
  std::string_view str() const { return value_->get_ref<const qsl::string&>(); }
  // The index must be below size(), as the library does not check it on a const array.
  JsonView at(std::size_t i) const { return JsonView((*value_)[i]); }
  std::optional<JsonView> find(std::string_view name) const {
    // On a value that is not an object the library's find gives end(), so the answer is nullopt
    // rather than an exception.
    auto it = value_->find(name);
    if (it == value_->end()) return std::nullopt;
    return JsonView(*it);
  }
  // Members in name order.
  template <typename Visit>
  void ForEachMember(Visit&& visit) const {
    for (const auto& [name, member] : value_->items()) visit(std::string_view(name), JsonView(member));
  }
  std::string_view kind_name() const { return JsonKindName(*value_); }
  qsl::string dump() const { return value_->dump(); }

 private:
  const Json* value_;
};

// The same interface over a tape: a view is the tape's address and a node index, and children are
// reached by asking the tape for their indices.
class TapeView {
 public:
  TapeView(const JsonTape& tape, std::uint32_t index) : value_{&tape, index} {}

  bool is_object() const { return value_.is_object(); }
  bool is_array() const { return value_.is_array(); }
  bool is_string() const { return value_.is_string(); }
  bool is_boolean() const { return value_.is_boolean(); }
  bool is_number() const { return value_.is_number(); }
  bool is_number_unsigned() const { return value_.is_number_unsigned(); }
  bool is_number_integer() const { return value_.is_number_integer(); }
  bool is_null() const { return value_.is_null(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  // The node keeps a number in one of three fields chosen by its kind, so reading the right one
  // comes before converting. An integer beyond 2^53 may be rounded. Other kinds must be ruled out
  // by the caller, as they would fall through to n.d.
  double get_double() const {
    const JsonTape::Node& n = value_.node();
    if (n.kind == JsonTape::Kind::kInt) return static_cast<double>(n.i);
    if (n.kind == JsonTape::Kind::kUint) return static_cast<double>(n.u);
    return n.d;
  }
  std::int64_t get_int64() const {
    const JsonTape::Node& n = value_.node();
    // Values above 2^63-1 wrap: 18446744073709551615 becomes -1. A caller that cares must look at
    // the unsigned value first, and a double must already be known to fit.
    if (n.kind == JsonTape::Kind::kUint) return static_cast<std::int64_t>(n.u);
    if (n.kind == JsonTape::Kind::kDouble) return static_cast<std::int64_t>(n.d);
    return n.i;
  }
  std::uint64_t get_uint64() const {
    const JsonTape::Node& n = value_.node();
    // A negative integer wraps as well, -1 becoming 18446744073709551615, so the sign has to be
    // tested before this call.
    if (n.kind == JsonTape::Kind::kInt) return static_cast<std::uint64_t>(n.i);
    if (n.kind == JsonTape::Kind::kDouble) return static_cast<std::uint64_t>(n.d);
    return n.u;
  }
  // False for any kind but kTrue, so is_boolean must be asked first to tell false from a value
  // that is no boolean.
  bool get_bool() const { return value_.kind() == JsonTape::Kind::kTrue; }
  std::string_view str() const { return value_.tape->String(value_.index); }
  TapeView at(std::size_t i) const {
    return TapeView(*value_.tape, value_.tape->Child(value_.index, static_cast<std::uint32_t>(i)));
  }
  std::optional<TapeView> find(std::string_view name) const {
    const std::uint32_t found = value_.tape->Find(value_.index, name);
    // Index 0 can stand for "not found" because a member's value sits one past its key and so
    // never has index 0.
    if (found == 0) return std::nullopt;
    return TapeView(*value_.tape, found);
  }
  template <typename Visit>
  void ForEachMember(Visit&& visit) const {
    // Here count is the number of members, not of nodes. Child gives the key's node and the value
    // is the node right after it: a key at 5 has its value at 6.
    for (std::uint32_t i = 0; i < value_.node().count; ++i) {
      const std::uint32_t key = value_.tape->Child(value_.index, i);
      visit(value_.tape->String(key), TapeView(*value_.tape, key + 1));
    }
  }
  std::string_view kind_name() const {
    if (is_object()) return "object";
    if (is_array()) return "array";
    if (is_string()) return "string";
    if (is_boolean()) return "boolean";
    if (is_number()) return "number";
    return "null";
  }
  // Only in messages, which the tape path never shows: the library's text
  // is made when the same value is read again through it.
  qsl::string dump() const { return "(number)"; }

 private:
  TapeValue value_;
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_VALUE_VIEW_H_
