/* Export and linkage macros shared by the public C headers.
 *
 * Every exported function has C linkage and default visibility; the library
 * itself is built with hidden visibility, so nothing else leaves it. In C++
 * the declarations live in namespace worker::c (the library's own code names
 * them worker::c::Schema_Object and so on); a C caller sees plain names. */
#ifndef QUENDALITH_C_EXPORT_H
#define QUENDALITH_C_EXPORT_H

#define QUENDALITH_API __attribute__((visibility("default")))

#ifdef __cplusplus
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
