/*
 * Keeps one running total per thread, which the outermost scope starts at zero and removes again,
 * and which charges add to in between.
 */
#include "schema/field_array_budget.h"

#include <optional>

namespace quendalith::schema {
namespace {

// Empty means no scope is alive, which differs from a scope that has counted zero.
thread_local std::optional<std::uint64_t> expanded;

}  // namespace

FieldArrayBudgetScope::FieldArrayBudgetScope() : owner_(!expanded.has_value()) {
  if (owner_) expanded = 0;
}

FieldArrayBudgetScope::~FieldArrayBudgetScope() {
  if (owner_) expanded.reset();
}

bool ChargeFieldArrayExpansion(std::uint64_t elements) {
  if (!expanded) return true;
  *expanded += elements;
  // A total of exactly 2000000 still passes; once beyond it, later charges in the scope fail too.
  return *expanded <= kMaxExpandedFieldArrayElements;
}

}  // namespace quendalith::schema
