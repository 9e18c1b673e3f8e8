#include "shunt/runtime/datagram_transport.h"

namespace quendalith::shunt::connection {

qsl::string DatagramTransport::description() const {
  qsl::string text("UDP ");
  text += session_manager_->GetSessionIdString(session_);
  return text;
}

}  // namespace quendalith::shunt::connection
