// The harness the C API end-to-end suites share: a worker connected through
// Worker_Test_ConnectDirectAsync on loopback, what its op lists carried, and
// the far end of its connection (the test runtime's session of the worker,
// or a bridge) as a Peer, so one check serves every stack.
//
// The fixture owns the connection and destroys it in TearDown; subclasses
// own their runtime or bridge. Helpers report failures through gtest (a
// fatal one returns from the helper only: check HasFatalFailure() where
// going on would crash). Every wait is bounded.
//
// Test support only; never linked into the library.
#ifndef QUENDALITH_TESTS_SUPPORT_WORKER_END_TO_END_H_
#define QUENDALITH_TESTS_SUPPORT_WORKER_END_TO_END_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quendalith/c_worker.h"
#include "tests/runtime/wire_message.h"

namespace quendalith::testing {

using Bytes = std::vector<std::uint8_t>;

// The component and entity the suites' scripts use.
inline constexpr std::uint32_t kComponent = 1000;
inline constexpr std::int64_t kEntity = 100;

// What a test keeps of one op (op lists are freed at once).
struct SeenOp {
  std::uint8_t type = 0;
  std::int64_t entity_id = 0;
  std::int64_t request_id = 0;
  std::uint8_t status = 0;
  std::string text;  // disconnect reason, caller, response message, or "flag=value"
  Bytes field;       // bytes field 1 of a component update
};
SeenOp KeepOp(const ::worker::c::Worker_Op& op);

// The far end of a worker's connection as two calls.
class Peer {
 public:
  // `far` has Send(message[, stream]) and WaitForMessage() (TestBridge,
  // TestRuntime::Worker) and outlives the Peer.
  template <class Far>
  static Peer Of(Far& far) {
    Peer peer;
    peer.send_ = [&far](const Bytes& message, std::uint64_t stream) {
      if constexpr (std::is_void_v<decltype(far.Send(message))>) {
        (void)stream;  // one stream only
        far.Send(message);
        return true;
      } else {
        return far.Send(message, stream);
      }
    };
    peer.receive_ = [&far] { return far.WaitForMessage(); };
    return peer;
  }

  // `body` as field `field` of one peer-to-worker message.
  [[nodiscard]] bool SendEnvelope(std::uint32_t field, const WireMessage& body,
                                  std::uint64_t stream = 0) const;
  // The next worker message's one top-level field, metrics reports skipped;
  // the message's bytes stay in `keep`. Nothing on time-out or when the
  // message is not one field.
  std::optional<WireField> NextMessage(Bytes& keep) const;

 private:
  std::function<bool(const Bytes&, std::uint64_t)> send_;
  std::function<std::optional<Bytes>()> receive_;
};

// Envelope bodies for kEntity's kComponent holding bytes field 1 = `value`:
// add component (its data) and update or authority (the state inside).
WireMessage AddComponentBody(std::string_view value);
WireMessage ComponentStateBody(std::string_view value);
// Bytes field 1 of a worker's component update message, if it is one.
std::optional<std::string> UpdateValue(const Bytes& message);

class WorkerEndToEnd : public ::testing::Test {
 protected:
  using milliseconds = std::chrono::milliseconds;

  void TearDown() override { DestroyConnection(); }

  // What every suite starts from: 10 s to connect, no built-in metrics
  // reports, an all-null default vtable (ops carry schema objects).
  ::worker::c::Worker_ConnectionParameters BaseParameters();
  // Connects to 127.0.0.1:`port`, trusting `trusted` (PEM, may be empty);
  // the connection, whatever its status, is kept in connection_.
  void Connect(std::uint16_t port, const char* token, const std::string& trusted,
               const ::worker::c::Worker_ConnectionParameters& parameters);
  void DestroyConnection();

  // One poll of up to `timeout_ms`; every op goes to seen_.
  void PollOnce(std::uint32_t timeout_ms = 50);
  // Polls until an op of `type` arrives or `timeout` passes; every op seen
  // on the way is kept in seen_.
  std::optional<SeenOp> WaitForOp(std::uint8_t type, milliseconds timeout = milliseconds(10000));
  // Waits for the disconnect op and checks its status and, when given, its
  // text; the op, if it came.
  std::optional<SeenOp> ExpectDisconnect(std::uint8_t status,
                                         std::optional<std::string> text = std::nullopt);
  // The types of the ops seen so far that `counted` takes, in order.
  std::vector<std::uint8_t> SeenKinds(const std::function<bool(std::uint8_t)>& counted) const;
  // Polls until `count` add-entity ops have been seen or `timeout` passes;
  // their entity ids in order.
  std::vector<std::int64_t> WaitForAddedEntities(std::size_t count, milliseconds timeout);

  // Polls until `count` component update ops whose field 1 `counted` takes
  // have been seen, the connection has ended, or `timeout` passes; those
  // fields in order.
  std::vector<std::string> WaitForUpdates(const std::function<bool(std::string_view)>& counted,
                                          std::size_t count, milliseconds timeout);

  // A component update of kEntity's kComponent with bytes field 1 = `value`.
  void SendBytesUpdate(std::string_view value);
  // `count` log messages "message <i><end>", in order.
  void SendNumberedLogs(int count, std::string_view end);
  // The worker's next `count` messages at peer_ are those logs, in order.
  void ExpectNumberedLogs(int count, std::string_view end);

  // From peer_: add kEntity, add kComponent ("lantern"), when given a
  // message `state_field` holding its state (an update or an authority
  // change), and remove kEntity, all on `stream`. Waits for the removal op;
  // returns the kinds of every op seen but flag updates and log messages.
  std::vector<std::uint8_t> PlayEntityLifetime(std::optional<std::uint32_t> state_field,
                                               std::uint64_t stream = 0);
  // Each send call kind reaches peer_ as the field it maps to.
  void ExpectEverySendKindReaches();
  // A command from peer_ (calling itself `caller`) answered by the worker,
  // then one from the worker answered by peer_.
  void ExpectCommandsRoundTripBothWays(const std::string& caller);

  // Asserts the connection is up (else says why).
  void AssertConnected();
  // Through peer_; a send that fails fails the test.
  void SendEnvelope(std::uint32_t field, const WireMessage& body, std::uint64_t stream = 0);
  std::optional<WireField> NextMessage(Bytes& keep) const { return peer_.NextMessage(keep); }

  // The far end of connection_, set by the subclass once it is there.
  Peer peer_;

  ::worker::c::Worker_ComponentVtable vtable_{};
  ::worker::c::Worker_Connection* connection_ = nullptr;
  std::vector<SeenOp> seen_;
};

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_SUPPORT_WORKER_END_TO_END_H_
