/*
 * Carries messages over one or more TCP sockets, with a LEB128 length prefix in front of each
 * received message. Connect, or Listen and then Accept, gathers the sockets, and Install puts them
 * in place with their writer, selectors and receive buffers; connected_ is set after that, and
 * Send, Recv and Flush test it before touching that state. Send picks a socket and hands the frame
 * to the writer, whose failures come back through OnWriteFailure. Recv takes whole messages from
 * the buffers and calls ReadPass when none is complete. mutex_ orders set-up against Shutdown;
 * failure_mutex_ guards the recorded write failure.
 */
#include "shunt/legacy/tcp.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <span>
#include <system_error>
#include <thread>

#include "foundations/basic_timeout.h"
#include "foundations/isprintf.h"
#include "foundations/thread_affinity.h"
#include "shunt/legacy/leb128.h"
#include "shunt/tcp/convert_socket_error_code.h"

namespace quendalith::shunt::transport {
namespace {

using logging::Category;
using logging::Level;
using Placeholder = result_detail::PlaceholderT;

// The return after the switch covers a value outside the named enumerators; without a default
// label, a compiler can still warn when an enumerator is added.
const char* FamilyName(netcore::Address::Family family) {
  switch (family) {
    case netcore::Address::Family::IPV4: return "ipv4";
    case netcore::Address::Family::IPV6: return "ipv6";
    case netcore::Address::Family::UNSPECIFIED: return "unspec";
  }
  return "unknown";
}

// The socket error under its converted code, with our context in front.
ErrorT<ErrorCode> SocketError(const ErrorT<netcore::ErrorCode>& error, std::string_view context) {
  return ConvertSocketError(error, context);
}

// Up to this many spans are laid out on Send's stack before it turns to the heap. The insert
// functions in stream_marks.cc produce one or two.
constexpr std::size_t kInlineSpans = 8;

}  // namespace

// An empty insert function is allowed and selects Send's direct path, which passes the message on
// unchanged.
Tcp::Tcp(const TcpParameters& parameters, const ThreadAffinityParameters& affinity,
         std::uint64_t max_message_size, const logging::Logger& logger, InsertFunction insert)
    : parameters_(parameters),
      affinity_(affinity),
      max_message_size_(max_message_size),
      logger_(logger),
      insert_(std::move(insert)) {}

// The writer's failure callback captures this and uses sockets_ and send_failure_, so the writer
// is destroyed here, while those members still exist.
Tcp::~Tcp() {
  Shutdown(ShutdownType::kBoth);
  // The sockets are shut down: a write in progress has ended.
  writer_.reset();
}

// Socket options are best effort: a refused option is ignored and the connection goes on without
// it.
void Tcp::SetupSocket(const netcore::TcpSocket& socket) const {
  (void)socket.SetKeepalive(true, 60000, 60000, 5);
  (void)socket.SetTcpNodelay(parameters_.no_delay != 0);
  // A configured size of 0 leaves the system's own buffer size in place, for sending and receiving
  // alike.
  if (parameters_.send_buffer_size != 0) (void)socket.SetSendBufferSize(parameters_.send_buffer_size);
  if (parameters_.receive_buffer_size != 0) {
    (void)socket.SetRecvBufferSize(parameters_.receive_buffer_size);
  }
}

// Expects mutex_ to be held, as Install does. Everything is built in locals first, so an error
// return leaves the members as they were and the transport can still be set up later.
TransportResult Tcp::CreateSocketData(qsl::vector<netcore::TcpSocket> sockets) {
  qsl::vector<netcore::Selector> selectors(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    selectors[i].tcp_socket = &sockets[i];
    selectors[i].wanted = netcore::Selector::kReadable;
  }
  auto set = netcore::SelectorSet::Create(selectors.data(), selectors.size());
  if (!set.ok()) return SocketError(set.error(), "TCP select setup failed");
  qsl::unique_ptr<TcpBatchWriter> writer;
  // Starting a std::thread reports failure as std::system_error and allocation as std::bad_alloc;
  // both become transport errors here, so Install's caller gets a result to return.
  try {
    // Moving the vector below keeps its heap storage, so the span stays valid.
    writer = qsl::make_unique<TcpBatchWriter>(
        std::span<const netcore::TcpSocket>(sockets.data(), sockets.size()),
        affinity_.send_threads_affinity_mask,
        [this](std::size_t socket, const ErrorT<netcore::ErrorCode>& error) {
          OnWriteFailure(socket, error);
        });
    // A null result is turned into the exception, so that both ways of running out of memory end
    // in the one handler below.
    if (writer == nullptr) throw std::bad_alloc();
  } catch (const std::system_error& error) {
    return MakeError(ErrorCode::TRANSPORT,
                     qsl::string("TCP writer thread could not start: ") + error.what());
  } catch (const std::bad_alloc&) {
    return MakeError(ErrorCode::TRANSPORT, "TCP send buffers could not be allocated");
  }
  // Moving the vectors keeps their heap storage, so the set's pointer and
  // the entries' socket pointers stay valid.
  sockets_ = std::move(sockets);
  selectors_ = std::move(selectors);
  // One receive buffer per socket, under the same index as its selector; TakeBuffered and ReadInto
  // rely on the match.
  buffers_.assign(sockets_.size(), ReceiveBuffer{});
  selector_set_.emplace(std::move(set.value()));
  writer_ = std::move(writer);
  return {};
}

TransportResult Tcp::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("Tcp::Connect to %s with timeout %llu ms", address.string().c_str(),
                         static_cast<unsigned long long>(timeout_ms));
  });
  if (auto refused = Refusal(Need::kIdle); !refused.ok()) return Fail(refused.error());
  const std::size_t count = parameters_.multiplex_level;
  if (count == 0) return Fail(KInvalidMultiplexLevel());
  // One deadline covers the whole call. Each stream's thread asks for the time remaining when it
  // starts connecting, so the streams share the timeout and do not add theirs up.
  const BasicTimeout<> deadline(timeout_ms);
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("creating %zu TCP streams with family %s", count,
                         FamilyName(address.family()));
  });
  qsl::vector<netcore::TcpSocket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto socket = netcore::TcpSocket::Create(address.family());
    if (!socket.ok()) return Fail(SocketError(socket.error(), "TCP socket creation failed"));
    (void)socket.value().SetReusePort(true);
    sockets.push_back(std::move(socket.value()));
  }
  bool interrupted = false;
  {
    // Shutdown stores its flags before it takes mutex_, and the flags are read here under that
    // mutex. So either this test sees a full shutdown, or the Shutdown that follows finds
    // connecting_ and wakes the sockets. A shutdown of one direction does not stop the connect;
    // Install applies it later.
    std::lock_guard lock(mutex_);
    interrupted = send_shutdown_.load() && receive_shutdown_.load();
    if (!interrupted) connecting_ = &sockets;
  }
  if (interrupted) {
    return Fail(MakeError(ErrorCode::LOCAL_SHUTDOWN,
                          "Tcp::Connect was interrupted by local Tcp::Shutdown"));
  }
  // However Connect leaves from here (out of memory included), a Shutdown
  // must no longer reach the sockets it is about to free.
  struct ForgetSockets {
    Tcp& tcp;
    ~ForgetSockets() {
      std::lock_guard lock(tcp.mutex_);
      tcp.connecting_ = nullptr;
    }
  } forget{*this};
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("connecting %zu TCP streams with timeout %llu ms", count,
                         static_cast<unsigned long long>(deadline.time_remaining_ms()));
  });
  // Each thread writes just its own element, and the elements are read after the joins, so no lock
  // is needed. An entry left empty means that no error was recorded for that stream.
  qsl::vector<std::optional<ErrorT<netcore::ErrorCode>>> results(count);
  // A stream's thread without memory for its outcome fails the connect.
  qsl::vector<std::uint8_t> out_of_memory(count, 0);
  {
    qsl::vector<std::thread> threads;
    // With the room reserved, emplace_back does not reallocate while threads are being started.
    threads.reserve(count);
    // Destroying a std::thread that is still joinable ends the process, and the running threads
    // use this function's locals. Both the normal and the failing path therefore join before
    // leaving.
    try {
      for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
          detail::SetCurrentThreadAffinityMask(affinity_.temporary_threads_affinity_mask);
          // An exception that escapes a thread's function ends the process, so running out of
          // memory is noted here and thrown again on the calling thread.
          try {
            auto connected = sockets[i].Connect(address, deadline.time_remaining_ms());
            if (!connected.ok()) results[i] = connected.error();
          } catch (const std::bad_alloc&) {
            out_of_memory[i] = 1;
          }
        });
      }
    } catch (...) {
      // No thread for a stream: those started end before the error leaves.
      for (std::thread& thread : threads) thread.join();
      throw;
    }
    for (std::thread& thread : threads) thread.join();
  }
  {
    // Cleared before the vector is moved into Install, so that a Shutdown cannot walk it during
    // the move. From here until Install takes the lock, a Shutdown leaves only its flags behind.
    std::lock_guard lock(mutex_);
    connecting_ = nullptr;
  }
  // Checked before the results: a stream that ran out of memory has an empty entry there and would
  // otherwise pass for connected.
  for (std::uint8_t failed : out_of_memory) {
    if (failed != 0) throw std::bad_alloc();
  }
  // The failure with the lowest index is reported: when streams 1 and 3 both fail, the caller
  // hears about stream 1.
  for (std::size_t i = 0; i < count; ++i) {
    if (!results[i]) continue;
    auto local = sockets[i].local_address();
    const qsl::string local_text = local.ok() ? local.value().string() : qsl::string("[unknown]");
    auto failed = SocketError(*results[i],
                              qsl::isprintf("TCP stream %zu failed to connect from %s to %s", i,
                                            local_text.c_str(), address.string().c_str()));
    // A refused connect is a network failure, as on every other stack, not
    // a refusal by the bridge.
    if (failed.code == ErrorCode::REMOTE_SHUTDOWN) failed.code = ErrorCode::TRANSPORT;
    return Fail(std::move(failed));
  }
  for (const netcore::TcpSocket& socket : sockets) SetupSocket(socket);
  if (auto installed = Install(Need::kIdle, std::move(sockets)); !installed.ok()) {
    return Fail(installed.error());
  }
  // Set last, because a thread that sees true goes on to use sockets_ and writer_ without taking
  // mutex_. Install refuses a second set of sockets, so the vector stays as it is from then on.
  connected_.store(true);
  logger_.Log(Category::kNetStatus, Level::kInfo, "Tcp::Connect successful");
  return {};
}

// The caller must hold mutex_. Installed sockets are tested first, so a listener that has already
// accepted reports being in use for either need. kIdle asks for no listener, kListening for one.
TransportResult Tcp::RefusalLocked(Need need) const {
  if (!sockets_.empty()) return KTransportAlreadyInUse();
  if (need == Need::kIdle && listening_) return KTransportAlreadyListening();
  if (need == Need::kListening && !listening_) return KTransportNotListening();
  return {};
}

// An early answer that spares the caller needless socket work. The state can change once the lock
// is released, so Install and Listen test again under the lock with which they store their
// sockets.
TransportResult Tcp::Refusal(Need need) {
  std::lock_guard lock(mutex_);
  return RefusalLocked(need);
}

// The test and the installation share one lock, so of two racing calls just one gets its sockets
// in; the other's are freed and it receives the refusal.
TransportResult Tcp::Install(Need need, qsl::vector<netcore::TcpSocket> sockets) {
  std::lock_guard lock(mutex_);
  if (auto refused = RefusalLocked(need); !refused.ok()) return refused;
  if (auto created = CreateSocketData(std::move(sockets)); !created.ok()) return created;
  if (need == Need::kIdle) {
    // A shutdown that came after the connect threads ended found no
    // socket to wake: apply it to the installed ones now.
    const bool send = send_shutdown_.load();
    // With the flags for sending set and receiving clear, for example, the new sockets are shut
    // down for SEND alone. Flags stored after these reads belong to a Shutdown that has yet to
    // take mutex_ and will find sockets_ filled.
    const bool receive = receive_shutdown_.load();
    if (send || receive) {
      const auto type = send && receive ? netcore::TcpSocket::ShutdownType::BOTH
                        : send          ? netcore::TcpSocket::ShutdownType::SEND
                                        : netcore::TcpSocket::ShutdownType::RECEIVE;
      for (const netcore::TcpSocket& socket : sockets_) (void)socket.Shutdown(type);
    }
  }
  return {};
}

TransportResult Tcp::Listen(const netcore::Address& address) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo,
                      [&] { return qsl::string("Tcp::Listen on ") + address.string(); });
  if (auto refused = Refusal(Need::kIdle); !refused.ok()) return Fail(refused.error());
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::string("creating TCP socket with family ") + FamilyName(address.family());
  });
  auto socket = netcore::TcpSocket::Create(address.family());
  if (!socket.ok()) return Fail(SocketError(socket.error(), "TCP socket creation failed"));
  (void)socket.value().SetReusePort(true);
  logger_.Log(Category::kNetStatus, Level::kInfo, "binding TCP socket");
  if (auto bound = socket.value().Bind(address); !bound.ok()) {
    return Fail(SocketError(bound.error(), "TCP bind failed"));
  }
  // The backlog leaves room for all streams of one peer to wait at once: a level of 4 asks for 4,
  // and a level of 0 is raised to 1.
  if (auto listened = socket.value().Listen(std::max<std::uint32_t>(parameters_.multiplex_level, 1));
      !listened.ok()) {
    return Fail(SocketError(listened.error(), "TCP listen failed"));
  }
  TransportResult refused;
  {
    // A concurrent Listen or Connect may have finished since the first test. The loser's socket is
    // closed on return, and the refusal goes through Fail after the lock is released.
    std::lock_guard lock(mutex_);
    refused = RefusalLocked(Need::kIdle);
    if (refused.ok()) listening_.emplace(std::move(socket.value()));
  }
  if (!refused.ok()) return Fail(refused.error());
  logger_.Log(Category::kNetStatus, Level::kInfo, "Tcp::Listen successful");
  return {};
}

// A missing listener and a failed address query both give nullopt, so callers cannot tell them
// apart.
std::optional<netcore::Address> Tcp::listening_address() {
  std::lock_guard lock(mutex_);
  if (!listening_) return std::nullopt;
  auto local = listening_->local_address();
  if (!local.ok()) return std::nullopt;
  return local.value();
}

TransportResult Tcp::Accept(std::uint64_t timeout_ms) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("Tcp::Accept with timeout %llu ms",
                         static_cast<unsigned long long>(timeout_ms));
  });
  const netcore::TcpSocket* listener = nullptr;
  TransportResult refused;
  {
    std::lock_guard lock(mutex_);
    refused = RefusalLocked(Need::kListening);
    // The pointer is used after the lock is released, because Accept can block and Shutdown needs
    // mutex_ to wake it. It stays valid since listening_, once filled, is neither replaced nor
    // reset by these methods.
    if (refused.ok()) listener = &*listening_;
  }
  if (!refused.ok()) return Fail(refused.error());
  const std::size_t count = parameters_.multiplex_level;
  if (count == 0) return Fail(KInvalidMultiplexLevel());
  const BasicTimeout<> deadline(timeout_ms);
  qsl::vector<netcore::TcpSocket> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    // Streams are accepted one after another from a single budget: with 1000 ms in all, if the
    // first takes 300 ms, the second may wait about 700 ms. If any accept fails, the sockets
    // gathered so far are released with the vector.
    const std::uint64_t left = deadline.time_remaining_ms();
    logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
      return qsl::isprintf("accepting on TCP stream %zu with timeout %llu ms", i,
                           static_cast<unsigned long long>(left));
    });
    auto accepted = listener->Accept(left);
    if (!accepted.ok()) {
      return Fail(SocketError(accepted.error(), qsl::isprintf("TCP stream %zu failed to accept", i)));
    }
    SetupSocket(accepted.value());
    sockets.push_back(std::move(accepted.value()));
  }
  if (auto installed = Install(Need::kListening, std::move(sockets)); !installed.ok()) {
    return Fail(installed.error());
  }
  connected_.store(true);
  logger_.Log(Category::kNetStatus, Level::kInfo, "Tcp::Accept successful");
  return {};
}

void Tcp::Shutdown(ShutdownType type) {
  // Also run by destructors: a log line without memory is dropped.
  try {
    logger_.LogComputed(Category::kNetStatus, Level::kInfo,
                        [&] { return qsl::string("Tcp::Shutdown with type ") + ShutdownTypeName(type); });
  } catch (const std::bad_alloc&) {
  }
  // The flags go up before the drain, so Send refuses new messages while the accepted ones are
  // written out, and a write cut off by this shutdown is recorded as a shutdown by OnWriteFailure.
  if (ShutsSend(type)) send_shutdown_.store(true);
  if (ShutsReceive(type)) receive_shutdown_.store(true);
  if (ShutsSend(type)) {
    // Just the pointer is fetched under the lock. Draining may take up to kShutdownDrainMs, and
    // holding mutex_ that long would block the set-up calls and other shutdowns.
    TcpBatchWriter* writer = nullptr;
    {
      std::lock_guard lock(mutex_);
      writer = writer_.get();
    }
    // Messages Send accepted go out before the end of stream; a peer that
    // reads nothing only delays the shutdown by the bounded wait.
    if (writer != nullptr) {
      (void)writer->Drain(std::chrono::milliseconds(kShutdownDrainMs));
      writer->Close();
    }
  }
  const auto direction = type == ShutdownType::kSend      ? netcore::TcpSocket::ShutdownType::SEND
                         : type == ShutdownType::kReceive ? netcore::TcpSocket::ShutdownType::RECEIVE
                                                          : netcore::TcpSocket::ShutdownType::BOTH;
  {
    // The lock keeps the connecting sockets alive during the loop, since Connect must take it to
    // clear connecting_ before freeing them. Shutting the listener down as well is meant for a
    // thread waiting in Accept.
    std::lock_guard lock(mutex_);
    if (connecting_ != nullptr) {
      for (const netcore::TcpSocket& socket : *connecting_) (void)socket.Shutdown(direction);
    }
    for (const netcore::TcpSocket& socket : sockets_) (void)socket.Shutdown(direction);
    if (listening_) (void)listening_->Shutdown(direction);
  }
  logger_.Log(Category::kNetStatus, Level::kInfo, "Tcp::Shutdown successful");
}

TransportResult Tcp::Send(const std::uint8_t* data, std::uint64_t length, std::uint64_t stream) {
  if (!connected_.load()) return Fail(KTransportNotConnected());
  const std::size_t count = sockets_.size();
  // The stream number is folded onto the sockets: with 4 of them, stream 6 goes out on socket 2.
  // The insert function is given this index, not the caller's number.
  const std::size_t k = count == 1 ? 0 : static_cast<std::size_t>(stream % count);
  if (!insert_) {
    // Without an insert function the message goes as it is (the client's
    // case): two spans, no gather list to build.
    if (length > 0xFFFFFFFFull) return Fail(KMessageTooLarge());
    if (send_shutdown_.load()) return Fail(KTransportWasShutdown());
    // An empty message becomes an empty span without looking at data, which may then be null.
    const std::span<const std::uint8_t> payload =
        length == 0 ? std::span<const std::uint8_t>()
                    : std::span<const std::uint8_t>(data, static_cast<std::size_t>(length));
    return WriteFramed(k, static_cast<std::uint32_t>(length), std::span(&payload, 1));
  }
  // The result stays in scope until WriteFramed returns, because the spans below may point into
  // its storage.
  const InsertResult inserted = insert_(data, length, static_cast<std::uint8_t>(k));
  if (inserted.pointers.size() != inserted.lengths.size()) {
    return Fail(MakeError(ErrorCode::PAYLOAD, "insert function returned invalid result"));
  }
  const std::size_t span_count = inserted.pointers.size();
  std::uint64_t total = 0;
  for (const std::uint64_t part : inserted.lengths) {
    // Compares with the room left, so the sum itself cannot overflow: at a total of 0xFFFFFFF0
    // there is room for 15 bytes, and a part of 16 is refused.
    if (part > 0xFFFFFFFFull - total) return Fail(KMessageTooLarge());
    total += part;
  }
  if (send_shutdown_.load()) return Fail(KTransportWasShutdown());
  std::array<std::span<const std::uint8_t>, kInlineSpans> inline_spans;
  qsl::vector<std::span<const std::uint8_t>> heap_spans;
  std::span<std::span<const std::uint8_t>> spans(inline_spans.data(), span_count);
  if (span_count > kInlineSpans) {
    heap_spans.resize(span_count);
    spans = std::span<std::span<const std::uint8_t>>(heap_spans);
  }
  for (std::size_t i = 0; i < span_count; ++i) {
    const std::uint64_t part = inserted.lengths[i];
    spans[i] = part == 0 ? std::span<const std::uint8_t>()
                         : std::span<const std::uint8_t>(inserted.pointers[i],
                                                         static_cast<std::size_t>(part));
  }
  return WriteFramed(k, static_cast<std::uint32_t>(total), spans);
}

// Acceptance does not mean the bytes are on the wire. A write that fails later shows up in a
// following Send, Flush or Recv through the recorded failure.
TransportResult Tcp::WriteFramed(std::size_t k, std::uint32_t length,
                                 std::span<const std::span<const std::uint8_t>> parts) {
  switch (writer_->WriteFramed(k, length, parts)) {
    case TcpBatchWriter::Outcome::kAccepted: return {};
    case TcpBatchWriter::Outcome::kClosed: return Fail(KTransportWasShutdown());
    case TcpBatchWriter::Outcome::kFailed: break;
  }
  return SendFailure();
}

void Tcp::BeginRun() {
  // writer_ is unset until Install, so calling this before a connection exists does nothing.
  if (connected_.load()) writer_->HoldWakes();
}

TransportResult Tcp::Flush() {
  if (!connected_.load()) return {};
  // After a local shutdown there is nothing left to write (the writer was
  // drained and closed then).
  if (writer_->Flush() != TcpBatchWriter::Outcome::kFailed) return {};
  return SendFailure();
}

void Tcp::OnWriteFailure(std::size_t k, const ErrorT<netcore::ErrorCode>& error) noexcept {
  ErrorT<ErrorCode> failure;
  // Read once, so that the recorded error and the decision to close the sockets agree even if a
  // shutdown starts in between.
  const bool shut_down = send_shutdown_.load();
  // On the writer thread, often because its memory ran out: without memory
  // for the text (or its log line) the failure is that, and the sockets
  // still close below.
  try {
    // Tested first because a local shutdown can itself make the write fail; the caller should then
    // see the shutdown, not a network error.
    if (shut_down) {
      failure = Fail(KTransportWasShutdown());
    } else if (TcpBatchWriter::IsOutOfMemory(error)) {
      failure = ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"};
    } else if (error.code == netcore::ErrorCode::INVALID_STATE) {
      failure = Fail(MakeError(
          ErrorCode::PAYLOAD,
          qsl::isprintf("TCP stream %zu sent too-large message: %s", k, error.message.c_str())));
    } else {
      failure = Fail(SocketError(error, qsl::isprintf("TCP stream %zu write failed", k)));
    }
  } catch (const std::bad_alloc&) {
    failure = ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"};
  }
  {
    // Stored before send_broken_ is set, so a Recv that sees the flag finds the cause in
    // SendFailure.
    std::lock_guard lock(failure_mutex_);
    send_failure_ = std::move(failure);
  }
  if (shut_down) return;
  // Nothing more can be sent in order: end the connection, so that the
  // receiving side reports the failure even when no Send follows.
  send_broken_.store(true);
  for (const netcore::TcpSocket& socket : sockets_) {
    (void)socket.Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
  }
}

ErrorT<ErrorCode> Tcp::SendFailure() {
  // Hands out a copy and leaves the original in place, so later calls report the same cause.
  // Without a recorded failure the answer is a shutdown.
  std::lock_guard lock(failure_mutex_);
  // Logged once, when the write failed.
  if (send_failure_) return *send_failure_;
  return KTransportWasShutdown();
}

// Returns true with a message taken, false when more bytes are needed, and an error when the
// stream cannot be used. On false or an error, head does not move, so the same bytes are looked at
// again next time.
Result<bool, ErrorCode> Tcp::TakeBuffered(std::size_t index, Message& message) {
  ReceiveBuffer& buffer = buffers_[index];
  // Unread bytes lie in [head, end); what follows end is room for the next read. A 300-byte
  // message starts with AC 02 and needs 302 bytes: with head 0 and end 303 it is taken, head
  // becomes 302 and one byte of the next message remains.
  const std::span<const std::uint8_t> bytes(buffer.bytes.data() + buffer.head,
                                            buffer.end - buffer.head);
  if (bytes.empty()) return false;
  const Leb128Prefix prefix = DecodeLeb128(bytes);
  if (prefix.state == Leb128Prefix::State::kIncomplete) return false;
  if (prefix.state == Leb128Prefix::State::kTooLarge) {
    return Fail(MakeError(ErrorCode::PAYLOAD,
                          qsl::isprintf("TCP stream %zu received too-large length prefix", index)));
  }
  // Checked as soon as the prefix is complete, before waiting for the body, so an oversized
  // message is refused without being buffered in full.
  if (prefix.value > max_message_size_) {
    return Fail(MakeError(
        ErrorCode::PAYLOAD,
        qsl::isprintf("TCP stream %zu received a message of size %uB which exceeds the maximum "
                      "message size of %lluB",
                      index, prefix.value, static_cast<unsigned long long>(max_message_size_))));
  }
  if (bytes.size() - prefix.size < prefix.value) return false;
  message.stream = index;
  // resize + memcpy: the range assign compiles to a 16-byte loop, which
  // was the largest part of taking a small message.
  message.payload.resize(prefix.value);
  // The guard skips memcpy for an empty payload, whose data pointer may be null; memcpy requires
  // valid pointers even for zero bytes.
  if (prefix.value != 0) std::memcpy(message.payload.data(), bytes.data() + prefix.size, prefix.value);
  buffer.head += prefix.size + prefix.value;
  // Rewinding an emptied buffer spares ReadInto the move to the front.
  if (buffer.head == buffer.end) {
    buffer.head = 0;
    buffer.end = 0;
    // Room grown for a large message is given back once it is taken.
    if (buffer.bytes.size() > kRetainedRoom) qsl::vector<std::uint8_t>().swap(buffer.bytes);
  }
  return true;
}

// Does one read into the socket's buffer. A false return means the read failed for whatever
// reason; ReadPass then counts the socket as closed.
bool Tcp::ReadInto(std::size_t index) {
  ReceiveBuffer& buffer = buffers_[index];
  // Only an incomplete message is left here: move it to the front.
  if (buffer.head != 0) {
    std::memmove(buffer.bytes.data(), buffer.bytes.data() + buffer.head, buffer.end - buffer.head);
    buffer.end -= buffer.head;
    buffer.head = 0;
  }
  // Leaves at least kReadChunk bytes free after end. The resize only ever grows the buffer, as it
  // runs when the size is below end plus kReadChunk.
  if (buffer.bytes.size() - buffer.end < kReadChunk) buffer.bytes.resize(buffer.end + kReadChunk);
  auto read = sockets_[index].Read(
      std::span<std::uint8_t>(buffer.bytes.data() + buffer.end, buffer.bytes.size() - buffer.end));
  if (!read.ok()) return false;
  buffer.end += read.value();
  return true;
}

TransportResult Tcp::ReadPass() {
  if (selectors_.size() == 1) {
    // One socket: a blocking read waits as the poll would, and a local
    // shutdown or the peer's close ends it the same way.
    netcore::Selector& entry = selectors_[0];
    // A cleared tcp_socket marks a closed stream, so closed_sockets_ counts each socket once. No
    // selector update is needed here, since this path does not poll.
    if (entry.tcp_socket != nullptr && !ReadInto(0)) {
      entry.tcp_socket = nullptr;
      ++closed_sockets_;
    }
    return {};
  }
  // The wait is bounded by kPollWaitMs, so that Recv gets to test its flags again on quiet
  // connections.
  auto polled = selector_set_->Select(kPollWaitMs);
  if (!polled.ok()) return Fail(SocketError(polled.error(), "TCP select failed"));
  bool closed_any = false;
  for (std::size_t i = 0; i < selectors_.size(); ++i) {
    netcore::Selector& entry = selectors_[i];
    if (entry.tcp_socket == nullptr) continue;
    // Readable is tested before hang-up: when a peer sends and then closes, both may be set, and
    // the data must be read first. The socket is dropped later, when a read fails or hang-up comes
    // alone.
    if ((entry.ready & netcore::Selector::kReadable) != 0) {
      if (!ReadInto(i)) {
        entry.tcp_socket = nullptr;
        ++closed_sockets_;
        closed_any = true;
      }
    } else if ((entry.ready & netcore::Selector::kHangUp) != 0) {
      entry.tcp_socket = nullptr;
      ++closed_sockets_;
      closed_any = true;
    } else if ((entry.ready & netcore::Selector::kError) != 0) {
      // A reset can wake the poll as an error before the socket reads as
      // closed: the peer has gone, as when a read meets the reset.
      auto pending = sockets_[i].check_socket_error();
      if (pending.ok()) continue;  // taken by a write; the next poll sees the close
      if (pending.error().code != netcore::ErrorCode::CONNECTION_CLOSED) {
        return Fail(MakeError(ErrorCode::TRANSPORT, qsl::isprintf("TCP stream %zu error", i)));
      }
      entry.tcp_socket = nullptr;
      ++closed_sockets_;
      closed_any = true;
    }
  }
  // The set was built from the selector entries, so cleared ones must be passed on before the next
  // Select. One update after the loop covers every socket closed in this pass.
  if (closed_any) {
    if (auto updated = selector_set_->UpdateInputData(); !updated.ok()) {
      return Fail(ConvertSocketError(updated.error()));
    }
  }
  return {};
}

// Buffers, round_robin_ and closed_sockets_ are used without a lock, so one thread at a time may
// call this. It blocks until a message, an error or a shutdown.
Result<Message, ErrorCode> Tcp::Recv() {
  if (!connected_.load()) return Fail(KTransportNotConnected());
  if (receive_shutdown_.load()) return Fail(KTransportWasShutdown());
  const std::size_t count = sockets_.size();
  // Filled in place and returned by name, so that the payload is not moved
  // through intermediate results.
  Result<Message, ErrorCode> received{Message{}};
  for (;;) {
    for (std::size_t step = 0; step < count; ++step) {
      // Advancing before the attempt makes the next call start after the stream served last, so a
      // busy stream cannot starve the others. With 3 streams, after a message from 1 the order is
      // 2, 0, 1.
      round_robin_ = round_robin_ + 1 < count ? round_robin_ + 1 : 0;
      auto taken = TakeBuffered(static_cast<std::size_t>(round_robin_), received.value());
      if (!taken.ok()) return taken.forward_error();
      if (taken.value()) return received;
    }
    // These tests follow the buffer scan, so complete messages already received are delivered
    // before a write failure or the peer's close is reported. The write failure precedes the
    // closed count because OnWriteFailure shuts the sockets down itself, which would otherwise
    // look like the peer leaving.
    if (receive_shutdown_.load()) return Fail(KTransportWasShutdown());
    if (send_broken_.load()) return SendFailure();
    if (closed_sockets_ >= count) return Fail(KTransportRemotePeerShutdown());
    if (auto read = ReadPass(); !read.ok()) return read.forward_error();
  }
}

}  // namespace quendalith::shunt::transport
