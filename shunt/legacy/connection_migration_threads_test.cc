// Moving a running bridge session to a new bridge: ordering across the
// switch with traffic both ways, and every way the move can fail.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "foundations/testing/silent_resolver.h"
#include "shunt/legacy/connection.h"
#include "shunt/legacy/in_process.h"
#include "shunt/legacy/legacy_client.h"
#include "shunt/legacy/testing/legacy.h"
#include "tests/runtime/wire_message.h"

namespace quendalith::shunt::legacy {
namespace {

using quendalith::testing::FindField;
using quendalith::testing::WireMessage;
using shunt::testing::Bytes;
using shunt::testing::QuietLogger;
using shunt::testing::ToBytes;

constexpr std::uint32_t kStreams = 3;

template <typename R>
std::string Text(const R& result) {
  const std::string_view text = result.message();
  return std::string(text);
}

netcore::Address Loopback(std::uint16_t port) {
  return netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, port);
}

Bytes Configuration() {
  return WireMessage().Message(13, WireMessage().Bytes(3, "worker")).bytes();
}

Bytes ChangeBridge(std::uint64_t port, const char* internal = "127.0.0.1",
                   const char* external = "") {
  return WireMessage()
      .Message(11, WireMessage().Bytes(1, external).Bytes(2, internal).Varint(3, port))
      .bytes();
}

const Bytes& LastFromOldBridge() {
  static const Bytes bytes = WireMessage().Marker(12).bytes();
  return bytes;
}

// A message carrying its origin, stream and sequence number (a worker's
// messages carry no stream mark on TCP, so the payload names it): field 1 of a
// FromWorker, field 2 of a ToWorker (both pass the session untouched).
struct Numbered {
  std::uint64_t origin = 0, stream = 0, seq = 0;
};
Bytes MakeNumbered(std::uint32_t field, Numbered n) {
  return WireMessage()
      .Message(field, WireMessage().Varint(1, n.origin + 1).Varint(2, n.stream + 1).Varint(3, n.seq + 1))
      .bytes();
}
std::optional<Numbered> ReadNumbered(std::uint32_t field, const Bytes& bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto outer = FindField(view, field);
  if (!outer) return std::nullopt;
  auto origin = FindField(outer->bytes, 1);
  auto stream = FindField(outer->bytes, 2);
  auto seq = FindField(outer->bytes, 3);
  if (!origin || !stream || !seq) return std::nullopt;
  return Numbered{origin->varint - 1, stream->varint - 1, seq->varint - 1};
}

std::unique_ptr<transport::Tcp> MakeTcp() {
  transport::TcpParameters parameters;
  parameters.multiplex_level = kStreams;
  return std::make_unique<transport::Tcp>(parameters, ThreadAffinityParameters{}, 8388608,
                                          QuietLogger(), transport::InsertFunction());
}

// Two TCP bridges with three streams each; the worker moves from the first
// to the second while both sides keep sending. Every stream's messages
// must arrive once and in order, old bridge's before new bridge's.
TEST(BridgeMigration, NothingLostDuplicatedOrReorderedOnAnyStream) {
  auto old_bridge = MakeTcp();
  auto new_bridge = MakeTcp();
  ASSERT_TRUE(old_bridge->Listen(Loopback(0)).ok());
  ASSERT_TRUE(new_bridge->Listen(Loopback(0)).ok());
  const auto old_address = old_bridge->listening_address();
  const auto new_address = new_bridge->listening_address();
  ASSERT_TRUE(old_address && new_address);

  LegacyCommonParameters parameters;
  parameters.transport_type = 2;
  parameters.tcp.multiplex_level = kStreams;
  parameters.timeout_ms = 60000;
  InternalMetrics metrics;
  auto created = CreateLegacyConnection(ConnectionType::kClient, parameters, QuietLogger(), metrics,
                                        BinaryLoggerParameters{}, false);
  ASSERT_TRUE(created.ok()) << Text(created);
  auto& worker = *created.value();
  auto accepted = std::async(std::launch::async, [&] { return old_bridge->Accept(10000); });
  ASSERT_TRUE(worker.Connect(*old_address, 10000).ok());
  ASSERT_TRUE(accepted.get().ok());
  const Bytes configuration = Configuration();
  ASSERT_TRUE(old_bridge->Send(configuration.data(), configuration.size(), 0).ok());
  ASSERT_TRUE(worker.WaitForWorkerInitialConfiguration(nullptr, 0, 10000).ok());
  ASSERT_TRUE(old_bridge->Recv().ok());  // worker ready

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::vector<std::uint64_t>> at_old, at_new;  // worker's seqs per stream
  std::uint64_t last_messages_at_old = 0, after_last = 0, garbled = 0;
  std::uint64_t worker_sent_total = 0;
  bool worker_done = false;
  std::vector<std::string> failures;

  std::thread old_reader([&] {
    for (;;) {
      auto received = old_bridge->Recv();
      if (!received.ok()) return;
      const Bytes bytes = ToBytes(received.value().payload);
      std::lock_guard lock(mutex);
      if (bytes == Bytes{0x42, 0x00}) {
        ++last_messages_at_old;
      } else if (auto n = ReadNumbered(1, bytes); n && n->stream < kStreams) {
        // Each stream's last message follows everything sent on it.
        if (last_messages_at_old == kStreams) ++after_last;
        at_old[n->stream].push_back(n->seq);
      } else {
        ++garbled;
      }
      changed.notify_all();
    }
  });
  auto new_accepted = std::async(std::launch::async, [&] { return new_bridge->Accept(30000); });
  std::thread new_reader([&] {
    if (!new_accepted.get().ok()) return;
    for (;;) {
      auto received = new_bridge->Recv();
      if (!received.ok()) return;
      const Bytes bytes = ToBytes(received.value().payload);
      std::lock_guard lock(mutex);
      if (auto n = ReadNumbered(1, bytes); n && n->stream < kStreams) {
        at_new[n->stream].push_back(n->seq);
      } else {
        ++garbled;
      }
      changed.notify_all();
    }
  });

  // The worker's writer: keeps sending until the new bridge has taken 300
  // messages, so traffic flows to the old bridge before and to the new one
  // after the move.
  std::thread writer([&] {
    std::vector<std::uint64_t> next(kStreams, 0);
    for (std::uint64_t i = 0; i < 200000; ++i) {
      const std::uint64_t stream = i % kStreams;
      const Bytes bytes = MakeNumbered(1, {0, stream, next[stream]});
      if (auto sent = worker.Send(bytes.data(), bytes.size(), stream); !sent.ok()) {
        std::lock_guard lock(mutex);
        failures.push_back("worker send: " + Text(sent));
        break;
      }
      ++next[stream];
      std::lock_guard lock(mutex);
      ++worker_sent_total;
      std::uint64_t at_new_count = 0;
      for (auto& [s, seqs] : at_new) at_new_count += seqs.size();
      if (at_new_count >= 300) break;
    }
    std::lock_guard lock(mutex);
    worker_done = true;
    changed.notify_all();
  });

  // The worker's reader.
  std::map<std::uint64_t, std::vector<Numbered>> at_worker;
  constexpr std::uint64_t kFromNew = 100;  // per stream
  std::thread reader([&] {
    std::uint64_t from_new = 0;
    while (from_new < kFromNew * kStreams) {
      auto received = worker.Recv();
      if (!received.ok()) {
        std::lock_guard lock(mutex);
        failures.push_back("worker receive: " + Text(received));
        return;
      }
      auto n = ReadNumbered(2, ToBytes(received.value().payload));
      if (!n) {
        std::lock_guard lock(mutex);
        ++garbled;
        continue;
      }
      at_worker[n->stream].push_back(*n);
      if (n->origin == 1) ++from_new;
    }
  });

  // The old bridge: some traffic, change_bridge, more traffic until the
  // worker's last message has come on every stream, then its own last
  // message on each stream.
  std::vector<std::uint64_t> old_next(kStreams, 0);
  auto old_sends = [&](std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t stream = i % kStreams;
      const Bytes bytes = MakeNumbered(2, {0, stream, old_next[stream]++});
      ASSERT_TRUE(old_bridge->Send(bytes.data(), bytes.size(), stream).ok());
    }
  };
  old_sends(90);
  const Bytes change = ChangeBridge(new_address->port());
  ASSERT_TRUE(old_bridge->Send(change.data(), change.size(), 0).ok());
  for (int round = 0; round < 100000; ++round) {
    old_sends(3);
    std::lock_guard lock(mutex);
    if (last_messages_at_old == kStreams) break;
  }
  // The new bridge talks before the old one has finished: its messages
  // must wait behind the old bridge's.
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !at_new.empty(); }))
        << ::testing::PrintToString(failures);
  }
  for (std::uint64_t i = 0; i < kFromNew * kStreams; ++i) {
    const std::uint64_t stream = i % kStreams;
    const Bytes bytes = MakeNumbered(2, {1, stream, i / kStreams});
    ASSERT_TRUE(new_bridge->Send(bytes.data(), bytes.size(), stream).ok());
    if (i == kFromNew) {
      // Half of the new bridge's messages queued: now the old bridge ends.
      for (std::uint32_t s = 0; s < kStreams; ++s) {
        ASSERT_TRUE(old_bridge->Send(LastFromOldBridge().data(), LastFromOldBridge().size(), s).ok());
      }
    }
  }
  reader.join();
  writer.join();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
      std::uint64_t total = 0;
      for (auto& [s, seqs] : at_old) total += seqs.size();
      for (auto& [s, seqs] : at_new) total += seqs.size();
      return worker_done && total == worker_sent_total;
    }));
  }
  worker.Shutdown();
  old_bridge->Shutdown(transport::ShutdownType::kBoth);
  new_bridge->Shutdown(transport::ShutdownType::kBoth);
  old_reader.join();
  new_reader.join();

  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_EQ(garbled, 0u);
  EXPECT_EQ(last_messages_at_old, kStreams);
  EXPECT_EQ(after_last, 0u);
  for (std::uint64_t stream = 0; stream < kStreams; ++stream) {
    // Worker to bridges: the old bridge's part, then the new one's, 0..n-1.
    std::vector<std::uint64_t> joined = at_old[stream];
    joined.insert(joined.end(), at_new[stream].begin(), at_new[stream].end());
    EXPECT_FALSE(at_old[stream].empty()) << stream;
    EXPECT_FALSE(at_new[stream].empty()) << stream;
    for (std::uint64_t i = 0; i < joined.size(); ++i) {
      ASSERT_EQ(joined[i], i) << "stream " << stream;
    }
    // Bridges to worker: every old message in order, then every new one.
    const auto& got = at_worker[stream];
    ASSERT_EQ(got.size(), old_next[stream] + kFromNew) << stream;
    for (std::uint64_t i = 0; i < got.size(); ++i) {
      const bool from_old = i < old_next[stream];
      EXPECT_EQ(got[i].origin, from_old ? 0u : 1u) << stream << " " << i;
      EXPECT_EQ(got[i].seq, from_old ? i : i - old_next[stream]) << stream << " " << i;
    }
  }
}

// A transport whose Connect waits for the test's signal, its own shutdown
// or the end of its time-out before connecting the in-process transport
// inside.
class GatedTransport final : public transport::Transport {
 public:
  GatedTransport(std::shared_future<void> gate, std::atomic<int>* connects)
      : inner_(transport::InProcessParameters{}, QuietLogger()), gate_(std::move(gate)),
        connects_(connects) {}
  std::uint32_t StreamCount() const override { return inner_.StreamCount(); }
  transport::TransportResult Listen(const netcore::Address& address) override { return inner_.Listen(address); }
  transport::TransportResult Accept(std::uint64_t timeout_ms) override { return inner_.Accept(timeout_ms); }
  transport::TransportResult Connect(const netcore::Address& address, std::uint64_t timeout_ms) override {
    ++*connects_;
    {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      std::unique_lock lock(mutex_);
      while (!shut_ && gate_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline) {
        woken_.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    return inner_.Connect(address, timeout_ms);
  }
  void Shutdown(transport::ShutdownType type) override {
    // The inner transport first: a connect woken by the flag must find it
    // shut, or it would try the address and fail with another text.
    inner_.Shutdown(type);
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
    }
    woken_.notify_all();
  }
  transport::TransportResult Send(const std::uint8_t* data, std::uint64_t length, std::uint64_t stream) override {
    return inner_.Send(data, length, stream);
  }
  Result<transport::Message, ErrorCode> Recv() override { return inner_.Recv(); }

 private:
  transport::InProcess inner_;
  std::shared_future<void> gate_;
  std::atomic<int>* connects_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool shut_ = false;
};

// The worker's first transport, which refuses to send the last messages
// to the old bridge (as a transport that broke at that moment would).
class RefusingLastMessages final : public transport::Transport {
 public:
  RefusingLastMessages() : inner_(transport::InProcessParameters{}, QuietLogger()) {}
  std::uint32_t StreamCount() const override { return inner_.StreamCount(); }
  transport::TransportResult Listen(const netcore::Address& address) override { return inner_.Listen(address); }
  transport::TransportResult Accept(std::uint64_t timeout_ms) override { return inner_.Accept(timeout_ms); }
  transport::TransportResult Connect(const netcore::Address& address, std::uint64_t timeout_ms) override {
    return inner_.Connect(address, timeout_ms);
  }
  void Shutdown(transport::ShutdownType type) override { inner_.Shutdown(type); }
  transport::TransportResult Send(const std::uint8_t* data, std::uint64_t length, std::uint64_t stream) override {
    if (Bytes(data, data + length) == Bytes({0x42, 0x00})) {
      return MakeError(ErrorCode::TRANSPORT, "old bridge gone");
    }
    return inner_.Send(data, length, stream);
  }
  Result<transport::Message, ErrorCode> Recv() override { return inner_.Recv(); }

 private:
  transport::InProcess inner_;
};

// A worker on an in-process bridge; later transports from the factory
// connect only once `open_gate` is called.
class Migration : public ::testing::Test {
 protected:
  void Start(std::uint64_t timeout_ms) {
    static std::atomic<std::uint16_t> next_port{21000};
    port_ = next_port.fetch_add(3);
    bridge_ = std::make_unique<transport::InProcess>(transport::InProcessParameters{}, QuietLogger());
    ASSERT_TRUE(bridge_->Listen(Loopback(port_)).ok());
    ConnectionParameters parameters;
    parameters.timeout_ms = timeout_ms;
    std::shared_future<void> gate = gate_.get_future().share();
    worker_ = std::make_unique<Connection>(
        parameters, ThreadAffinityParameters{}, QuietLogger(), metrics_, BinaryLoggerParameters{},
        [this, gate, first = true]() mutable -> qsl::unique_ptr<transport::Transport> {
          if (first) {
            first = false;
            if (refuse_last_messages_) return qsl::make_unique<RefusingLastMessages>();
            return qsl::make_unique<transport::InProcess>(transport::InProcessParameters{}, QuietLogger());
          }
          ++made_;
          return qsl::make_unique<GatedTransport>(gate, &connects_);
        });
    ASSERT_TRUE(worker_->Connect(Loopback(port_), 1000).ok());
    ASSERT_TRUE(bridge_->Accept(1000).ok());
    BridgeSends(Configuration());
    ASSERT_TRUE(worker_->WaitForWorkerInitialConfiguration(nullptr, 0, 1000).ok());
    ASSERT_TRUE(bridge_->Recv().ok());
  }
  void OpenGate() { gate_.set_value(); }
  void BridgeSends(const Bytes& bytes) { ASSERT_TRUE(bridge_->Send(bytes.data(), bytes.size(), 0).ok()); }
  std::uint16_t new_port() const { return static_cast<std::uint16_t>(port_ + 1); }
  // Every later send and receive returns `text`.
  void ExpectEndedWith(const std::string& text) {
    for (int i = 0; i < 2; ++i) {
      const Bytes bytes = WireMessage().Message(1, WireMessage().Varint(1, 1)).bytes();
      EXPECT_EQ(Text(worker_->Send(bytes.data(), bytes.size(), 0)), text);
      auto received = worker_->Recv();
      ASSERT_FALSE(received.ok());
      EXPECT_EQ(Text(received), text);
    }
  }

  std::uint16_t port_ = 0;
  bool refuse_last_messages_ = false;  // the worker's first transport is RefusingLastMessages
  InternalMetrics metrics_;
  std::promise<void> gate_;
  std::atomic<int> made_{0};
  std::atomic<int> connects_{0};  // connects the gated transports have begun
  std::unique_ptr<transport::InProcess> bridge_;
  std::unique_ptr<Connection> worker_;
};

TEST_F(Migration, ConnectFailureEndsTheSession) {
  Start(5000);
  OpenGate();
  BridgeSends(ChangeBridge(new_port()));  // nobody listens there
  auto received = worker_->Recv();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().code, ErrorCode::REMOTE_SHUTDOWN);
  ExpectEndedWith("couldn't connect to new bridge: in-process connection rejected");
}

// The other ways the thread's move fails: each ends the session with its
// code and text, which every later call returns too.
TEST_F(Migration, AFailedMoveEndsTheSession) {
  struct Case {
    const char* name;
    bool refuse_last_messages;
    const char* host;  // of the new bridge
    ErrorCode code;
    std::string text;
  };
  const Case cases[] = {
      // Not a name any server could hold: refused without a query.
      {"new bridge's name not resolvable", false, "bad..name.quendalith.test",
       ErrorCode::RESOLUTION,
       "couldn't resolve migration target address bad..name.quendalith.test: "
       "Name or service not known"},
      {"last messages not sent to the old bridge", true, "127.0.0.1", ErrorCode::TRANSPORT,
       "couldn't complete migration: old bridge gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_ = std::promise<void>();
    refuse_last_messages_ = c.refuse_last_messages;
    Start(5000);
    OpenGate();
    transport::InProcess new_bridge(transport::InProcessParameters{}, QuietLogger());
    ASSERT_TRUE(new_bridge.Listen(Loopback(new_port())).ok());
    BridgeSends(ChangeBridge(new_port(), c.host));
    auto received = worker_->Recv();
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().code, c.code);
    EXPECT_EQ(Text(received), c.text);
    ExpectEndedWith(c.text);
    worker_.reset();
  }
}

TEST_F(Migration, OldBridgeSilentPastTheBudgetEndsTheSession) {
  Start(300);
  OpenGate();
  transport::InProcess new_bridge(transport::InProcessParameters{}, QuietLogger());
  ASSERT_TRUE(new_bridge.Listen(Loopback(new_port())).ok());
  BridgeSends(ChangeBridge(new_port()));
  auto received = worker_->Recv();  // the old bridge never ends
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().code, ErrorCode::TIMEOUT);
  ExpectEndedWith("migration timed out while waiting for last message");
}

// Each of these ends the session at the receiving thread, with the text
// every later call returns too.
TEST_F(Migration, RefusedBridgeMessagesEndTheSession) {
  struct Case {
    const char* name;
    std::vector<Bytes> from_bridge;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"second change while the first connects",
       {ChangeBridge(40001), ChangeBridge(40002)},
       "received change bridge message while a migration is already in progress"},
      {"port above 65535", {ChangeBridge(70000)},
       "received change bridge message with port 70000 out of range (at most 65535)"},
      {"last message outside a migration", {LastFromOldBridge()},
       "received unexpected last message from old bridge"},
      {"last message before the new bridge connected", {ChangeBridge(40003), LastFromOldBridge()},
       "received unexpected last message from old bridge before the new bridge was connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_ = std::promise<void>();
    Start(5000);
    for (const Bytes& bytes : c.from_bridge) BridgeSends(bytes);
    auto received = worker_->Recv();
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(Text(received), c.text);
    ExpectEndedWith(c.text);
    worker_.reset();  // the gated connect ends with the session's shutdown
  }
}

// After a completed switch the new bridge may move the worker again; each
// hop's messages reach the worker in order and none of the migration
// messages does.
TEST_F(Migration, SwitchesTwiceInARow) {
  Start(60000);
  OpenGate();
  transport::InProcess* from = bridge_.get();
  std::vector<std::unique_ptr<transport::InProcess>> bridges;
  for (std::uint16_t hop = 1; hop <= 2; ++hop) {
    SCOPED_TRACE(hop);
    auto to = std::make_unique<transport::InProcess>(transport::InProcessParameters{}, QuietLogger());
    const auto to_port = static_cast<std::uint16_t>(port_ + hop);
    ASSERT_TRUE(to->Listen(Loopback(to_port)).ok());
    const Bytes change = ChangeBridge(to_port);
    ASSERT_TRUE(from->Send(change.data(), change.size(), 0).ok());
    auto received = std::async(std::launch::async, [&] { return worker_->Recv(); });
    ASSERT_TRUE(to->Accept(5000).ok());
    auto last = from->Recv();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(ToBytes(last.value().payload), Bytes({0x42, 0x00}));
    const Bytes from_new = MakeNumbered(2, {hop, 0, 1});
    ASSERT_TRUE(to->Send(from_new.data(), from_new.size(), 0).ok());
    const Bytes from_old = MakeNumbered(2, {hop - 1u, 0, 0});
    ASSERT_TRUE(from->Send(from_old.data(), from_old.size(), 0).ok());
    ASSERT_TRUE(from->Send(LastFromOldBridge().data(), LastFromOldBridge().size(), 0).ok());
    auto first = received.get();
    ASSERT_TRUE(first.ok()) << Text(first);
    EXPECT_EQ(ToBytes(first.value().payload), from_old);
    auto second = worker_->Recv();
    ASSERT_TRUE(second.ok()) << Text(second);
    EXPECT_EQ(ToBytes(second.value().payload), from_new);
    // The worker's sends now reach the new bridge.
    const Bytes ping = MakeNumbered(1, {hop, 0, 2});
    ASSERT_TRUE(worker_->Send(ping.data(), ping.size(), 0).ok());
    auto at_new = to->Recv();
    ASSERT_TRUE(at_new.ok());
    EXPECT_EQ(ToBytes(at_new.value().payload), ping);
    from = to.get();
    bridges.push_back(std::move(to));
  }
  EXPECT_EQ(made_.load(), 2);
  worker_.reset();
}

// How long `action` takes.
template <typename Action>
std::chrono::steady_clock::duration Timed(Action action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::steady_clock::now() - start;
}

// The budget the two tests below give a migration, and the bound they
// allow for what must end at once instead of waiting it out.
constexpr std::uint64_t kLongBudgetMs = 60000;
constexpr auto kPrompt = std::chrono::seconds(5);

// The thread waits for the old bridge's last message with a long budget;
// shutting the session down wakes the application's receive, and
// destroying the connection ends the thread's wait at once, with no
// migration error stored: the calls report the shutdown.
TEST_F(Migration, DestroyingTheConnectionEndsAWaitingMigration) {
  Start(kLongBudgetMs);
  OpenGate();
  transport::InProcess new_bridge(transport::InProcessParameters{}, QuietLogger());
  ASSERT_TRUE(new_bridge.Listen(Loopback(new_port())).ok());
  BridgeSends(ChangeBridge(new_port()));
  auto received = std::async(std::launch::async, [&] { return worker_->Recv(); });
  ASSERT_TRUE(new_bridge.Accept(5000).ok());
  auto last = bridge_->Recv();  // the worker's last message: the thread now waits
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(ToBytes(last.value().payload), Bytes({0x42, 0x00}));
  worker_->Shutdown();
  ASSERT_EQ(received.wait_for(kPrompt), std::future_status::ready);
  auto ended = received.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(Text(ended), "transport was shut down locally");
  ExpectEndedWith("transport was shut down locally");
  EXPECT_LT(Timed([&] { worker_.reset(); }), kPrompt);
  EXPECT_EQ(made_.load(), 1);
}

// Destroyed while the new transport's connect is held back: the shutdown
// reaches the connecting transport, whose failed connect becomes the
// stored error, and the thread ends at once instead of at the connect's
// time-out.
TEST_F(Migration, DestroyingTheConnectionEndsAConnectingMigration) {
  Start(kLongBudgetMs);
  BridgeSends(ChangeBridge(new_port()));
  auto received = std::async(std::launch::async, [&] { return worker_->Recv(); });
  // Made is not yet connecting: a shutdown before the connect begins ends
  // the thread without one, and stores no connect failure.
  while (connects_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string stored = "couldn't connect to new bridge: transport was shut down locally";
  const auto deadline = std::chrono::steady_clock::now() + kPrompt;
  worker_->Shutdown();
  // The receive wakes with the shutdown or with the failed migration,
  // whichever comes first; then every call reports the migration's error.
  ASSERT_EQ(received.wait_until(deadline), std::future_status::ready);
  EXPECT_FALSE(received.get().ok());
  const Bytes bytes = WireMessage().Message(1, WireMessage().Varint(1, 1)).bytes();
  std::string sent;
  while ((sent = Text(worker_->Send(bytes.data(), bytes.size(), 0))) != stored &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(sent, stored);
  auto after = worker_->Recv();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().code, ErrorCode::LOCAL_SHUTDOWN);
  ExpectEndedWith(stored);
  EXPECT_LT(Timed([&] { worker_.reset(); }), kPrompt);
}

// Destroyed while the look-up of the new bridge's host name waits for a
// name server that never answers: the thread stops waiting at once instead
// of at the resolver's time-out, and stores no migration error. The whole
// session runs on the resolver's thread, so that every thread it starts
// sees the private name server.
TEST_F(Migration, DestroyingTheConnectionEndsAMigrationStillLookingUp) {
  const bool ran = SilentResolver::RunWithSilentResolver([this](SilentResolver& resolver) {
    Start(kLongBudgetMs);
    BridgeSends(ChangeBridge(new_port(), SilentResolver::kHost));
    auto received = std::async(std::launch::async, [&] { return worker_->Recv(); });
    const auto asked_by = std::chrono::steady_clock::now() + kPrompt;
    while (resolver.Queries() == 0 && std::chrono::steady_clock::now() < asked_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(resolver.Queries(), 1) << "the look-up did not reach the private name server";
    worker_->Shutdown();
    ASSERT_EQ(received.wait_for(kPrompt), std::future_status::ready);
    EXPECT_FALSE(received.get().ok());
    EXPECT_LT(Timed([&] { worker_.reset(); }), kPrompt);
    EXPECT_EQ(made_.load(), 0);
  });
  if (!ran) GTEST_SKIP() << "no private network and mount namespaces (needs root)";
}

}  // namespace
}  // namespace quendalith::shunt::legacy
