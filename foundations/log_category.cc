/*
 * Maps one category flag to its printed mark. A combined value such as 3 matches no case and
 * writes nothing, so callers must pass one bit at a time.
 */
#include "foundations/log_category.h"

namespace quendalith::logging {

void CategoryToString(Category flag, std::ostream& stream) {
  switch (flag) {
    case Category::kReceived:
      stream << "<--";
      break;
    case Category::kSent:
      stream << "-->";
      break;
    case Category::kNetStatus:
      stream << "(NetStatus)";
      break;
    case Category::kNet:
      stream << "(Net)";
      break;
    case Category::kLogin:
      stream << "(Login)";
      break;
    case Category::kApi:
      stream << "(API)";
      break;
    default:
      break;
  }
}

}  // namespace quendalith::logging
