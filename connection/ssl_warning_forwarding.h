// Where the OpenSSL set-up's warnings go: to the logger of the connection
// made last (the hook of the foundations takes no user data, so one logger
// per process receives them). A connection detaches its logger when it is
// destroyed; warnings raised while none is attached wait in the
// foundations until one is.
#ifndef QUENDALITH_CONNECTION_SSL_WARNING_FORWARDING_H_
#define QUENDALITH_CONNECTION_SSL_WARNING_FORWARDING_H_

#include <memory>

#include "foundations/logger.h"

namespace quendalith {

void AttachSslWarningLogger(const std::shared_ptr<logging::Logger>& logger);
// Does nothing unless `logger` is the one attached.
void DetachSslWarningLogger(const logging::Logger* logger);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_SSL_WARNING_FORWARDING_H_
