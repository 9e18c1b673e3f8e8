// The C++ side of the layout comparison.
#include "quendalith/c_worker.h"
#include "connection_c_layout.h"

using namespace worker::c;

extern "C" size_t connection_c_fixture_layout(size_t index) {
#define QW_ENTRY(value) value,
  static const size_t values[] = {QW_CONNECTION_LAYOUT(QW_ENTRY)};
#undef QW_ENTRY
  return index < sizeof values / sizeof values[0] ? values[index] : 0;
}
