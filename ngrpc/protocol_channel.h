// A small blocking client for unary gRPC calls over one HTTP/2 connection
// (nghttp2 client session). The channel has no thread, lock or timer: each
// operation that needs the network pumps the session on the caller's
// thread until its condition holds, the call fails or the call's deadline
// passes. It reaches the network only through TransportCallbacks; when the
// transport can wait on its socket, an idle pump sleeps there instead of
// spinning.
//
// Per call: MakeCall, one Send, one Receive, Finish, destroy the Call. On a
// false from Send or Receive go straight to Finish for the reason. Every
// failure is a Status stored in the call; nothing is thrown or logged.
//
// Ownership: channels live in shared pointers; each Call holds one, so a
// channel goes only after all its calls. The call owns its framed request
// until nghttp2 has closed the stream; a call abandoned before its stream
// ended is reset with RST_STREAM(CANCEL).
//
// Threads: a channel and its calls are used by one thread at a time. Only
// the channel's reference count is atomic.
#ifndef QUENDALITH_NGRPC_PROTOCOL_CHANNEL_H_
#define QUENDALITH_NGRPC_PROTOCOL_CHANNEL_H_

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "foundations/basic_timeout.h"
#include "foundations/function.h"
#include "foundations/passkey.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "ngrpc/cancel_signal.h"
#include "ngrpc/grpc_wire.h"
#include "ngrpc/status.h"
#include "ngrpc/transport_callbacks.h"

namespace quendalith::ngrpc {

// The receive windows the client advertises: the stream's in its first
// SETTINGS, the connection's in a WINDOW_UPDATE right after it. nghttp2
// gives credit back once half a window is read, so 16 MiB keeps a reply
// moving at 160 MB/s and more over a 50 ms round trip (4 MiB took the
// 9.6 MB deployment list 1.7 times as long as grpc++ across such a path).
inline constexpr std::uint32_t kStreamReceiveWindowBytes = 16u << 20;
inline constexpr std::int32_t kConnectionReceiveWindowBytes = 16 << 20;

struct ClientContext {
  // Milliseconds; 0: no deadline. Capped at seven days.
  std::uint64_t timeout = 0;
  // One request header per entry, in key order then insertion order. Keys
  // are lower-cased when sent.
  std::multimap<qsl::string, qsl::string, std::less<qsl::string>,
                qsl::allocator<std::pair<const qsl::string, qsl::string>>>
      metadata;
  // Null: none. Its Cancel, from any thread, ends the call's waits at once
  // with CANCELLED. Kept alive by the caller until the call is destroyed.
  const CancelSignal* cancel = nullptr;
};

class ProtocolChannel : public std::enable_shared_from_this<ProtocolChannel> {
 public:
  struct CallState {
    ResponseMessageReader response;
    std::optional<std::int32_t> grpc_status;
    std::optional<qsl::string> grpc_message;
    // Set when the last grpc-status header was not a valid status.
    std::optional<qsl::string> malformed_grpc_status;
    bool request_sent = false;
    bool received = false;
    qsl::string method;
    std::int32_t stream_id = -1;
    // RST_STREAM queued by the client: the stream is not reset twice.
    bool reset = false;
    std::optional<Timeout> deadline;
    const CancelSignal* cancel = nullptr;
    decltype(ClientContext::metadata) metadata;
    std::int32_t state = 0;  // 0 new, 1 open, 2 finished
    Status status;

    Status GetStatus() const;
  };

  class Call {
   public:
    Call(std::uint64_t id, std::shared_ptr<ProtocolChannel> channel)
        : id_(id), channel_(std::move(channel)) {}
    Call(Call&& other) noexcept = default;
    Call& operator=(Call&& other) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    // True when the whole request has gone to the transport.
    bool Send(const std::uint8_t* bytes, std::uint32_t length);
    // True when the call finished with OK; the message is then exchanged
    // into `message`.
    bool Receive(qsl::vector<std::uint8_t>& message);
    // The final status; an unfinished call ends as CANCELLED first.
    Status Finish();
    std::uint64_t id() const { return id_; }

   private:
    std::uint64_t id_ = 0;
    std::shared_ptr<ProtocolChannel> channel_;
  };

  ProtocolChannel(passkey<ProtocolChannel>, const qsl::string& host, TransportCallbacks transport);
  ~ProtocolChannel();
  ProtocolChannel(const ProtocolChannel&) = delete;
  ProtocolChannel& operator=(const ProtocolChannel&) = delete;

  // Connects through the transport and sends the connection preface;
  // `cancel` (may be null) ends that early with CANCELLED.
  [[nodiscard]] static Result<std::shared_ptr<ProtocolChannel>, StatusCode> Create(
      const qsl::string& host, std::uint16_t port, TransportCallbacks transport,
      const CancelSignal* cancel = nullptr);

  // No network traffic.
  Call MakeCall(const qsl::string& method, const ClientContext& context);

  bool Send(std::uint64_t call_id, const std::uint8_t* bytes, std::uint32_t length);
  bool Receive(std::uint64_t call_id, qsl::vector<std::uint8_t>& message);
  Status Finish(std::uint64_t call_id);
  void DeregisterCall(std::uint64_t call_id);

 private:
  // Bytes of one request that nghttp2 reads into DATA frames; lives until
  // its stream closes or the session goes.
  struct RequestBody {
    qsl::vector<std::uint8_t> framed;
    std::size_t offset = 0;
  };

  CallState& Lookup(std::uint64_t call_id);
  static void FinishCall(CallState& call, StatusCode code, qsl::string message);
  bool SendAndReceiveCallFramesUntil(CallState& call, const qsl::function<bool()>& condition);
  void FinishOnSessionError(CallState& call, int result, std::string_view what);
  // Resets the call's stream if it is still open on the wire.
  void CancelStream(CallState& call);
  // Hands the call's cancel signal (or null) to the transport.
  void SetTransportCancel(const CancelSignal* cancel);
  void OnEndOfStream(CallState& call);

  // Writes what nghttp2 has queued; 0, an nghttp2 error, or
  // NGHTTP2_ERR_CALLBACK_FAILURE after storing the transport's error. A
  // transport that takes nothing now keeps the rest for the next round; a
  // failed send counts its bytes as gone.
  int SendQueued();
  bool HasQueuedOutput() const;
  // The nghttp2 callbacks catch everything (nothing may unwind through
  // nghttp2): a failure sets callback_out_of_memory_ and fails the session
  // call, which then ends the call with RESOURCE_EXHAUSTED.
  static ssize_t RecvCallback(nghttp2_session* session, std::uint8_t* buffer, std::size_t length,
                              int flags, void* user_data);
  ssize_t Recv(std::uint8_t* buffer, std::size_t length);
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                      nghttp2_rcbuf* value);
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int OnHeaderCallback(nghttp2_session* session, const nghttp2_frame* frame,
                              nghttp2_rcbuf* name, nghttp2_rcbuf* value, std::uint8_t flags,
                              void* user_data);
  static int OnDataChunkRecvCallback(nghttp2_session* session, std::uint8_t flags,
                                     std::int32_t stream_id, const std::uint8_t* data,
                                     std::size_t length, void* user_data);
  static int OnStreamCloseCallback(nghttp2_session* session, std::int32_t stream_id,
                                   std::uint32_t error_code, void* user_data);
  static int OnFrameSendCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data);
  static int OnFrameRecvCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data);
  static ssize_t grpc_data_frame_provider(nghttp2_session* session, std::int32_t stream_id,
                                          std::uint8_t* buffer, std::size_t length,
                                          std::uint32_t* data_flags, nghttp2_data_source* source,
                                          void* user_data);
  static CallState* OpenCall(nghttp2_session* session, std::int32_t stream_id);
  // Queues RST_STREAM(CANCEL) for the call's stream once; no I/O, so
  // callbacks may use it.
  void QueueReset(CallState& call);

  std::unique_ptr<nghttp2_session, qsl::function<void(nghttp2_session*)>> session_;
  qsl::string host_;
  TransportResult<> transport_result_;
  TransportCallbacks transport_;
  qsl::unordered_map<std::uint64_t, CallState> calls_;
  std::uint64_t call_counter_ = 0;
  qsl::unordered_map<std::int32_t, qsl::unique_ptr<RequestBody>> bodies_;
  // Frames taken from nghttp2 and not yet written, from out_offset_ on.
  qsl::vector<std::uint8_t> out_;
  std::size_t out_offset_ = 0;
  bool callback_out_of_memory_ = false;
  // Set by the allocation hooks nghttp2 is given when one returns nothing:
  // nghttp2 may then close a stream (INTERNAL_ERROR) or fail the session
  // without naming the cause, and the call still ends out of memory.
  bool nghttp2_out_of_memory_ = false;
};

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_NGRPC_PROTOCOL_CHANNEL_H_
