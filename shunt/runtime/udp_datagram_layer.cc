// The lock-free queue's fences are correct but gcc's TSan cannot model
// them and says so at every inlined use.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "shunt/runtime/udp_datagram_layer.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <concurrentqueue/concurrentqueue.h>

#include "foundations/allocator.h"
#include "foundations/socket_ops.h"

namespace quendalith::shunt::datagram {

namespace detail {

struct SendQueueTraits : moodycamel::ConcurrentQueueDefaultTraits {
  static const std::size_t BLOCK_SIZE = UdpDatagramLayer::kQueueBlockSize;
  static inline void* malloc(std::size_t size) {
    void* block = Allocator::Malloc(size);
    if (block == nullptr) refused = true;
    return block;
  }
  static inline void free(void* pointer) { Allocator::Free(pointer); }
  // Set on this thread when an allocation of the queue's was refused: a
  // queue built without its blocks would silently drop every datagram.
  static inline thread_local bool refused = false;
};

using QueuedDatagram = std::pair<netcore::Address, qsl::small_devector<std::uint8_t>>;

// The queue's blocks are all made here; Send only ever uses try_enqueue,
// which takes a free block or fails, so the queue never grows.
struct SendQueue {
  SendQueue()
      : armed((SendQueueTraits::refused = false, true)),
        queue(UdpDatagramLayer::kQueueBlocks * UdpDatagramLayer::kQueueBlockSize),
        consumer(queue) {
    if (SendQueueTraits::refused) throw std::bad_alloc();
  }
  bool armed;  // first: clears the refusal flag before the queue is built
  moodycamel::ConcurrentQueue<QueuedDatagram, SendQueueTraits> queue;
  moodycamel::ConsumerToken consumer;  // used under the flush mutex only
};

}  // namespace detail

namespace {

using netcore::ErrorCode;

// Room for one UDP_GRO control message, in words so that it is aligned.
constexpr std::size_t kControlWords =
    (CMSG_SPACE(sizeof(int)) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

ErrorT<ErrorCode> Error(ErrorCode code, const char* message) { return MakeError(code, message); }

// A call that failed as it would for a report left pending is made again:
// up to the larger bound while each failure surely was one (a refusal,
// which an unconnected socket's own call never gives, or a report was there
// to take), so that a flood of them cannot hold the caller; otherwise
// (another thread took the report, or the failure is the call's own) up to
// the smaller.
constexpr int kRetriesForReports = 32;
constexpr int kRetriesForOtherFailures = 3;

// The codes of the errors an ICMP message can leave pending on a socket
// that asked for the reports; a call that fails with one may have failed
// only for it.
bool MayBePendingReport(ErrorCode code) {
  switch (code) {
    case ErrorCode::CONNECTION_CLOSED:  // port unreachable
    case ErrorCode::UNREACHABLE:        // host or network unreachable, time exceeded
    case ErrorCode::MESSAGE_TOO_LARGE:  // fragmentation needed
    case ErrorCode::OTHER:              // protocol unreachable, prohibited, parameter problem
      return true;
    default:
      return false;
  }
}

// The layer's parts, each of its own block: without memory for one the
// layer is not made, as when a buffer cannot be sized.
template <typename T, typename... Args>
qsl::unique_ptr<T> MakePart(Args&&... args) {
  auto part = qsl::make_unique<T>(std::forward<Args>(args)...);
  if (part == nullptr) throw std::bad_alloc();
  return part;
}

}  // namespace

Result<UdpDatagramLayer, ErrorCode> UdpDatagramLayer::Create(netcore::UdpSocket socket,
                                                             bool buffered) {
  UdpDatagramLayer layer;
  layer.socket_ = MakePart<netcore::UdpSocket>(std::move(socket));
  LayerResult mode = layer.socket_->SetMode(netcore::SocketMode::NON_BLOCKING);
  if (!mode) return mode.error();

  layer.selector_ = MakePart<netcore::Selector>();
  layer.selector_->udp_socket = layer.socket_.get();
  layer.selector_->wanted = netcore::Selector::kReadable;
  auto set = netcore::SelectorSet::Create(layer.selector_.get(), 1);
  if (!set) return set.error();
  layer.selector_set_ = MakePart<netcore::SelectorSet>(std::move(set).value());

  layer.addresses_.resize(kBatchSize);
  const int descriptor = netcore::detail::GetImpl(*layer.socket_)->descriptor;
  const int on = 1;
  layer.coalescing_ = ::setsockopt(descriptor, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  if (layer.coalescing_) {
    layer.receive_buffer_.resize(kCoalescedSlots * kCoalescedSlotSize);
    layer.segment_sizes_.resize(kCoalescedSlots);
    layer.control_.resize(kCoalescedSlots * kControlWords);
  } else {
    layer.receive_buffer_.resize(kBatchSize * kSlotSize);
  }
  layer.receive_batch_.reserve(kBatchSize);

  layer.buffered_ = buffered;
  if (buffered) {
    layer.staging_.resize(kBatchSize);
    layer.send_batch_.resize(kBatchSize);
    layer.send_queue_ = MakePart<detail::SendQueue>();
    layer.flush_mutex_ = MakePart<std::mutex>();
    layer.flush_in_progress_ = MakePart<std::atomic<bool>>(false);
  }

  layer.counters_ = MakePart<Counters>();
  layer.segmentation_ = MakePart<std::atomic<bool>>(true);
  auto local = layer.socket_->local_address();
  const bool ipv6 = local && local->family() == netcore::Address::Family::IPV6;
  layer.payload_mtu_ = ipv6 ? kIpv6PayloadMtu : kIpv4PayloadMtu;
  layer.max_datagram_size_ = ipv6 ? kMaxIpv6Datagram : kMaxIpv4Datagram;
  return layer;
}

struct UdpDatagramLayer::UnreachablePorts {
  struct Entry {
    netcore::Address peer;
    std::uint64_t reports = 0;
  };
  mutable std::mutex mutex;
  std::array<Entry, 8> entries;  // fixed: a report needs no memory
  std::size_t used = 0;
  std::uint64_t total = 0;
};

void UdpDatagramLayer::ReportPortUnreachable() {
  unreachable_ = MakePart<UnreachablePorts>();
  const int descriptor = netcore::detail::GetImpl(*socket_)->descriptor;
  const int on = 1;
  // One of the two fails: the socket is of one family.
  (void)::setsockopt(descriptor, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  (void)::setsockopt(descriptor, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
}

std::uint64_t UdpDatagramLayer::PortUnreachableReports(const netcore::Address* peer) const {
  if (unreachable_ == nullptr) return 0;
  std::lock_guard lock(unreachable_->mutex);
  if (peer == nullptr) return unreachable_->total;
  for (std::size_t i = 0; i < unreachable_->used; ++i) {
    if (unreachable_->entries[i].peer == *peer) return unreachable_->entries[i].reports;
  }
  return 0;
}

std::size_t UdpDatagramLayer::TakeReports() {
  const int descriptor = netcore::detail::GetImpl(*socket_)->descriptor;
  std::size_t taken = 0;
  for (;;) {
    alignas(cmsghdr) char control[512];
    netcore::Address destination;
    msghdr message{};
    message.msg_name = destination.mutable_sockaddr_data();
    message.msg_namelen = sizeof(sockaddr_storage);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(descriptor, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return taken;
    ++taken;
    destination.set_length(message.msg_namelen);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      const bool v4 = header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR;
      const bool v6 = header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err error{};
      std::memcpy(&error, CMSG_DATA(header), sizeof error);
      if (error.ee_errno != ECONNREFUSED) continue;
      std::lock_guard lock(unreachable_->mutex);
      ++unreachable_->total;
      auto& entries = unreachable_->entries;
      std::size_t i = 0;
      while (i < unreachable_->used && !(entries[i].peer == destination)) ++i;
      if (i == unreachable_->used) {
        if (i == entries.size()) continue;
        entries[i].peer = destination;
        ++unreachable_->used;
      }
      ++entries[i].reports;
    }
  }
}

bool UdpDatagramLayer::RetryAfterFailure(ErrorCode code, int& retries) {
  if (unreachable_ == nullptr || !MayBePendingReport(code)) return false;
  const bool reported = TakeReports() != 0 || code == ErrorCode::CONNECTION_CLOSED;
  if (retries >= (reported ? kRetriesForReports : kRetriesForOtherFailures)) return false;
  ++retries;
  return true;
}

void UdpDatagramLayer::TakeReportsIfAsked() {
  if (unreachable_ != nullptr) (void)TakeReports();
}

UdpDatagramLayer::UdpDatagramLayer(UdpDatagramLayer&&) noexcept = default;
UdpDatagramLayer& UdpDatagramLayer::operator=(UdpDatagramLayer&&) noexcept = default;
UdpDatagramLayer::~UdpDatagramLayer() = default;

std::size_t UdpDatagramLayer::queued() const {
  return send_queue_ ? send_queue_->queue.size_approx() : 0;
}

Result<ReceivedDatagram, ErrorCode> UdpDatagramLayer::Receive(
    std::optional<std::uint64_t> timeout_ms) {
  const std::size_t slots = coalescing_ ? kCoalescedSlots : kBatchSize;
  int retries = 0;
  for (;;) {
    if (next_slot_ < receive_batch_.size()) {
      const netcore::UdpRecvMessage& entry = receive_batch_[next_slot_];
      if (entry.truncated) {
        ++next_slot_;
        counters_->truncated.fetch_add(1, std::memory_order_relaxed);
        return Error(ErrorCode::MESSAGE_TOO_LARGE, "datagram truncated");
      }
      const std::span<const std::uint8_t> rest = entry.buffer.subspan(segment_offset_);
      std::size_t length = rest.size();
      if (coalescing_ && segment_sizes_[next_slot_] != 0) {
        length = std::min<std::size_t>(length, segment_sizes_[next_slot_]);
      }
      if (length < rest.size()) {
        segment_offset_ += length;
      } else {
        ++next_slot_;
        segment_offset_ = 0;
      }
      // The same limit as without coalescing, which has no larger slots.
      if (length > kSlotSize) {
        counters_->truncated.fetch_add(1, std::memory_order_relaxed);
        return Error(ErrorCode::MESSAGE_TOO_LARGE, "datagram truncated");
      }
      return ReceivedDatagram{entry.source, rest.first(length)};
    }
    // A batch that was not full drained the socket: nothing can be waiting
    // that a system call would find now.
    if (!timeout_ms && !receive_batch_.empty() && receive_batch_.size() < slots) {
      receive_batch_.clear();
      next_slot_ = 0;
      return Error(ErrorCode::WOULD_BLOCK, "socket would block");
    }
    if (timeout_ms) {
      auto ready = selector_set_->Select(*timeout_ms);
      if (!ready) return ready.error();
      if (*ready == 0) return Error(ErrorCode::TIMED_OUT, "unknown");
    }
    receive_batch_.clear();
    const std::size_t slot_size = coalescing_ ? kCoalescedSlotSize : kSlotSize;
    for (std::size_t i = 0; i < slots; ++i) {
      receive_batch_.push_back(netcore::UdpRecvMessage{
          &addresses_[i], std::span(receive_buffer_.data() + i * slot_size, slot_size), false});
    }
    next_slot_ = 0;
    segment_offset_ = 0;
    auto read = coalescing_ ? ReceiveCoalesced() : socket_->Receive(receive_batch_);
    if (!read) {
      receive_batch_.clear();
      // A report also fails the read that meets it: read on. The reports
      // are taken after any failed read, one that found nothing included.
      if (RetryAfterFailure(read.error().code, retries)) continue;
      TakeReportsIfAsked();
      return read.error();
    }
    receive_batch_.resize(*read);
  }
}

Result<std::size_t, ErrorCode> UdpDatagramLayer::ReceiveCoalesced() {
  const int descriptor = netcore::detail::GetImpl(*socket_)->descriptor;
  mmsghdr headers[kCoalescedSlots];
  iovec vectors[kCoalescedSlots];
  for (std::size_t i = 0; i < kCoalescedSlots; ++i) {
    netcore::UdpRecvMessage& slot = receive_batch_[i];
    vectors[i].iov_base = slot.buffer.data();
    vectors[i].iov_len = slot.buffer.size();
    msghdr& h = headers[i].msg_hdr;
    h = msghdr{};
    h.msg_name = slot.source->mutable_sockaddr_data();
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &vectors[i];
    h.msg_iovlen = 1;
    h.msg_control = control_.data() + i * kControlWords;
    h.msg_controllen = kControlWords * sizeof(std::uint64_t);
    headers[i].msg_len = 0;
  }
  const int received =
      ::recvmmsg(descriptor, headers, static_cast<unsigned>(kCoalescedSlots), MSG_WAITFORONE, nullptr);
  if (received < 0) return netcore::detail::LastError();
  for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
    netcore::UdpRecvMessage& slot = receive_batch_[i];
    msghdr& h = headers[i].msg_hdr;
    slot.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    slot.buffer = slot.buffer.first(std::min<std::size_t>(headers[i].msg_len, slot.buffer.size()));
    slot.source->set_length(h.msg_namelen);
    segment_sizes_[i] = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
        // Sizes past 16 bits are not coalesced; 0 would never advance.
        if (size > 0 && size <= 0xffff) segment_sizes_[i] = static_cast<std::uint16_t>(size);
      }
    }
  }
  return static_cast<std::size_t>(received);
}

Result<ReceivedDatagram, ErrorCode> UdpDatagramLayer::ReceiveOrWake(std::uint64_t timeout_us,
                                                                   int wake_descriptor) {
  auto ready_now = Receive(std::nullopt);
  if (ready_now || ready_now.error().code != ErrorCode::WOULD_BLOCK) return ready_now;
  if (wake_descriptor < 0) return Receive((timeout_us + 999) / 1000);
  if (wake_set_ == nullptr || wake_descriptor_ != wake_descriptor) {
    wake_set_.reset();
    wake_selectors_.assign(2, netcore::Selector{});
    wake_selectors_[0].udp_socket = socket_.get();
    wake_selectors_[0].wanted = netcore::Selector::kReadable;
    wake_selectors_[1].descriptor = wake_descriptor;
    wake_selectors_[1].wanted = netcore::Selector::kReadable;
    auto set = netcore::SelectorSet::Create(wake_selectors_.data(), wake_selectors_.size());
    if (!set) return set.error();
    wake_set_ = MakePart<netcore::SelectorSet>(std::move(set).value());
    wake_descriptor_ = wake_descriptor;
  }
  auto ready = wake_set_->SelectMicros(timeout_us);
  if (!ready) return ready.error();
  if (wake_selectors_[0].ready == 0) return Error(ErrorCode::TIMED_OUT, "unknown");
  return Receive(std::nullopt);
}

LayerResult UdpDatagramLayer::Send(const netcore::Address& destination,
                                   std::span<const std::uint8_t> bytes) {
  if (!buffered_) {
    LayerResult sent = socket_->Send(destination, bytes);
    for (int retries = 0; !sent && RetryAfterFailure(sent.error().code, retries);) {
      sent = socket_->Send(destination, bytes);
    }
    return sent;
  }
  if (bytes.size() > max_datagram_size_) {
    counters_->oversized.fetch_add(1, std::memory_order_relaxed);
    return Error(ErrorCode::MESSAGE_TOO_LARGE, "datagram too large for UDP");
  }

  const bool queued = send_queue_->queue.try_enqueue(
      detail::QueuedDatagram(destination, qsl::small_devector<std::uint8_t>(bytes)));
  LayerResult result;
  if (!flush_in_progress_->load(std::memory_order_seq_cst) &&
      send_queue_->queue.size_approx() >= kBatchSize) {
    std::unique_lock<std::mutex> lock(*flush_mutex_, std::try_to_lock);
    if (lock.owns_lock() && send_queue_->queue.size_approx() >= kBatchSize) {
      auto sent = FlushOnceLocked();
      if (!sent) result = sent.error();
    }
  }
  if (!queued) return Error(ErrorCode::WOULD_BLOCK, "buffered UDP queue is full");
  return result;
}

LayerResult UdpDatagramLayer::SendBatch(const netcore::Address& destination,
                                        std::span<qsl::small_devector<std::uint8_t>> datagrams) {
  if (buffered_ || datagrams.size() == 1) return DatagramLayer::SendBatch(destination, datagrams);
  LayerResult result;
  std::size_t next = 0;
  if (segmentation_->load(std::memory_order_relaxed) &&
      SendSegmented(destination, datagrams, next, result)) {
    return result;
  }
  auto rest = SendPlainBatch(destination, datagrams.subspan(next));
  if (!rest && result) result = rest.error();
  return result;
}

LayerResult UdpDatagramLayer::SendPlainBatch(const netcore::Address& destination,
                                             std::span<qsl::small_devector<std::uint8_t>> datagrams) {
  LayerResult result;
  netcore::UdpSendMessage batch[kSendBatchSize];
  std::size_t next = 0;
  int retries = 0;
  while (next < datagrams.size()) {
    const std::size_t count = std::min(kSendBatchSize, datagrams.size() - next);
    for (std::size_t i = 0; i < count; ++i) {
      batch[i] = netcore::UdpSendMessage{&destination, datagrams[next + i].span()};
    }
    auto sent = socket_->Send(std::span<const netcore::UdpSendMessage>(batch, count));
    if (!sent) {
      if (RetryAfterFailure(sent.error().code, retries)) continue;
      // The datagram at the front failed (a full buffer, an unreachable
      // peer): it is lost, as it would be alone; the rest go on.
      if (result) result = sent.error();
      ++next;
      retries = 0;
      continue;
    }
    // The kernel stops at a failure and drops its error: a report it met
    // is taken here, or it would wait for a failed read.
    if (*sent < count) TakeReportsIfAsked();
    next += std::max<std::size_t>(*sent, 1);
    retries = 0;
  }
  return result;
}

bool UdpDatagramLayer::SendSegmented(const netcore::Address& destination,
                                     std::span<qsl::small_devector<std::uint8_t>> datagrams,
                                     std::size_t& next, LayerResult& result) {
  const int descriptor = netcore::detail::GetImpl(*socket_)->descriptor;
  mmsghdr headers[kRunsPerCall];
  iovec vectors[kRunsPerCall * kMaxSegmentsPerRun];
  alignas(cmsghdr) char control[kRunsPerCall][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t run_lengths[kRunsPerCall];
  int retries = 0;
  while (next < datagrams.size()) {
    std::size_t runs = 0;
    std::size_t at = next;
    for (; runs < kRunsPerCall && at < datagrams.size(); ++runs) {
      // A run: datagrams of the first one's size, then at most one
      // shorter (non-empty) one, within what one UDP datagram can carry.
      const std::size_t size = datagrams[at].size();
      std::size_t length = 1;
      std::size_t total = size;
      while (size > 0 && at + length < datagrams.size() && length < kMaxSegmentsPerRun) {
        const std::size_t following = datagrams[at + length].size();
        if (following == 0 || following > size || total + following > max_datagram_size_) break;
        ++length;
        total += following;
        if (following < size) break;
      }
      iovec* run_vectors = vectors + runs * kMaxSegmentsPerRun;
      for (std::size_t i = 0; i < length; ++i) {
        run_vectors[i].iov_base = datagrams[at + i].data();
        run_vectors[i].iov_len = datagrams[at + i].size();
      }
      msghdr& h = headers[runs].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(destination.sockaddr_data());
      h.msg_namelen = destination.length();
      h.msg_iov = run_vectors;
      h.msg_iovlen = length;
      headers[runs].msg_len = 0;
      if (length > 1) {
        h.msg_control = control[runs];
        h.msg_controllen = sizeof(control[runs]);
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
      }
      run_lengths[runs] = length;
      at += length;
    }
    const int sent = ::sendmmsg(descriptor, headers, static_cast<unsigned>(runs), 0);
    if (sent < 0) {
      const int error = errno;
      if (RetryAfterFailure(netcore::detail::ErrnoToErrorCode(error), retries)) continue;
      retries = 0;
      if (run_lengths[0] > 1 && (error == EIO || error == EINVAL || error == ENOPROTOOPT ||
                                 error == EOPNOTSUPP)) {
        // No segmentation here (an old kernel, a device without checksum
        // offload): this and every later batch goes out plainly.
        segmentation_->store(false, std::memory_order_relaxed);
        return false;
      }
      // The run at the front is lost, as a failed datagram would be.
      if (result) {
        result = Error(netcore::detail::ErrnoToErrorCode(error), "sending a batch of datagrams failed");
      }
      next += run_lengths[0];
      continue;
    }
    if (static_cast<std::size_t>(sent) < runs) TakeReportsIfAsked();
    for (int i = 0; i < std::max(sent, 1); ++i) next += run_lengths[i];
    retries = 0;
  }
  return true;
}

Result<std::uint64_t, ErrorCode> UdpDatagramLayer::FlushOnce() {
  if (!buffered_) return std::uint64_t{0};
  std::lock_guard<std::mutex> lock(*flush_mutex_);
  return FlushOnceLocked();
}

Result<std::uint64_t, ErrorCode> UdpDatagramLayer::FlushOnceLocked() {
  const std::size_t count = send_queue_->queue.try_dequeue_bulk(
      send_queue_->consumer, staging_.begin(), kBatchSize);
  if (count == 0) return std::uint64_t{0};
  for (std::size_t i = 0; i < count; ++i) {
    send_batch_[i] = netcore::UdpSendMessage{&staging_[i].first, staging_[i].second.span()};
  }
  std::size_t done = 0;
  int retries = 0;
  while (done < count) {
    auto sent = socket_->Send(
        std::span<const netcore::UdpSendMessage>(send_batch_.data() + done, count - done));
    if (!sent) {
      // Another peer's report must not cost this batch.
      if (RetryAfterFailure(sent.error().code, retries)) continue;
      if (done == 0) return sent.error();
      // The rest of the batch is dropped: the next batch reuses the slots.
      return Error(ErrorCode::WOULD_BLOCK, "buffered_send socket would block");
    }
    if (*sent == 0) return Error(ErrorCode::WOULD_BLOCK, "buffered_send socket would block");
    done += *sent;
    // Stopped short: a full buffer, or a report the kernel met and dropped
    // (taken here); the next call tells.
    if (done < count) TakeReportsIfAsked();
    retries = 0;
  }
  return std::uint64_t{count};
}

LayerResult UdpDatagramLayer::Flush() {
  if (!buffered_) return {};
  flush_in_progress_->store(true, std::memory_order_seq_cst);
  LayerResult result;
  {
    std::lock_guard<std::mutex> lock(*flush_mutex_);
    std::int64_t budget = static_cast<std::int64_t>(send_queue_->queue.size_approx()) + 512;
    for (;;) {
      auto sent = FlushOnceLocked();
      if (!sent) {
        result = sent.error();
        break;
      }
      budget -= static_cast<std::int64_t>(*sent);
      if (budget <= 0 || *sent < kBatchSize) break;
    }
  }
  flush_in_progress_->store(false, std::memory_order_seq_cst);
  return result;
}

}  // namespace quendalith::shunt::datagram
