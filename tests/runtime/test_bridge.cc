/*
 * Serves one legacy worker from a background thread and passes what happens to the test threads.
 * Start creates the session, binds it, learns the port and launches Run, which accepts the worker,
 * greets it or installs migration caches, and stays in Receive until the connection ends. Results
 * come back through ready_, token_, received_ and end_, guarded by mutex_ and announced on
 * changed_, where the Wait methods sleep. Sends from tests take a separate send_mutex_; where both
 * are held, send_mutex_ is taken first.
 */
#include "tests/runtime/test_bridge.h"

#include <span>
#include <thread>

#include "shunt/legacy/kcp.h"
#include "shunt/legacy/raknet.h"
#include "tests/runtime/wire_message.h"

namespace quendalith::testing {

// Each flag becomes its own field 2, while the attributes share a single field 4: the default
// options give one flag entry, mode=test, and one attribute, physics.
TestBridge::Bytes TestBridge::ConfigurationMessage(const Options& options) {
  WireMessage configuration;
  for (const auto& [name, value] : options.flags) {
    configuration.Message(2, WireMessage().Bytes(1, name).Bytes(2, value));
  }
  configuration.Bytes(3, options.worker_id);
  WireMessage attributes;
  for (const std::string& attribute : options.attributes) attributes.Bytes(1, attribute);
  configuration.Message(4, attributes);
  // Entries are written even when their format is 0, so the map can state a zero that field 7
  // below leaves out.
  for (const auto& [component, format] : options.component_diff_settings) {
    configuration.Message(6, WireMessage().Varint(1, component).Varint(2, format));
  }
  if (options.component_diff_default != 0) configuration.Varint(7, options.component_diff_default);
  return WireMessage().Message(13, configuration).bytes();
}

std::unique_ptr<TestBridge> TestBridge::Start(const Options& options, std::string* error) {
  std::unique_ptr<TestBridge> bridge(new TestBridge());
  shunt::LegacyCommonParameters parameters;
  parameters.transport_type = options.kcp ? 3 : options.transport_type;
  parameters.tcp.multiplex_level = options.multiplex_level;
  if (options.kcp) parameters.kcp = *options.kcp;
  // The spans point into the strings of options without copying, so options must outlive the use
  // of parameters.
  const auto bytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  parameters.server_certificate = bytes(options.certificate);
  parameters.server_private_key = bytes(options.private_key);
  shunt::BinaryLoggerParameters no_log;
  auto session = shunt::CreateLegacyConnection(shunt::legacy::ConnectionType::kServer, parameters,
                                               bridge->logger_, bridge->metrics_, no_log, false);
  if (!session.ok()) {
    if (error != nullptr) *error = std::string(session.message());
    return nullptr;
  }
  bridge->session_ = std::move(session.value());
  auto listened = bridge->session_->Listen(
      shunt::netcore::detail::LoopbackAddress(shunt::netcore::Address::Family::IPV4, 0));
  if (!listened.ok()) {
    if (error != nullptr) *error = std::string(listened.message());
    return nullptr;
  }
  shunt::transport::Transport* transport = bridge->session_->current_instance()->transport.get();
  if (auto* tcp = dynamic_cast<shunt::transport::Tcp*>(transport); tcp != nullptr) {
    auto address = tcp->listening_address();
    if (address) bridge->port_ = address->port();
  } else if (auto* kcp = dynamic_cast<shunt::transport::Kcp*>(transport); kcp != nullptr) {
    auto address = kcp->local_address();
    if (address) bridge->port_ = address->port();
  } else if (auto* raknet = dynamic_cast<shunt::transport::RakNet*>(transport); raknet != nullptr) {
    bridge->port_ = raknet->listening_port();
  }
  // Still 0 when the transport is none of the three types or could not tell its address.
  if (bridge->port_ == 0) {
    if (error != nullptr) *error = "no listening address";
    return nullptr;
  }
  // Launched last, so session_ is in place before Run uses it without a lock. std::thread copies
  // options, so the caller's may go away.
  bridge->thread_ = std::thread(&TestBridge::Run, bridge.get(), options);
  return bridge;
}

TestBridge::~TestBridge() {
  Close();
  if (thread_.joinable()) thread_.join();
}

void TestBridge::Run(Options options) {
  const auto end = [&](std::string text) {
    std::lock_guard lock(mutex_);
    end_ = std::move(text);
    changed_.notify_all();
  };
  if (auto accepted = session_->Accept(30000); !accepted.ok()) {
    return end(std::string(accepted.message()));
  }
  if (options.migration_target) {
    // The message is built and parsed back here, not sent, so the caches get the settings a
    // greeting would have described.
    auto settings = shunt::legacy::ParseInitialConfiguration(ConfigurationMessage(options));
    if (!settings.ok()) return end(std::string(settings.message()));
    auto enabled = session_->current_instance()->SetupAndEnableCaches(settings.value());
    if (!enabled.ok()) return end(std::string(enabled.message()));
    std::lock_guard lock(mutex_);
    ready_ = true;
    changed_.notify_all();
  } else if (!Greet(options)) {
    return;
  }
  Receive(options);
}

bool TestBridge::Greet(const Options& options) {
  const auto end = [&](std::string text) {
    std::lock_guard lock(mutex_);
    end_ = std::move(text);
    changed_.notify_all();
    return false;
  };
  const Bytes first = options.first_message ? *options.first_message : ConfigurationMessage(options);
  if (auto sent = session_->Send(first.data(), first.size(), 0); !sent.ok()) {
    return end(std::string(sent.message()));
  }
  auto ready = session_->WaitForWorkerReady();
  if (!ready.ok()) return end(std::string(ready.message()));
  {
    // ready_ and token_ change under one lock, so WaitReady cannot return true with a token not
    // yet stored.
    std::lock_guard lock(mutex_);
    ready_ = true;
    if (ready.value()) token_.assign(ready.value()->begin(), ready.value()->end());
    changed_.notify_all();
  }
  return true;
}

void TestBridge::Receive(const Options& options) {
  const auto end = [&](std::string text) {
    std::lock_guard lock(mutex_);
    end_ = std::move(text);
    changed_.notify_all();
  };
  for (;;) {
    while (!reading_.load() && !closed_.load()) std::this_thread::sleep_for(milliseconds(1));
    // The pause above is checked only between calls, so after SetReading(false) a Recv already
    // waiting may still deliver one message. Closing lifts the pause so that Recv can report the
    // end.
    auto message = session_->Recv();
    if (!message.ok()) return end(std::string(message.message()));
    if (message.value().eof) {
      // The worker's last message came on every stream: hand it over.
      const Bytes last = WireMessage().Marker(12).bytes();
      // Held over the whole loop, so no message from Send comes between the markers: with
      // StreamCount() 3, streams 0, 1 and 2 get theirs in one go.
      std::lock_guard send_lock(send_mutex_);
      auto& transport = *session_->current_instance()->transport;
      for (std::uint32_t stream = 0; stream < transport.StreamCount(); ++stream) {
        if (auto sent = transport.Send(last.data(), last.size(), stream); !sent.ok()) {
          return end(std::string(sent.message()));
        }
      }
      return end("migrated");
    }
    // This thread alone counts: a store, not a locked add, on the line
    // that waiting tests poll.
    received_count_.store(received_count_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
    // Already counted above, so received_count() rises in both modes and can run ahead of the
    // queue.
    if (options.count_only) continue;
    std::lock_guard lock(mutex_);
    received_.emplace_back(message.value().payload.begin(), message.value().payload.end());
    changed_.notify_all();
  }
}

// Tests ready_ alone: a connection that ends during the greeting is waited on for the whole
// timeout, and one that ends later still counts as ready.
bool TestBridge::WaitReady(milliseconds timeout, std::string* token) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return ready_; })) return false;
  if (token != nullptr) *token = token_;
  return true;
}

bool TestBridge::Send(const Bytes& message, std::uint64_t stream) {
  std::lock_guard lock(send_mutex_);
  return session_->Send(message.data(), message.size(), stream).ok();
}

bool TestBridge::ChangeBridge(std::uint16_t port, const std::string& host) {
  if (!WaitReady(milliseconds(0))) return false;
  if (!session_->BeginMigrationAsOldBridge().ok()) return false;
  // The session refuses to send this member itself: it goes on the
  // transport directly.
  const Bytes change =
      WireMessage().Message(11, WireMessage().Bytes(1, host).Bytes(2, host).Varint(3, port)).bytes();
  std::lock_guard lock(send_mutex_);
  return session_->current_instance()->transport->Send(change.data(), change.size(), 0).ok();
}

// Messages queued before the connection ended can still be taken afterwards, since the end does
// not clear received_.
std::optional<TestBridge::Bytes> TestBridge::WaitForMessage(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
  Bytes message = std::move(received_.front());
  received_.pop_front();
  return message;
}

std::optional<std::string> TestBridge::WaitForEnd(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return end_.has_value(); })) return std::nullopt;
  return end_;
}

bool TestBridge::SendRawKcpDatagram(const Bytes& payload) {
  auto* kcp = dynamic_cast<shunt::transport::Kcp*>(session_->current_instance()->transport.get());
  if (kcp == nullptr || kcp->connection() == nullptr) return false;
  auto& session = kcp->connection()->session();
  session.session_manager().Send(session.session(),
                                 shunt::datagram::ByteBuffer(payload.data(), payload.size()));
  return true;
}

void TestBridge::Close() {
  // Set before the shutdown so that a paused Receive goes on to Recv and the destructor's join is
  // not left waiting on the pause. The destructor calls Close again after a test did, so this may
  // run twice.
  closed_.store(true);
  session_->Shutdown();
}

// The end waited for comes from Receive, so with reading paused the whole timeout may pass; Close
// follows either way.
void TestBridge::CloseGracefully(milliseconds timeout) {
  session_->current_instance()->transport->Shutdown(shunt::transport::ShutdownType::kSend);
  (void)WaitForEnd(timeout);
  Close();
}

}  // namespace quendalith::testing
