// Tests only: library strings print as text in test failures.
#ifndef QUENDALITH_SCHEMA_TESTING_PRINTING_H_
#define QUENDALITH_SCHEMA_TESTING_PRINTING_H_

#include <ostream>
#include <string_view>

#include "foundations/qsl_containers.h"

namespace quendalith::qsl {

inline void PrintTo(const string& text, std::ostream* out) {
  *out << '"' << std::string_view(text) << '"';
}

}  // namespace quendalith::qsl

#endif  // QUENDALITH_SCHEMA_TESTING_PRINTING_H_
