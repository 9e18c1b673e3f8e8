/*
 * Builds the datagram stack for one KCP connection and feeds it one datagram at a time. Create
 * wraps a UDP socket in a layer and hands over to CreateOverLayer, which adds the coordinator, the
 * session manager and, if configured, the erasure-coding pair. ReadOne then passes incoming
 * datagrams to the manager, while wake-ups and refused ports end up as flags that the reading
 * thread collects afterwards.
 */
#include "shunt/legacy/kcp_session.h"

#include <algorithm>
#include <new>

#include "shunt/legacy/transport.h"
#include "shunt/runtime/socket_driver.h"
#include "shunt/runtime/udp_datagram_layer.h"
#include "shunt/tcp/convert_socket_error_code.h"

namespace quendalith::shunt::transport::detail {

// Sets the layer alone. The manager is still null, so ReadOne needs an object that came from
// Create or CreateOverLayer.
KcpSession::KcpSession(qsl::unique_ptr<datagram::DatagramLayer> layer)
    : datagram_layer_(std::move(layer)) {}

// The manager was given references to the coordinator, the layer and metrics_, so it goes before
// them; the coordinator in turn goes before the layer.
KcpSession::~KcpSession() {
  fec_decoder_.reset();
  fec_encoder_.reset();
  session_manager_.reset();
  shard_coordinator_.reset();
}

Result<qsl::unique_ptr<KcpSession>, ErrorCode> KcpSession::Create(
    const KcpParameters& parameters, netcore::UdpSocket socket, const logging::Logger& logger,
    InternalMetrics& metrics) {
  if (parameters.udp_send_buffer_size != 0) {
    (void)socket.SetSendBufferSize(parameters.udp_send_buffer_size);
  }
  if (parameters.udp_receive_buffer_size != 0) {
    (void)socket.SetRecvBufferSize(parameters.udp_receive_buffer_size);
  }
  auto layer = datagram::UdpDatagramLayer::Create(std::move(socket), false);
  if (!layer) {
    return LogTransportError(
        logger, layer.convert_error(ConvertSocketErrorCode(layer.error().code),
                                    "UDP datagram layer creation failed"));
  }
  auto owned = qsl::make_unique<datagram::UdpDatagramLayer>(std::move(*layer));
  if (owned == nullptr) throw std::bad_alloc();
  // Without this the report count read in ReadOne would have nothing to show for a closed port.
  owned->ReportPortUnreachable();
  return CreateOverLayer(parameters, std::move(owned), logger, metrics);
}

Result<qsl::unique_ptr<KcpSession>, ErrorCode> KcpSession::CreateOverLayer(
    const KcpParameters& parameters, qsl::unique_ptr<datagram::DatagramLayer> layer,
    const logging::Logger& logger, InternalMetrics& metrics) {
  auto session = qsl::make_unique<KcpSession>(std::move(layer));
  if (session == nullptr) throw std::bad_alloc();
  // With no known local port there is no address to send to: wake_address_ stays empty and Wake
  // does nothing.
  if (auto local = session->datagram_layer_->local_address(); local.ok() && local->port() != 0) {
    auto wildcard = netcore::Address::Wildcard(local->family(), local->port());
    session->wake_address_ = wildcard.ok() && *wildcard == *local
                                 ? netcore::detail::LoopbackAddress(local->family(), local->port())
                                 : *local;
  }
  session->shard_coordinator_ =
      qsl::make_unique<datagram::ShardCoordinator>(*session->datagram_layer_, logger, metrics);
  if (session->shard_coordinator_ == nullptr) throw std::bad_alloc();
  datagram::SessionManager::Parameters manager_parameters;
  if (parameters.server_certificate) manager_parameters.certificate = parameters.server_certificate;
  if (parameters.server_private_key) manager_parameters.private_key = parameters.server_private_key;
  manager_parameters.header_less_security_layer =
      parameters.insecure ? shunt::kInsecureSecurityLayer : shunt::kDtlsSecurityLayer;
  // Takes the session's own metrics_, whereas the coordinator and the decoder report to the
  // caller's metrics.
  session->session_manager_ = qsl::make_unique<datagram::SessionManager>(
      manager_parameters, *session->shard_coordinator_, *session->datagram_layer_, logger,
      session->metrics_);
  if (session->session_manager_ == nullptr) throw std::bad_alloc();
  if (parameters.erasure_codec) {
    const auto& codec = *parameters.erasure_codec;
    auto encoder = protocol::FecEncoder::Create(
        {codec.original_packet_count, codec.recovery_packet_count});
    if (!encoder) return encoder.convert_error(ErrorCode::INVALID_ARGUMENT);
    auto decoder = protocol::FecDecoder::Create(
        {codec.original_packet_count, codec.recovery_packet_count, codec.window_size}, metrics);
    if (!decoder) return decoder.convert_error(ErrorCode::INVALID_ARGUMENT);
    // Stored once both exist, so a finished session has the encoder and the decoder or neither.
    session->fec_encoder_ = std::move(*encoder);
    session->fec_decoder_ = std::move(*decoder);
  }
  return session;
}

Result<bool> KcpSession::ReadOne(std::optional<std::uint64_t> timeout_ms) {
  auto read = datagram::detail::SocketRead(*datagram_layer_, timeout_ms);
  // A send that met a report takes it too, outside any read.
  const std::uint64_t unreachable = datagram_layer_->PortUnreachableReports(nullptr);
  // Compared before the read's result is looked at, so a refusal is noted even when the read
  // failed or timed out. If the count goes from 0 to 1, this read sets refused_ and the next one,
  // seeing 1 again, leaves it alone.
  if (unreachable != unreachable_seen_) {
    unreachable_seen_ = unreachable;
    refused_ = true;
  }
  if (!read) return read.forward_error();
  if (!*read) return false;
  const auto& datagram = **read;
  // Both conditions matter: an empty datagram from another address goes on to the session manager
  // like the rest. A wake-up also returns true, so a caller tells it apart through TakeWake.
  if (datagram.bytes.empty() && wake_address_ && *datagram.sender == *wake_address_) {
    woken_ = true;
    return true;
  }
  // Room at the front for the session layers, as everywhere on this path.
  datagram::ByteBuffer bytes(0, std::max<std::size_t>(datagram.bytes.size(), 5),
                             qsl::initial_capacity_tag{});
  bytes.append(datagram.bytes);
  session_manager_->InputDatagram(*datagram.sender, std::move(bytes));
  return true;
}

void KcpSession::Wake() {
  // Reads wake_address_ without a lock, which works because it is set during creation and not
  // changed afterwards.
  if (wake_address_) (void)datagram_layer_->Send(*wake_address_, {});
}

}  // namespace quendalith::shunt::transport::detail
