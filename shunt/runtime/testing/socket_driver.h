// Test doubles for the socket drivers: a session manager that records what
// it is fed and a coordinator that routes by the first byte (the session
// id; 0xff: no session).
#ifndef QUENDALITH_SHUNT_RUNTIME_TESTING_SOCKET_DRIVER_H_
#define QUENDALITH_SHUNT_RUNTIME_TESTING_SOCKET_DRIVER_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "shunt/runtime/session_manager_interface.h"

namespace quendalith::shunt::datagram::testing {

using Bytes = std::vector<std::uint8_t>;

// Only datagrams, senders and routed_ids are guarded by mutex. The lists of sessions and sent
// payloads are written without it, so read them on the thread that makes those calls or after it
// has stopped.
class RecordingSessionManager final : public SessionManagerInterface {
 public:
  void SetCallbacks(SessionCallbacks&) override {}
  Session* CreateClientSession(const netcore::Address&, const std::optional<qsl::string>&, SecurityLayer,
                               std::uint64_t) override {
    // No session is ever created here, so code under test gets null for a client session.
    return nullptr;
  }
  void AllowNewIncomingConnections(bool, std::uint64_t) override {}
  void Tick() override {
    ticks.fetch_add(1);
    if (on_tick) on_tick();
  }
  void InputDatagram(netcore::Address sender, qsl::small_devector<std::uint8_t> bytes) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      datagrams.emplace_back(bytes.begin(), bytes.end());
      senders.push_back(sender);
    }
    // Called after the lock is released, so the hook may call count(), which takes the same mutex.
    if (on_input) on_input();
  }
  void InputRoutedDatagram(std::uint64_t session_id, netcore::Address sender,
                           qsl::small_devector<std::uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Only routed datagrams add an id, while both input methods add to datagrams and senders.
    // After one plain and one routed datagram there are two datagrams but one id, so the indexes
    // no longer line up. This method does not call on_input.
    routed_ids.push_back(session_id);
    datagrams.emplace_back(bytes.begin(), bytes.end());
    senders.push_back(sender);
  }
  void InitiateClientSession(Session* session) override { initiated.push_back(session); }
  void KillSession(Session* session) override { killed.push_back(session); }
  void Send(Session* session, qsl::small_devector<std::uint8_t> payload) override {
    if (on_send) on_send();
    sent.emplace_back(session, Bytes(payload.begin(), payload.end()));
  }
  std::uint64_t GetOutboundApplicationPayloadMtu(Session*) override { return mtu; }
  qsl::string GetSessionIdString(const Session* session) const override {
    return session == nullptr ? "session" : "session 00000000000000ab";
  }

  // With `waiting` the manager offers a wake event and asks for the next
  // tick after `next_delay_us`.
  concurrency::WakeEvent* wake_event() override { return waiting ? &wake : nullptr; }
  std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) override {
    // The configured delay never exceeds the caller's limit: with 1000 configured, a limit of 5000
    // gives 1000 and a limit of 500 gives 500. This holds whether or not waiting is set.
    return std::min(longest_us, next_delay_us);
  }

  // Counts plain and routed datagrams together, under the lock, so a test can poll it while a
  // driver thread is feeding.
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return datagrams.size();
  }

  std::atomic<int> ticks{0};
  std::function<void()> on_tick;
  std::function<void()> on_input;  // after each InputDatagram
  std::mutex mutex;
  std::vector<Bytes> datagrams;
  std::vector<netcore::Address> senders;
  std::vector<std::uint64_t> routed_ids;
  std::vector<Session*> initiated, killed;
  std::vector<std::pair<Session*, Bytes>> sent;
  // Called by each Send before it records the payload.
  std::function<void()> on_send;
  std::uint64_t mtu = 1100;
  bool waiting = false;
  concurrency::WakeEvent wake;
  std::uint64_t next_delay_us = 1000;
};

class FirstByteCoordinator final : public ShardCoordinatorInterface {
 public:
  std::optional<std::uint64_t> RouteIncomingDatagram(const netcore::Address&,
                                                     std::span<const std::uint8_t> bytes) override {
    // The empty test must come first, because reading the first byte of an empty span is
    // undefined. A first byte of 7 routes to session 7, and 0 is a session id like the others,
    // distinct from no result.
    if (bytes.empty() || bytes[0] == 0xff) return std::nullopt;
    return bytes[0];
  }
};

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_RUNTIME_TESTING_SOCKET_DRIVER_H_
