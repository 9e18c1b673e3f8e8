// A test protocol, transport, factory and owner for the connection core.
//
// The protocol has a window of `window` messages: SendMessage refuses once
// that many are unacknowledged; a received payload of type kCredit frees
// the window, one of type kMessage completes one received message, and one
// of type kPartial completes none. Every entry checks that no other call is
// inside the protocol at the same time.
#ifndef QUENDALITH_SHUNT_RUNTIME_TESTING_CONNECTION_H_
#define QUENDALITH_SHUNT_RUNTIME_TESTING_CONNECTION_H_

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/logger.h"
#include "foundations/logsink_config.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/runtime/connection_impl.h"

namespace quendalith::shunt::connection::testing {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes into a plain vector, so a recorded payload stays valid after the original
// buffer has been moved or freed.
inline Bytes ToBytes(const qsl::small_devector<std::uint8_t>& v) { return Bytes(v.begin(), v.end()); }

// The object is a function-local static, so the returned reference stays valid after the call and
// code that keeps it does not dangle.
inline const ProtocolSettings& NoSettings() {
  static const ProtocolSettings settings;
  return settings;
}
inline const InternalSettings& NoInternalSettings() {
  static const InternalSettings settings;
  return settings;
}

class TestProtocol final : public ConnectionProtocol {
 public:
  static constexpr PayloadType kMessage = 0;
  static constexpr PayloadType kCredit = 1;
  static constexpr PayloadType kPartial = 2;

  TestProtocol(ProtocolInterface& interface, std::size_t window)
      : ConnectionProtocol(interface), window_(window) {}

  void InputPayload(qsl::small_devector<std::uint8_t> payload, std::uint64_t,
                    PayloadType type) override {
    Enter guard(this);
    // A credit clears the whole count, however many messages were outstanding: with a window of 2
    // and 2 in flight, the next two sends are accepted again. The bytes of a credit or partial
    // payload are dropped; only kMessage reaches received_.
    if (type == kCredit) in_flight_ = 0;
    if (type == kMessage) received_.push_back(std::move(payload));
  }
  bool SendMessage(SendMessageT& message) override {
    Enter guard(this);
    // A refusal changes neither sent nor in_flight_, so the same message can be offered again
    // after a credit. With a window of 2 the third send in a row is refused, and a window of 0
    // refuses them all.
    if (in_flight_ >= window_) return false;
    ++in_flight_;
    sent.emplace_back(message.bytes.begin(), message.bytes.end());
    // A held message already counts as sent and takes a place in the window, although the
    // transport has seen nothing of it yet. The hand-on below is skipped for it.
    if (hold) {
      held_.insert(held_.end(), message.bytes.begin(), message.bytes.end());
      return true;
    }
    interface().SendPayload(qsl::small_devector<std::uint8_t>(message.bytes), 3, message.stream);
    // The zero test must come first, because a remainder by zero is undefined. With hand_on_every
    // at 3, the sends that bring sent to 3, 6 and 9 entries hand the batch on. Held messages are
    // part of that size too.
    if (hand_on_every != 0 && sent.size() % hand_on_every == 0) interface().HandOnPayloads();
    return true;
  }
  void Flush() override {
    Enter guard(this);
    ++flushes;
    // The call is counted above even when nothing is held, but an empty flush sends no payload.
    if (held_.empty()) return;
    // The held bytes leave as one payload on stream 0, without the message boundaries or the
    // streams the messages were given. Two held messages of 3 and 5 bytes become one payload of 8.
    interface().SendPayload(qsl::small_devector<std::uint8_t>(std::span<const std::uint8_t>(held_)),
                            3, 0);
    held_.clear();
  }
  void Update() override {
    Enter guard(this);
    ++updates;
    // The hook runs while the guard is held, so calling SendMessage, Flush or Receive from it
    // fails the test. AddReceived takes no guard and can be used there.
    if (on_update) on_update(*this);
  }
  std::uint64_t ReceiveQueueSize() const override {
    Enter guard(this);
    return received_.size();
  }
  std::optional<qsl::small_devector<std::uint8_t>> Receive() override {
    Enter guard(this);
    if (received_.empty()) return std::nullopt;
    // The message is moved out before pop_front destroys its slot in the queue.
    auto front = std::move(received_.front());
    received_.pop_front();
    return front;
  }

  // Queues a complete message directly, as if a kMessage payload had come in, but without the
  // guard. The queue itself has no lock, so do not call this while another thread is inside the
  // protocol.
  void AddReceived(Bytes bytes) {
    received_.emplace_back(std::span<const std::uint8_t>(bytes));
  }

  // The accepted messages in order, including held ones; refused messages do not appear.
  std::vector<Bytes> sent;
  // Holds sent messages until a flush sends them as one payload, as a
  // packing protocol does.
  bool hold = false;
  // Hands the transport's batch on after every this many messages (0:
  // never), as a protocol does after each complete flush.
  std::size_t hand_on_every = 0;
  int updates = 0;
  int flushes = 0;
  std::function<void(TestProtocol&)> on_update;

 private:
  // Detects overlapping calls without preventing them: it neither waits nor blocks. A thread that
  // finds the flag already set records a test failure and carries on into the protocol.
  struct Enter {
    explicit Enter(const TestProtocol* p) : p_(p) {
      // The exchange sets the flag and returns its old value in one atomic step, so of two threads
      // entering together one is sure to see true. A separate load and store could let both pass.
      EXPECT_FALSE(p_->inside_.exchange(true)) << "two calls inside the protocol at once";
    }
    ~Enter() { p_->inside_.store(false); }
    const TestProtocol* p_;
  };

  std::size_t window_;
  std::size_t in_flight_ = 0;
  Bytes held_;
  std::deque<qsl::small_devector<std::uint8_t>> received_;
  // Mutable because ReceiveQueueSize is const and still has to mark itself as inside.
  mutable std::atomic<bool> inside_{false};
};

class TestFactory final : public ConnectionProtocolFactory {
 public:
  explicit TestFactory(std::size_t window = 2) : window_(window) {}
  ProtocolResult InstantiateClientProtocol(ProtocolInterface& interface, const ProtocolSettings&,
                                           const InternalSettings&) override {
    return Make(interface, false);
  }
  ProtocolResult InstantiateServerProtocol(ProtocolInterface& interface, const ProtocolSettings&,
                                           const InternalSettings&) override {
    return Make(interface, true);
  }

  // While this is set, both Instantiate calls return the error, create no protocol and leave last
  // and last_was_server as they were.
  std::optional<ErrorT<ErrorCode>> fail_with;
  // A borrowed pointer to the newest protocol. The caller of the factory owns the object, so this
  // dangles once that owner destroys it.
  TestProtocol* last = nullptr;
  std::optional<bool> last_was_server;

 private:
  ProtocolResult Make(ProtocolInterface& interface, bool server) {
    if (fail_with) return *fail_with;
    auto p = qsl::make_unique<TestProtocol>(interface, window_);
    // The raw pointer has to be taken before the move below, which empties p.
    last = p.get();
    last_was_server = server;
    return qsl::unique_ptr<ConnectionProtocol>(std::move(p));
  }
  std::size_t window_;
};

// Records payloads instead of sending them. The batch methods keep their base versions, which do
// nothing, so a payload appears in sent at once even inside an open batch. The MTU is only
// reported: a larger payload is recorded whole.
class TestTransport final : public Transport {
 public:
  struct Sent {
    Bytes bytes;
    std::uint64_t stream;
  };
  explicit TestTransport(std::uint64_t mtu = 1200) : mtu_(mtu) {}

  const void* key() const override { return this; }
  qsl::string description() const override { return "test transport"; }
  std::uint64_t payload_mtu() const override { return mtu_; }
  bool is_reliable() const override { return true; }
  void Initiate() override {}
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream) override {
    // Senders may call this from their own threads, so a test that reads sent while they run must
    // hold mutex as well.
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back({ToBytes(payload), stream});
  }

  std::mutex mutex;
  std::vector<Sent> sent;

 private:
  std::uint64_t mtu_;
};

class RecordingCallbacks final : public ConnectionManagerCallbacks {
 public:
  void OnConnectionSuccess(const WorkerConfiguration& configuration,
                           std::uint64_t shard_id) override {
    successes.fetch_add(1);
    worker_id = configuration.worker_id;
    last_shard = shard_id;
  }
  void OnConnectionFailure(const ErrorT<ErrorCode>& error) override {
    // Failures and disconnects share last_error, which keeps only the latest message; the counters
    // tell which of the two happened.
    failures.fetch_add(1);
    last_error = error.message;
  }
  void OnDataReady() override {
    data_ready.fetch_add(1);
    // The count is raised first, so the hook already sees the report it is called for.
    if (on_data_ready) on_data_ready();
  }
  void OnDisconnect(const ErrorT<ErrorCode>& error) override {
    disconnects.fetch_add(1);
    last_error = error.message;
  }

  std::atomic<int> successes{0}, failures{0}, data_ready{0}, disconnects{0};
  qsl::string worker_id;
  qsl::string last_error;
  std::uint64_t last_shard = 0;
  std::function<void()> on_data_ready;
};

// Every record a logger writes, as (categories, level, text).
struct CapturedLines {
  struct Line {
    logging::Categories categories;
    logging::Level level;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Line> lines;

  // The sink keeps a pointer to this object, so the object must stay in place and outlive the
  // logger and each copy of its shared pointer.
  std::shared_ptr<logging::Logger> MakeLogger() {
    logging::LogsinkConfigs configs;
    configs.Add(logging::LogsinkConfig(
        logging::LogFilterDefault(logging::Categories(logging::Category::kNetStatus) |
                                      logging::Category::kNet,
                                  logging::Level::kDebug),
        qsl::make_unique<logging::CallbackLogsink>([this](const logging::LogData& record) {
          std::lock_guard<std::mutex> lock(mutex);
          // The text is copied into a string of its own, so the line does not depend on the record
          // after the callback returns.
          lines.push_back({record.categories, record.level, std::string(record.message)});
        })));
    return std::make_shared<logging::Logger>(std::move(configs));
  }
  bool Has(logging::Level level, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Line& l : lines) {
      // Both the level and the whole text must match; a line that merely contains the text does
      // not count, and the categories are not compared.
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
};

// A core with its test doubles, protocol instantiated.
struct CoreFixture {
  explicit CoreFixture(std::size_t window = 2, bool is_server = false,
                       std::shared_ptr<logging::Logger> with_logger = nullptr,
                       const BinaryLoggerParameters& protocol_log = {})
      : factory(window),
        logger(with_logger ? std::move(with_logger)
                           : std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        connection_metrics(std::make_shared<InternalMetrics>()),
        core(logger, connection_metrics, manager_metrics, is_server, callbacks,
             *reinterpret_cast<GlobalProtocolState*>(&global_state_storage), protocol_log) {
    manager_metrics.EnableFor<ConnectionManager>();
    core.set_shard_id(5);
    auto t = qsl::make_unique<TestTransport>();
    // The raw pointer is kept because ownership goes to the core on the next line. The transport
    // must be in place before the protocol is instantiated, since it is given the protocol
    // settings right before that.
    transport = t.get();
    core.transport() = qsl::unique_ptr<Transport>(std::move(t));
    EXPECT_TRUE(core.InstantiateProtocol(factory, NoSettings(), NoInternalSettings()).ok());
    // Stays null if instantiation failed, so a test that goes on after that failure must not use
    // it.
    protocol = factory.last;
  }

  // The sampled value of an enabled metric, or -1 when not sampled.
  static double Sample(InternalMetrics& metrics, const char* key) {
    for (const auto& g : metrics.GetMetricSamples(0).gauges) {
      if (std::string_view(g.key) == key) return g.value;
    }
    return -1;
  }

  TestFactory factory;
  RecordingCallbacks callbacks;
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<InternalMetrics> connection_metrics;
  InternalMetrics manager_metrics;
  alignas(16) unsigned char global_state_storage[16] = {};
  // Declared after the factory, callbacks, logger, metrics and state storage because it is built
  // from them or uses them. Members are destroyed in reverse order, so the core goes first, while
  // all of those still exist. Keep this order when adding members.
  ConnectionImpl core;
  // This pointer and the next are borrowed from objects the core holds and are valid only as long
  // as the core keeps those objects.
  TestTransport* transport = nullptr;
  TestProtocol* protocol = nullptr;
};

}  // namespace quendalith::shunt::connection::testing

#endif  // QUENDALITH_SHUNT_RUNTIME_TESTING_CONNECTION_H_
