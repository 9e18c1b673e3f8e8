#include "shunt/runtime/tcp_transport.h"

#include <algorithm>

#include "shunt/negotiation/protocol_settings.h"

namespace quendalith::shunt::connection {

qsl::string TcpTransport::description() const {
  qsl::string text("TCP ");
  text += connection_->sockets_string();
  return text;
}

void TcpTransport::ApplyProtocolSettings(bool is_server, const ProtocolSettings& settings) {
  std::uint32_t client_window = kDefaultReceiveWindow;
  std::uint32_t server_window = kDefaultReceiveWindow;
  if (settings.flow_control) {
    client_window = settings.flow_control->client_receive_window_size_bytes;
    server_window = settings.flow_control->server_receive_window_size_bytes;
  }
  if (is_server) {
    connection_->SetBufferSizes(client_window, server_window);
  } else {
    connection_->SetBufferSizes(server_window, client_window);
  }
}

std::uint64_t TcpTransport::FrameLimitFor(std::uint64_t max_message_size) {
  const std::uint64_t payload = std::min<std::uint64_t>(max_message_size, kMaxFrameLength) + 64;
  const std::uint64_t limit = 1 + payload + payload / 128 + 4096;
  return std::min<std::uint64_t>(limit, kMaxFrameLength);
}

void TcpTransport::ApplyMaxMessageSize(std::uint64_t max_message_size) {
  connection_->SetMaxFrameSize(FrameLimitFor(max_message_size));
}

}  // namespace quendalith::shunt::connection
