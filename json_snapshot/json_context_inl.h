// Template bodies of json_context.h.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_CONTEXT_INL_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_CONTEXT_INL_H_

#include "json_snapshot/json_context.h"

namespace quendalith::schema {

template <typename Visit>
void ForEachSingleField(const FieldDefinition& field, Visit&& visit) {
  if (!field.array_size) {
    visit(field);
    return;
  }
  // `visit` is called as an lvalue and not forwarded, because an array field calls it once per
  // element and a moved-from callable may not work again.
  for (const FieldDefinition& element : ExpandFieldArray(field)) visit(element);
}

}  // namespace quendalith::schema

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_CONTEXT_INL_H_
