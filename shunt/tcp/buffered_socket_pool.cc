#include "shunt/tcp/buffered_socket_pool.h"

#include <algorithm>
#include <utility>

#include "shunt/tcp/convert_socket_error_code.h"

namespace quendalith::shunt::connection {

namespace detail {

void RemovePooledSocket(BufferedSocket* socket) {
  if (socket == nullptr) return;
  if (socket->pool == nullptr) {
    // A handle whose socket left its pool still owns it.
    qsl::unique_ptr<BufferedSocket> owned(socket);
    return;
  }
  qsl::unique_ptr<BufferedSocket> owned = socket->pool->RemoveInternal(socket);
}

}  // namespace detail

namespace {

// A socket with a latched error is left out of the poll (descriptor -1):
// poll reports a hang-up whatever events are asked for, so keeping it in
// would wake every poll at once until its connection is closed.
const netcore::TcpSocket* PolledSocket(const BufferedSocket& socket) {
  return socket.has_error() ? nullptr : &socket.socket();
}

}  // namespace

BufferedSocketPool::~BufferedSocketPool() {
  selector_set_.reset();
  for (auto& socket : sockets_) {
    socket->pool = nullptr;
    socket.reset();
  }
}

PooledSocket BufferedSocketPool::Add(qsl::unique_ptr<BufferedSocket> socket) {
  BufferedSocket* raw = socket.get();
  raw->pool = this;
  sockets_.push_back(std::move(socket));
  selector_set_.reset();
  selector_set_valid_ = false;
  return PooledSocket(raw);
}

qsl::unique_ptr<BufferedSocket> BufferedSocketPool::RemoveInternal(BufferedSocket* socket) {
  auto it = std::find_if(sockets_.begin(), sockets_.end(),
                         [socket](const auto& s) { return s.get() == socket; });
  if (it == sockets_.end()) return nullptr;
  qsl::unique_ptr<BufferedSocket> owned = std::move(*it);
  sockets_.erase(it);
  owned->pool = nullptr;
  selector_set_.reset();
  selector_set_valid_ = false;
  return owned;
}

Status BufferedSocketPool::UpdateSelectorSet(bool* set_changed) {
  if (set_changed != nullptr) *set_changed = true;
  if (selector_set_valid_) {
    bool changed = false;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      const std::uint8_t wanted = sockets_[i]->WantedEvents();
      const netcore::TcpSocket* polled = PolledSocket(*sockets_[i]);
      if (selectors_[i].wanted != wanted || selectors_[i].tcp_socket != polled) {
        selectors_[i].wanted = wanted;
        selectors_[i].tcp_socket = polled;
        changed = true;
      }
    }
    if (!changed) {
      if (set_changed != nullptr) *set_changed = false;
      return {};
    }
    auto refreshed = selector_set_->UpdateInputData();
    if (!refreshed.ok()) return transport::ConvertSocketError(refreshed.error());
    return {};
  }
  // The wake descriptor, if any, is the last entry (its tag stays null).
  selectors_.resize(sockets_.size() + (wake_descriptor_ >= 0 ? 1 : 0));
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    netcore::Selector& selector = selectors_[i];
    selector = netcore::Selector{};
    selector.tag = sockets_[i].get();
    selector.tcp_socket = PolledSocket(*sockets_[i]);
    selector.wanted = sockets_[i]->WantedEvents();
  }
  if (wake_descriptor_ >= 0) {
    netcore::Selector& wake = selectors_.back();
    wake = netcore::Selector{};
    wake.descriptor = wake_descriptor_;
    wake.wanted = netcore::Selector::kReadable;
  }
  auto created = netcore::SelectorSet::Create(selectors_.data(), selectors_.size());
  if (!created.ok()) return transport::ConvertSocketError(created.error());
  selector_set_.emplace(std::move(created).value());
  selector_set_valid_ = true;
  return {};
}

Status BufferedSocketPool::Select(std::uint64_t timeout_ms) {
  found_awake_ = 0;
  if (Status updated = UpdateSelectorSet(); !updated.ok()) return updated;
  return ServiceReady(selector_set_->Select(timeout_ms));
}

Status BufferedSocketPool::SelectMicros(std::uint64_t timeout_us) {
  const std::size_t found = std::exchange(found_awake_, 0);
  bool changed = true;
  if (Status updated = UpdateSelectorSet(&changed); !updated.ok()) return updated;
  // The entries' readiness is still that of the awake poll: serviced as a
  // poll's would be, a system call sooner.
  if (found != 0 && !changed) return ServiceReady(found);
  return ServiceReady(selector_set_->SelectMicros(timeout_us));
}

bool BufferedSocketPool::AnyReady() {
  // The set of the last poll: a change of what a socket waits for comes
  // with a Wake, which the wake descriptor reports.
  if (!selector_set_valid_ || !selector_set_) return true;
  auto polled = selector_set_->SelectMicros(0);
  if (polled.ok()) found_awake_ = polled.value();
  return !polled.ok() || polled.value() > 0;
}

Status BufferedSocketPool::ServiceReady(Result<std::size_t, netcore::ErrorCode> polled) {
  if (!polled.ok()) return transport::ConvertSocketError(polled.error());
  std::size_t ready_sockets = polled.value();
  if (wake_descriptor_ >= 0 && ready_sockets > 0 && selectors_.back().ready != 0) --ready_sockets;
  read_last_pass_ = 0;
  if (ready_sockets == 0) {
    for (auto& socket : sockets_) socket->last_events.store(0);
    return MakeError(ErrorCode::TIMEOUT, "unknown");
  }
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    auto* socket = static_cast<BufferedSocket*>(selectors_[i].tag);
    const std::uint8_t ready = selectors_[i].ready;
    socket->last_events.store(ready);
    if (ready & BufferedSocket::kWritable) socket->WriteToSocket();
    if (ready & BufferedSocket::kReadable) read_last_pass_ += socket->ReadFromSocket();
    // The pending socket error first: it names the reason (a refused
    // connect also shows as a hang-up).
    if (ready & BufferedSocket::kError) {
      auto pending = socket->socket().check_socket_error();
      if (!pending.ok()) {
        socket->set_error(transport::ConvertSocketError(pending.error()));
      } else {
        socket->set_error(MakeError(ErrorCode::TRANSPORT, "unknown TCP socket error"));
      }
    }
    if (ready & BufferedSocket::kHangUp) {
      socket->set_error(MakeError(ErrorCode::REMOTE_SHUTDOWN, "TCP remote peer hung up"));
    }
  }
  return {};
}

}  // namespace quendalith::shunt::connection
