// A bound on the field-array elements one bundle load may expand. A field
// array of n elements is a few bytes in a bundle, yet its checks expand it
// into n fields (for its symbols, and again for every literal of its type):
// without a bound a small bundle costs unbounded time.
#ifndef QUENDALITH_SCHEMA_FIELD_ARRAY_BUDGET_H_
#define QUENDALITH_SCHEMA_FIELD_ARRAY_BUDGET_H_

#include <cstdint>
#include <string_view>

namespace quendalith::schema {

inline constexpr std::uint64_t kMaxExpandedFieldArrayElements = 2000000;

inline constexpr std::string_view kFieldArrayBudgetMessage =
    "Field arrays in this schema bundle expand to more than 2000000 fields in total.";

// Counts the elements expanded on this thread while it lives (one bundle
// load); scopes do not nest, an inner one is ignored.
class FieldArrayBudgetScope {
 public:
  FieldArrayBudgetScope();
  ~FieldArrayBudgetScope();
  FieldArrayBudgetScope(const FieldArrayBudgetScope&) = delete;
  FieldArrayBudgetScope& operator=(const FieldArrayBudgetScope&) = delete;

 private:
  bool owner_;
};

// Charges `elements` to the current scope; false once the total passes the
// bound. Without a scope nothing is counted.
[[nodiscard]] bool ChargeFieldArrayExpansion(std::uint64_t elements);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_FIELD_ARRAY_BUDGET_H_
