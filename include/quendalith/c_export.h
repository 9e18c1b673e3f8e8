/* Export and linkage macros shared by the public C headers.
 *
 * Failure convention: this header declares no functions. Every exported
 * function of the other headers names its family's failure there; none
 * throws, and memory running out gives that same failure.
 *
 * Every exported function has C linkage and default visibility; the library
 * itself is built with hidden visibility, so nothing else leaves it.
 *
 * C++ namespace: in C++ every declaration of these headers lives in
 * namespace worker::c (worker::c::Worker_Connection, worker::c::Schema_Object
 * ...); call them qualified or after `using namespace worker::c;`. Code of
 * your own in a namespace `worker` can name them as c::Worker_... . When
 * that namespace of yours already holds something named `c`, or `worker` is
 * a namespace alias in your code, define QUENDALITH_C_API_GLOBAL before the
 * first include: the declarations are then at global scope, as in C. The
 * functions are the same either way (C linkage). A C caller sees plain
 * names. */
#ifndef QUENDALITH_C_EXPORT_H
#define QUENDALITH_C_EXPORT_H

#define QUENDALITH_API __attribute__((visibility("default")))

#if defined(QUENDALITH_C_API_GLOBAL) && defined(QUENDALITH_BUILDING_LIBRARY)
#error "the library itself names its C API in namespace worker::c"
#endif

#if defined(__cplusplus) && defined(QUENDALITH_C_API_GLOBAL)
#define QUENDALITH_BEGIN_C_API extern "C" {
#define QUENDALITH_END_C_API }
#elif defined(__cplusplus)
#define QUENDALITH_BEGIN_C_API \
  namespace worker {           \
  namespace c {                \
  extern "C" {
#define QUENDALITH_END_C_API \
  }                          \
  }                          \
  }
#else
#define QUENDALITH_BEGIN_C_API
#define QUENDALITH_END_C_API
#endif

#endif /* QUENDALITH_C_EXPORT_H */
