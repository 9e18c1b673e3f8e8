// UdpDatagramLayer: the DatagramLayer over one non-blocking UDP socket,
// moving datagrams with batched system calls.
//
// Receiving: up to 128 datagrams are read per recvmmsg into 128 fixed
// slots of 2048 bytes and handed out one at a time without copying. After
// a partial batch the socket was drained, so the next Receive without a
// time-out answers WOULD_BLOCK "socket would block" without a system call.
// A datagram longer than 2048 bytes is reported as MESSAGE_TOO_LARGE
// "datagram truncated" in its place and is lost.
// Where the kernel offers it (UDP_GRO), the socket takes runs of equal
// datagrams coalesced: 16 slots of 64 KiB, each run split back into its
// datagrams on the way out. A peer's segmented send then crosses the
// receiving stack once per run; the datagrams handed out are the same.
//
// Sending, unbuffered: one sendto per datagram, from any number of threads.
// SendBatch hands runs of equal-sized datagrams (the last of a run may be
// shorter) to the kernel as single UDP segmentation-offload sends, eight
// runs per sendmmsg: the wire carries the same datagrams, but the stack is
// crossed once per run instead of once per datagram. A kernel or device
// that refuses segmentation gets plain batches from then on.
// Sending, buffered: any thread copies its datagram into a lock-free queue
// of fixed capacity (253 blocks of 32, never grown by Send); batches of 128
// go out with one sendmmsg under the flush mutex, either from the Send that
// sees 128 queued (when no Flush runs and the mutex is free) or from Flush,
// which drains what is queued within a budget. A full queue drops the
// datagram (WOULD_BLOCK "buffered UDP queue is full"); a batch the kernel
// stops short in goes on with the rest, and what it then refuses is dropped
// (WOULD_BLOCK "buffered_send socket would block").
//
// A buffered send refuses a datagram larger than UDP can carry (65507 bytes
// on IPv4, 65527 on IPv6) with MESSAGE_TOO_LARGE before queueing it: in a
// batch it would make the kernel stop at it and the datagrams behind it,
// other senders' included, would be dropped. Truncated receptions and
// refused sends are counted.
//
// The payload MTU is 1232 on an IPv6 socket, 1200 otherwise: what fits the
// minimum IPv6 MTU (1280) after IP and UDP headers, with room to spare on
// IPv4 tunnels.
//
// Port unreachable: a layer asked to (ReportPortUnreachable) takes the
// system's reports of datagrams that found no socket at their destination
// whenever a read fails or finds nothing, a send fails or a batch goes only
// in part, and counts them for the first 8 destinations named. Once asked,
// the system also fails the next call on the socket, whatever its
// destination, for any ICMP error an earlier datagram drew: a read or send
// that failed so (or may have) takes the reports and is made again, so no
// datagram to another peer is lost for it: up to 32 times while each
// failure surely was a report's (a refusal, or one was there to take),
// else up to 3.
//
// Out of memory: Create, and a ReceiveOrWake that makes its wake set,
// throw std::bad_alloc (no layer is made half-way).
//
// Threads: Receive from one thread at a time; Send and Flush from any.
#ifndef QUENDALITH_SHUNT_RUNTIME_UDP_DATAGRAM_LAYER_H_
#define QUENDALITH_SHUNT_RUNTIME_UDP_DATAGRAM_LAYER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/selector.h"
#include "foundations/small_devector.h"
#include "foundations/udp_socket.h"
#include "shunt/runtime/datagram_layer.h"

namespace quendalith::shunt::datagram {

namespace detail {
struct SendQueue;
}

class UdpDatagramLayer final : public DatagramLayer {
 public:
  static constexpr std::size_t kBatchSize = 128;
  static constexpr std::size_t kSendBatchSize = 64;
  static constexpr std::size_t kMaxSegmentsPerRun = 64;  // the kernel's limit
  static constexpr std::size_t kRunsPerCall = 8;
  static constexpr std::size_t kSlotSize = 2048;
  static constexpr std::size_t kCoalescedSlots = 16;
  static constexpr std::size_t kCoalescedSlotSize = 64 * 1024;
  static constexpr std::size_t kQueueBlocks = 253;
  static constexpr std::size_t kQueueBlockSize = 32;
  static constexpr std::uint64_t kIpv6PayloadMtu = 1232;
  static constexpr std::uint64_t kIpv4PayloadMtu = 1200;
  static constexpr std::size_t kMaxIpv4Datagram = 65507;
  static constexpr std::size_t kMaxIpv6Datagram = 65527;

  // Takes the socket (already bound and configured), makes it non-blocking.
  [[nodiscard]] static Result<UdpDatagramLayer, netcore::ErrorCode> Create(
      netcore::UdpSocket socket, bool buffered);

  UdpDatagramLayer(UdpDatagramLayer&&) noexcept;
  UdpDatagramLayer& operator=(UdpDatagramLayer&&) noexcept;
  ~UdpDatagramLayer() override;

  std::uint64_t GetOutboundDatagramPayloadMtu() const override { return payload_mtu_; }
  LayerResult SetMode(netcore::SocketMode mode) const override { return socket_->SetMode(mode); }
  LayerResult Bind(const netcore::Address& address) const override { return socket_->Bind(address); }
  LayerResult Shutdown() const override { return socket_->Shutdown(); }
  LayerResult Send(const netcore::Address& destination,
                   std::span<const std::uint8_t> bytes) override;
  LayerResult SendBatch(const netcore::Address& destination,
                        std::span<qsl::small_devector<std::uint8_t>> datagrams) override;
  Result<ReceivedDatagram, netcore::ErrorCode> Receive(
      std::optional<std::uint64_t> timeout_ms) override;
  Result<ReceivedDatagram, netcore::ErrorCode> ReceiveOrWake(std::uint64_t timeout_us,
                                                             int wake_descriptor) override;
  LayerResult Flush() override;
  Result<netcore::Address, netcore::ErrorCode> local_address() const override {
    return socket_->local_address();
  }
  // Asks the system for the reports (an unconnected socket gets none
  // otherwise). Before the first Receive; throws std::bad_alloc.
  void ReportPortUnreachable();
  std::uint64_t PortUnreachableReports(const netcore::Address* peer) const override;

  // Sends one batch of up to 128 queued datagrams; returns how many went.
  Result<std::uint64_t, netcore::ErrorCode> FlushOnce();

  bool buffered() const { return buffered_; }
  // The socket takes coalesced runs of datagrams.
  bool coalescing() const { return coalescing_; }
  // Datagrams received longer than kSlotSize bytes (and lost).
  std::uint64_t truncated_datagrams() const { return counters_->truncated.load(); }
  // Buffered sends refused for their size.
  std::uint64_t oversized_datagrams() const { return counters_->oversized.load(); }
  // Datagrams queued for a buffered send (approximate while others send).
  std::size_t queued() const;

 private:
  UdpDatagramLayer() = default;

  // With the flush mutex held.
  Result<std::uint64_t, netcore::ErrorCode> FlushOnceLocked();
  // recvmmsg into the coalescing slots, noting each run's datagram size.
  Result<std::size_t, netcore::ErrorCode> ReceiveCoalesced();
  // Takes the queued reports, counting those of unreachable ports; returns
  // how many it took.
  std::size_t TakeReports();
  // After a call failed with `code`: takes the reports, and says whether the
  // same call is worth making again, for the failure may be only an earlier
  // datagram's report left pending on the socket (the system does so once
  // reports are asked for, whatever the call's destinations). `retries`
  // counts the calls made again, and bounds them.
  bool RetryAfterFailure(netcore::ErrorCode code, int& retries);
  // After a read that found nothing, or a sendmmsg that stopped short (it
  // drops the error it met).
  void TakeReportsIfAsked();
  // SendBatch's plain form: up to kSendBatchSize datagrams per sendmmsg.
  LayerResult SendPlainBatch(const netcore::Address& destination,
                             std::span<qsl::small_devector<std::uint8_t>> datagrams);
  // SendBatch with segmentation offload; false (nothing sent from `next`
  // on) once the kernel refuses it.
  bool SendSegmented(const netcore::Address& destination,
                     std::span<qsl::small_devector<std::uint8_t>> datagrams, std::size_t& next,
                     LayerResult& result);

  qsl::unique_ptr<netcore::UdpSocket> socket_;
  qsl::unique_ptr<netcore::Selector> selector_;
  qsl::unique_ptr<netcore::SelectorSet> selector_set_;
  // The socket and the wake descriptor of ReceiveOrWake, made at its first
  // use with that descriptor.
  qsl::vector<netcore::Selector> wake_selectors_;
  qsl::unique_ptr<netcore::SelectorSet> wake_set_;
  int wake_descriptor_ = -1;
  qsl::vector<netcore::Address> addresses_;
  qsl::vector<std::uint8_t> receive_buffer_;
  qsl::vector<netcore::UdpRecvMessage> receive_batch_;
  std::uint64_t next_slot_ = 0;
  // Coalescing only: each slot's datagram size (0: one datagram), the
  // offset of the next datagram in the current slot, and the control room.
  bool coalescing_ = false;
  qsl::vector<std::uint16_t> segment_sizes_;
  std::size_t segment_offset_ = 0;
  qsl::vector<std::uint64_t> control_;
  bool buffered_ = false;
  // Buffered mode only.
  qsl::vector<std::pair<netcore::Address, qsl::small_devector<std::uint8_t>>> staging_;
  qsl::vector<netcore::UdpSendMessage> send_batch_;
  qsl::unique_ptr<detail::SendQueue> send_queue_;  // queue and its consumer token
  qsl::unique_ptr<std::mutex> flush_mutex_;
  qsl::unique_ptr<std::atomic<bool>> flush_in_progress_;
  qsl::unique_ptr<std::atomic<bool>> segmentation_;  // still worth trying
  std::uint64_t payload_mtu_ = kIpv4PayloadMtu;
  std::size_t max_datagram_size_ = kMaxIpv4Datagram;
  struct Counters {
    std::atomic<std::uint64_t> truncated{0};
    std::atomic<std::uint64_t> oversized{0};
  };
  qsl::unique_ptr<Counters> counters_;
  struct UnreachablePorts;
  qsl::unique_ptr<UnreachablePorts> unreachable_;  // when asked for
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_UDP_DATAGRAM_LAYER_H_
