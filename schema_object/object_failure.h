// The failure of an exported schema object function: the root's error text
// becomes the out-of-memory text (a constant, so setting it needs no heap)
// and the call returns its "nothing" value (0, null, nothing).
#ifndef QUENDALITH_SCHEMA_OBJECT_OBJECT_FAILURE_H_
#define QUENDALITH_SCHEMA_OBJECT_OBJECT_FAILURE_H_

#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_object.h"

namespace quendalith {

template <typename R>
struct ObjectFailure {
  const Pbio_Object* object;
  R operator()() const noexcept {
    if (object != nullptr && object->root != nullptr) {
      pbio::SetError(object->root, pbio::kErrorOutOfMemory);
    }
    return R();
  }
};

// The failure of a call on `object` that returns R.
template <typename R>
ObjectFailure<R> FailsOn(const Pbio_Object* object) {
  return ObjectFailure<R>{object};
}

}  // namespace quendalith

#endif  // QUENDALITH_SCHEMA_OBJECT_OBJECT_FAILURE_H_
