// The TCP message transport of the legacy "Tcp" connection type: a group of
// N sockets to one peer (N = the multiplex level). A message with stream s
// travels whole on socket s mod N behind a LEB128 length prefix (leb128.h);
// no stream number is on the wire, and the receiver reports the index of
// the socket a message came on as its stream.
//
// Sending: Send frames the message and hands it to the batch writer
// (tcp_batch_writer.h), whose thread (second affinity mask) writes what has
// gathered on a socket in one system call. Send returns once the message is
// queued; a socket write that fails later is logged once, returned by every
// later Send and, because it shuts the sockets down, by Recv once the
// buffered messages are taken. Shutdown of the send side first lets the
// queued messages go out (at most kShutdownDrainMs), so what Send accepted
// before is not cut off by the end of stream.
//
// Threads: Connect runs one short-lived connect thread per socket (third
// affinity mask) and joins them before it returns. Send and Recv take no
// lock of the transport's: once the connected flag is set the socket list
// and the writer never change. Send does not serialise concurrent calls
// (callers send from one thread). Shutdown may come from any thread; under
// `mutex_` it shuts every socket down, which wakes a blocked poll, connect
// or write. `mutex_` is never held while the writer's is taken. No lock
// is held while a line is logged: the log sinks are the user's and may call
// back in.
//
// Receiving: each socket has a buffer; Recv serves whole buffered messages
// round robin, starting after the socket served last, and reads (what fits
// the buffer's room, at least kReadChunk, per readable socket per pass) only
// when none is whole. With several sockets a poll finds the readable ones;
// a single socket is read directly, one system call per pass.
#ifndef QUENDALITH_SHUNT_LEGACY_TCP_H_
#define QUENDALITH_SHUNT_LEGACY_TCP_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "foundations/selector.h"
#include "foundations/tcp_socket.h"
#include "shunt/legacy/tcp_batch_writer.h"
#include "shunt/legacy/transport.h"

namespace quendalith::shunt::transport {

struct TcpParameters {
  std::uint8_t no_delay = 0;
  std::uint8_t multiplex_level = 1;
  std::uint32_t send_buffer_size = 0;     // 0: system default
  std::uint32_t receive_buffer_size = 0;  // 0: system default
};

class Tcp final : public Transport {
  friend class LockProbe;  // tests check that no lock is held while logging

 public:
  static constexpr std::uint64_t kReadChunk = 262144;
  // A receive buffer larger than this is freed once it is empty.
  static constexpr std::size_t kRetainedRoom = 2 * 262144;
  static constexpr std::uint64_t kPollWaitMs = 16000;
  static constexpr std::uint64_t kShutdownDrainMs = 500;

  // Opens nothing; `logger` must outlive the transport.
  Tcp(const TcpParameters& parameters, const ThreadAffinityParameters& affinity,
      std::uint64_t max_message_size, const logging::Logger& logger, InsertFunction insert);
  ~Tcp() override;

  std::uint32_t StreamCount() const override { return parameters_.multiplex_level; }
  [[nodiscard]] TransportResult Listen(const netcore::Address& address) override;
  [[nodiscard]] TransportResult Accept(std::uint64_t timeout_ms) override;
  [[nodiscard]] TransportResult Connect(const netcore::Address& address,
                                        std::uint64_t timeout_ms) override;
  void Shutdown(ShutdownType type) override;
  [[nodiscard]] TransportResult Send(const std::uint8_t* data, std::uint64_t length,
                                     std::uint64_t stream) override;
  [[nodiscard]] Result<Message, ErrorCode> Recv() override;
  // The run's messages wake no writer thread; Flush writes them from the
  // calling thread without blocking and leaves what a socket does not take
  // now to the writer thread.
  void BeginRun() override;
  [[nodiscard]] TransportResult Flush() override;

  // Server role: where Listen bound (port 0 picks a free one); absent
  // before a successful Listen.
  std::optional<netcore::Address> listening_address();

 private:
  // Received bytes are [head, end) of `bytes`; the rest of `bytes` is room
  // for the next read, kept between reads so that it is not cleared again.
  struct ReceiveBuffer {
    qsl::vector<std::uint8_t> bytes;
    std::size_t head = 0;
    std::size_t end = 0;
  };

  // What Connect and Listen need (kIdle), what Accept needs (kListening).
  enum class Need { kIdle, kListening };

  void SetupSocket(const netcore::TcpSocket& socket) const;
  // Neither these nor CreateSocketData log: they run under `mutex_`, or
  // take it, and the caller logs their error once it is released.
  // Why the transport is not as `need` says, if it is not (under `mutex_`).
  [[nodiscard]] TransportResult RefusalLocked(Need need) const;
  [[nodiscard]] TransportResult Refusal(Need need);
  // Takes `mutex_`, checks `need` again and installs the connected sockets
  // (a Shutdown that came meanwhile applies to them).
  [[nodiscard]] TransportResult Install(Need need, qsl::vector<netcore::TcpSocket> sockets);
  [[nodiscard]] TransportResult CreateSocketData(qsl::vector<netcore::TcpSocket> sockets);
  // Moves a whole message from buffer `index` into `message` (true), or
  // finds none whole yet (false), or an error.
  [[nodiscard]] Result<bool, ErrorCode> TakeBuffered(std::size_t index, Message& message);
  [[nodiscard]] TransportResult ReadPass();
  // One read into buffer `index`; false when the socket is closed.
  bool ReadInto(std::size_t index);
  ErrorT<ErrorCode> Fail(ErrorT<ErrorCode> error) const { return LogTransportError(logger_, error); }
  // The batch writer's failure callback (no lock held).
  void OnWriteFailure(std::size_t socket, const ErrorT<netcore::ErrorCode>& error) noexcept;
  ErrorT<ErrorCode> SendFailure();
  // Hands a message (`length` bytes in `parts`) to the writer of socket
  // `k`, which puts the length prefix in front.
  [[nodiscard]] TransportResult WriteFramed(std::size_t k, std::uint32_t length,
                                            std::span<const std::span<const std::uint8_t>> parts);

  const TcpParameters parameters_;
  const ThreadAffinityParameters affinity_;
  const std::uint64_t max_message_size_;
  const logging::Logger& logger_;
  InsertFunction insert_;
  std::uint64_t round_robin_ = 0;
  std::uint64_t closed_sockets_ = 0;
  std::mutex mutex_;
  qsl::vector<netcore::TcpSocket> sockets_;
  qsl::vector<netcore::Selector> selectors_;
  qsl::vector<ReceiveBuffer> buffers_;
  qsl::vector<netcore::TcpSocket>* connecting_ = nullptr;
  std::optional<netcore::TcpSocket> listening_;
  std::optional<netcore::SelectorSet> selector_set_;
  qsl::unique_ptr<TcpBatchWriter> writer_;  // set with the sockets
  std::mutex failure_mutex_;
  std::optional<ErrorT<ErrorCode>> send_failure_;  // the first failed write
  // A write failed for another reason than a local shutdown: Recv reports it.
  std::atomic<bool> send_broken_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> send_shutdown_{false};
  std::atomic<bool> receive_shutdown_{false};
};

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_TCP_H_
