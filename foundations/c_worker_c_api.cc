// The exported functions of c_worker.h: the process-wide allocator and the
// C library helpers, each inside the export guard.
#include <cstring>

#include "foundations/allocator.h"
#include "foundations/c_export_guard.h"
#include "quendalith/c_worker.h"

QUENDALITH_BEGIN_C_API

QUENDALITH_API void Worker_Alpha_SetAllocator(Worker_AllocateFunction* allocate,
                                              Worker_DeallocateFunction* deallocate,
                                              void* state) {
  // With no return value, an exception caught here leaves the caller no sign that the allocator
  // was not set.
  quendalith::GuardExport(quendalith::ReturnsNothing{}, [&] {
    quendalith::Allocator::SetUnderlyingAllocator({allocate, deallocate, state});
  });
}

QUENDALITH_API void* Worker_Internal_Memcpy(void* destination, const void* source,
                                            size_t length) {
  // The fallback equals memcpy's own result, the destination. As with memcpy, the two ranges must
  // not overlap.
  return quendalith::GuardExport(quendalith::Returns<void*>{destination},
                                 [&] { return std::memcpy(destination, source, length); });
}

QUENDALITH_API int Worker_Internal_Memcmp(const void* left, const void* right, size_t length) {
  // Only the sign of a nonzero result has meaning, and length 0 compares equal. The fallback 0
  // also reads as equal, but memcmp itself throws nothing.
  return quendalith::GuardExport(quendalith::Returns<int>{0},
                                 [&] { return std::memcmp(left, right, length); });
}

QUENDALITH_END_C_API
