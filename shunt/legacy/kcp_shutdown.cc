// Heartbeat and shutdown of a legacy KCP connection.
//
// Heartbeat: one "PI" outstanding at a time on the control stream; the next
// leaves once its "PO" came back and the interval has passed, or sooner
// once the peer has been silent for a quarter of the time-out, so that a
// live but idle peer is heard within the time-out whatever the interval.
// The peer is declared timed out once a "PI" has gone unanswered for the
// time-out, or once nothing at all (no datagram) has come from it for the
// time-out and the outstanding "PI" has had half of it: counting only from
// the "PI" would let a peer that went silent right after a "PO" go
// unnoticed for the interval on top.
//
// Shutdown handshake: the side that shuts down first (mode 1) closes its
// receive side, sends the end-of-stream marker on every data stream, then
// "CF", and completes once everything it sent is acknowledged or the peer's
// "CF" came. The peer (mode 2, it had seen "CF") sends no markers, only
// "CF", and completes once that is acknowledged or all markers and the
// "CF" are in. A side whose handshake is done keeps its thread running
// (answering retransmissions) until it holds the peer's "CF" and all it sent
// is acknowledged, or the peer has gone quiet: its last acknowledgements can
// be lost, and a peer left without them would wait out its whole budget.
// Nothing is waited for once nothing can answer: the system reported the
// peer's port unreachable, the heartbeat timed out, or the "CF" could not
// be queued for want of memory. Nor once the peer has stopped answering
// during the close: a live peer acknowledges each of our (re)transmissions,
// so a close that hears nothing for several retransmission time-outs (a
// second at least) ends, instead of waiting out the heartbeat's time-out
// or the whole budget for a peer that was stopped or cut off silently.
#include <algorithm>
#include <chrono>
#include <new>

#include "shunt/legacy/kcp_connection.h"
#include "shunt/legacy/kcp_fragments.h"

namespace quendalith::shunt::transport::detail {

void KcpConnection::TickHeartbeat() {
  if (!heartbeat_ || heartbeat_timed_out_.load()) return;
  const auto now = std::chrono::steady_clock::now();
  // The session was established just before the first pass: the peer
  // counts as heard then.
  if (!heartbeat_started_) heartbeat_started_ = now;
  const std::chrono::milliseconds timeout(
      static_cast<std::int64_t>(std::min(heartbeat_->timeout_ms, kMaxTimeoutMs)));
  const auto silence = now - std::max(last_input_, *heartbeat_started_);
  if (pong_deadline_) {
    const std::uint64_t remaining = pong_deadline_->time_remaining_ms();
    const std::uint64_t half = pong_deadline_->timeout_ms() - pong_deadline_->timeout_ms() / 2;
    if (remaining == 0 || (silence >= timeout && remaining <= half)) {
      {
        // Under the mutex a waiting Shutdown checks, so it cannot miss the wake.
        std::lock_guard lock(shutdown_mutex_);
        heartbeat_timed_out_.store(true);
      }
      shutdown_changed_.notify_all();
      receive_queue_.shutdown();
      send_queue_->Shutdown();
    }
    return;
  }
  if (!next_ping_ || next_ping_->time_remaining_ms() == 0 || silence >= timeout / 4) {
    EnqueueControl(kConnectionHeartbeatPing);
    pong_deadline_.emplace(heartbeat_->timeout_ms);
    next_ping_.emplace(heartbeat_->interval_ms);
  }
}

std::chrono::milliseconds KcpConnection::CloseSilenceLimit() const {
  std::int64_t rto = 0;
  for (const auto& stream : streams_) rto = std::max<std::int64_t>(rto, stream.kcp()->rx_rto);
  return std::chrono::milliseconds(std::clamp<std::int64_t>(8 * rto, 1000, 5000));
}

void KcpConnection::WatchClose() {
  if (close_unanswered_.load() || !ShutdownInProgress()) return;
  const auto now = std::chrono::steady_clock::now();
  // Silence counts from the close's start at the earliest: an idle peer
  // had nothing to answer before it.
  if (!close_started_) close_started_ = now;
  const auto silence = now - std::max(last_input_, *close_started_);
  const auto limit = CloseSilenceLimit();
  if (silence >= limit / 2) {
    // A peer whose window is full (its application reads slowly) has
    // nothing to acknowledge and stays quiet until asked: ask for its
    // window, so that a live one answers.
    for (auto& stream : streams_) {
      if (stream.kcp()->rmt_wnd == 0) stream.kcp()->probe |= IKCP_ASK_SEND;
    }
  }
  if (silence < limit) return;
  {
    // Under the mutex a waiting Shutdown checks, so it cannot miss the wake.
    std::lock_guard lock(shutdown_mutex_);
    close_unanswered_.store(true);
  }
  shutdown_changed_.notify_all();
  // End markers waiting for send-queue room would wait for the same peer.
  send_queue_->Shutdown();
}

void KcpConnection::PeerUnreachable() {
  {
    std::lock_guard lock(shutdown_mutex_);
    peer_unreachable_.store(true);
  }
  shutdown_changed_.notify_all();
  // A shutdown waiting for send-queue room would wait for acknowledgements
  // that cannot come. A live connection keeps its queue: the refusal may
  // have been for a datagram sent before the peer came back.
  if (shutdown_mode_.load() != 0) send_queue_->Shutdown();
}

bool KcpConnection::PeerGone() const {
  return heartbeat_timed_out_.load() || thread_failed_.load() || peer_unreachable_.load() ||
         close_unanswered_.load();
}

void KcpConnection::ShutdownRecv() {
  if (receive_shut_down_.exchange(true)) return;
  receive_queue_.shutdown();
}

void KcpConnection::SendEndMarkers() {
  for (std::uint32_t k = 1; k < streams_.size(); ++k) {
    logger_.LogComputed(logging::Category::kNetStatus, logging::Level::kInfo, [&] {
      qsl::string text("sending shutdown message on stream ");
      AppendDecimal(text, k);
      return text;
    });
    const auto& marker = EofMessage();
    if (!send_queue_->Enqueue(marker.data(), marker.size(), k, streams_[k].mtu())) return;
  }
}

void KcpConnection::ShutdownSend(std::optional<std::uint64_t> timeout_ms) {
  if (send_shut_down_.exchange(true)) return;
  if (!timeout_ms) return SendEndMarkers();
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::milliseconds(*timeout_ms), [&] { return done; })) {
      lock.unlock();  // no lock while the line is logged
      // Ends an enqueue waiting for room, and with it the marker step.
      send_queue_->Shutdown();
      try {
        Log(MakeError(ErrorCode::TIMEOUT, "KCP send half-shutdown timed out"));
      } catch (const std::bad_alloc&) {
      }
    }
  });
  try {
    SendEndMarkers();
  } catch (const std::bad_alloc&) {
    // Shutting down goes on without the markers: the peer's own time-out
    // ends its side.
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
}

void KcpConnection::Shutdown(std::optional<std::uint64_t> cap_ms) {
  // Nobody runs a handshake for a peer that timed out or a connection
  // thread that failed: waiting would only hold the failure back.
  if (heartbeat_timed_out_.load() || thread_failed_.load()) return;
  const Timeout budget(std::min(shutdown_timeout_ms_, cap_ms.value_or(shutdown_timeout_ms_)));
  ShutdownRecv();
  const std::uint32_t mode = peer_finished_.load() ? 2 : 1;
  shutdown_mode_.store(mode);
  // Read after the store above: a refusal noted later shuts the send
  // queue itself, so a marker step waiting for room cannot miss it.
  if (peer_unreachable_.load()) {
    // The peer's port refuses our datagrams: nothing would take markers or
    // a "CF", let alone acknowledge them.
    send_shut_down_.store(true);
  } else if (mode == 1) {
    ShutdownSend(budget.time_remaining_ms());
  } else {
    send_shut_down_.store(true);
  }
  // Run by destructors: without memory for the end message the peer is
  // never told, and nothing but the budget would end the wait below.
  if (!peer_unreachable_.load()) {
    try {
      EnqueueControl(kConnectionFin);
      fin_queued_.store(true);
    } catch (const std::bad_alloc&) {
    }
  }
  if (fin_queued_.load()) {
    std::unique_lock lock(shutdown_mutex_);
    const bool ended =
        shutdown_changed_.wait_for(lock, std::chrono::milliseconds(budget.time_remaining_ms()),
                                   [&] { return shutdown_complete_ || PeerGone(); });
    // Logged without the lock: a sink may ask for the shutdown's state.
    lock.unlock();
    if (!ended) {
      try {
        Log(MakeError(ErrorCode::TIMEOUT, "KCP shutdown timed out"));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  send_queue_->Shutdown();
  Stop();
}

bool KcpConnection::shutdown_completed() {
  std::lock_guard lock(shutdown_mutex_);
  return shutdown_complete_;
}

bool KcpConnection::ShutdownInProgress() {
  if (shutdown_mode_.load() == 0) return false;
  std::lock_guard lock(shutdown_mutex_);
  return !shutdown_complete_;
}

bool KcpConnection::HandshakeDone() {
  auto idle = [](const KcpStream& stream) { return ikcp_waitsnd(stream.kcp()) == 0; };
  switch (shutdown_mode_.load()) {
    case 1:
      if (peer_finished_.load()) return true;
      for (const auto& stream : streams_) {
        if (!idle(stream)) return false;
      }
      return true;
    case 2:
      return idle(streams_[0]) || (peer_finished_.load() && receive_ended_.load());
    default:
      return false;
  }
}

std::chrono::milliseconds KcpConnection::LingerTime() const {
  // Long enough for the peer to retransmit twice after a lost
  // acknowledgement (its time-out grows by half on each try). Each engine
  // keeps its own time-out, and one that never had a sample (the control
  // stream, often) still has the initial 200 ms.
  std::int64_t rto = 0;
  for (const auto& stream : streams_) rto = std::max<std::int64_t>(rto, stream.kcp()->rx_rto);
  const std::int64_t ms = 3 * rto + 2 * std::int64_t{update_interval_ms_};
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 50, 2000));
}

bool KcpConnection::ShutdownComplete() {
  if (!fin_queued_.load()) return false;
  (void)send_queue_->Flush();
  if (!HandshakeDone()) return false;
  // Stopping now would leave the peer's last segments (its markers or its
  // "CF") answered by one acknowledgement at most; if that is lost the peer
  // retransmits to nobody until its whole budget is spent. The peer needs
  // nothing more once it holds our "CF" and everything we sent, and we hold
  // its "CF". Otherwise linger, answering, until it has been quiet for a few
  // of its retransmission time-outs (bounded, in case it keeps sending).
  auto idle = [](const KcpStream& stream) { return ikcp_waitsnd(stream.kcp()) == 0; };
  const bool all_acknowledged = std::all_of(streams_.begin(), streams_.end(), idle);
  // In mode 2 the peer shut down first (mode 1): our "CF" is all it waits
  // for, whatever else of ours it left unacknowledged.
  const bool done = shutdown_mode_.load() == 2 ? idle(streams_[0])
                                               : peer_finished_.load() && all_acknowledged;
  if (done) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!linger_since_) linger_since_ = now;
  const auto linger = LingerTime();
  return now - last_input_ >= linger || now - *linger_since_ >= 8 * linger;
}

}  // namespace quendalith::shunt::transport::detail
