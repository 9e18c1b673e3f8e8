#include "ngrpc/protocol_channel.h"

#include <cassert>
#include <cstring>

#include "foundations/allocator.h"
#include "foundations/isprintf.h"
#include "foundations/peer_text.h"

namespace quendalith::ngrpc {
namespace {

constexpr std::string_view kUserAgent = "grpc-c++-ngrpc/0.1.0 (quendalith)";
// An idle pump without a deadline still looks at the session this often.
constexpr std::uint64_t kMaxIdleWaitMs = 1000;
// Bytes of frames gathered for one transport write.
constexpr std::size_t kMaxCoalescedBytes = 64 * 1024;

// `failed` (the channel's nghttp2_out_of_memory_) notes an allocation that
// returned nothing.
void* Noted(void* pointer, void* failed) {
  if (pointer == nullptr) *static_cast<bool*>(failed) = true;
  return pointer;
}
void* custom_malloc_cb(std::size_t size, void* failed) {
  return Noted(Allocator::Malloc(size), failed);
}
void custom_free_cb(void* pointer, void*) { Allocator::Free(pointer); }
void* custom_calloc_cb(std::size_t count, std::size_t size, void* failed) {
  return Noted(Allocator::Calloc(count, size), failed);
}
void* custom_realloc_cb(void* pointer, std::size_t size, void* failed) {
  return Noted(Allocator::Realloc(pointer, size), failed);
}

qsl::string Concat(std::initializer_list<std::string_view> parts) {
  qsl::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

// A failure nghttp2 reported: its out of memory is the client's
// RESOURCE_EXHAUSTED "out of memory", anything else INTERNAL with its text.
ErrorT<StatusCode> SessionError(int rv, std::string_view what = {}) {
  if (rv == NGHTTP2_ERR_NOMEM) return MakeError(StatusCode::RESOURCE_EXHAUSTED, "out of memory");
  if (what.empty()) return MakeError(StatusCode::INTERNAL, nghttp2_strerror(rv));
  return MakeError(StatusCode::INTERNAL, Concat({what, ": ", nghttp2_strerror(rv)}));
}

StatusCode RstStreamToStatusCode(std::uint32_t error_code) {
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM: return StatusCode::UNAVAILABLE;
    case NGHTTP2_CANCEL: return StatusCode::CANCELLED;
    case NGHTTP2_ENHANCE_YOUR_CALM: return StatusCode::RESOURCE_EXHAUSTED;
    case NGHTTP2_INADEQUATE_SECURITY: return StatusCode::PERMISSION_DENIED;
    default: return error_code > NGHTTP2_INADEQUATE_SECURITY ? StatusCode::UNKNOWN
                                                              : StatusCode::INTERNAL;
  }
}

// Why `method` cannot be a request's :path, or nothing. CR or LF would
// split the header in any HTTP/1 hop; control characters have no place in
// a path.
std::optional<qsl::string> CheckMethod(std::string_view method) {
  if (method.empty()) return qsl::string("method is empty");
  for (char c : method) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return qsl::string(byte == '\r' || byte == '\n' ? "method contains CR or LF"
                                                        : "method contains a control character");
    }
  }
  return std::nullopt;
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Status ProtocolChannel::CallState::GetStatus() const {
  if (state != 2) return Status{StatusCode::INTERNAL, "get status called before stream finished"};
  return status;
}

ProtocolChannel::Call& ProtocolChannel::Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->DeregisterCall(id_);
    id_ = other.id_;
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ProtocolChannel::Call::~Call() {
  if (channel_) channel_->DeregisterCall(id_);
}

bool ProtocolChannel::Call::Send(const std::uint8_t* bytes, std::uint32_t length) {
  return channel_->Send(id_, bytes, length);
}

bool ProtocolChannel::Call::Receive(qsl::vector<std::uint8_t>& message) {
  return channel_->Receive(id_, message);
}

Status ProtocolChannel::Call::Finish() { return channel_->Finish(id_); }

ProtocolChannel::ProtocolChannel(passkey<ProtocolChannel>, const qsl::string& host,
                                 TransportCallbacks transport)
    : host_(host), transport_(std::move(transport)) {}

ProtocolChannel::~ProtocolChannel() {
  // The session first: it may still hold DATA items that read request
  // bodies, and no callback may run into a half-destroyed channel.
  session_.reset();
  try {
    if (transport_.close) (void)transport_.close();
  } catch (...) {
    // Only the text of a failed close could not be made: nothing to undo.
  }
}

Result<std::shared_ptr<ProtocolChannel>, StatusCode> ProtocolChannel::Create(
    const qsl::string& host, std::uint16_t port, TransportCallbacks transport,
    const CancelSignal* cancel) {
  if (!transport.connect || !transport.close || !transport.scheme || !transport.send ||
      !transport.recv) {
    return MakeError(StatusCode::NGRPC_CLIENT_ERROR, "Not all transport callbacks initialized");
  }
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) return SessionError(rv);
  std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks(
      raw_callbacks, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_recv_callback(raw_callbacks, RecvCallback);
  nghttp2_session_callbacks_set_on_header_callback2(raw_callbacks, OnHeaderCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks,
                                                            OnDataChunkRecvCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, OnStreamCloseCallback);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, OnFrameSendCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, OnFrameRecvCallback);

  auto channel = qsl::make_shared<ProtocolChannel>(passkey<ProtocolChannel>{}, host,
                                                   std::move(transport));
  nghttp2_mem mem{&channel->nghttp2_out_of_memory_, custom_malloc_cb, custom_free_cb,
                  custom_calloc_cb, custom_realloc_cb};
  nghttp2_session* session = nullptr;
  if (int rv = nghttp2_session_client_new3(&session, raw_callbacks, channel.get(), nullptr, &mem);
      rv != 0) {
    return SessionError(rv);
  }
  channel->session_ = {session, qsl::function<void(nghttp2_session*)>(nghttp2_session_del)};

  // The signal is the caller's for this call only: the channel outlives it.
  channel->SetTransportCancel(cancel);
  struct ClearCancel {
    ProtocolChannel* channel;
    ~ClearCancel() { channel->SetTransportCancel(nullptr); }
  } clear_cancel{channel.get()};
  const auto cancelled = [] {
    return MakeError(StatusCode::CANCELLED, "connecting cancelled");
  };
  if (IsCancelled(cancel)) return cancelled();
  const qsl::vector<qsl::string> alpn{qsl::string("h2"), qsl::string("h2c")};
  if (auto connected = channel->transport_.connect(host, port, alpn); !connected) {
    if (connected.error().code == ErrorCode::OUT_OF_MEMORY) {
      return MakeError(StatusCode::RESOURCE_EXHAUSTED, "out of memory");
    }
    return connected.convert_error(
        ConvertTransportErrorToStatusCode,
        Concat({"error connecting to ", host, qsl::isprintf(":%u", unsigned{port})}));
  }
  // HTTP/2's default 64 KiB windows let a reply move 64 KiB per round
  // trip; large replies need the path's bandwidth-delay product. The
  // windows bound nothing in memory: DATA goes straight into the reply,
  // whose size the response cap bounds as it arrives.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamReceiveWindowBytes}};
  if (int rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1); rv != 0) {
    return SessionError(rv);
  }
  if (int rv = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                                     kConnectionReceiveWindowBytes);
      rv != 0) {
    return SessionError(rv);
  }
  while (channel->HasQueuedOutput()) {
    if (IsCancelled(cancel)) return cancelled();
    const int rv = channel->SendQueued();
    if (rv == NGHTTP2_ERR_CALLBACK_FAILURE) {
      return channel->transport_result_.convert_error(ConvertTransportErrorToStatusCode,
                                                      "error sending");
    }
    if (rv != 0) return SessionError(rv, "error sending");
    // A transport that takes nothing now: wait for room rather than spin.
    if (channel->HasQueuedOutput() && channel->transport_.wait) {
      channel->transport_.wait(true, kMaxIdleWaitMs);
    }
  }
  return channel;
}

ProtocolChannel::Call ProtocolChannel::MakeCall(const qsl::string& method,
                                                const ClientContext& context) {
  const std::uint64_t id = ++call_counter_;
  CallState& call = calls_[id];
  call.method = method;
  call.metadata = context.metadata;
  if (context.timeout != 0) call.deadline.emplace(context.timeout);
  call.cancel = context.cancel;
  return Call(id, shared_from_this());
}

ProtocolChannel::CallState& ProtocolChannel::Lookup(std::uint64_t call_id) {
  auto it = calls_.find(call_id);
  assert(it != calls_.end() && "unknown call id");
  return it->second;
}

void ProtocolChannel::FinishCall(CallState& call, StatusCode code, qsl::string message) {
  call.state = 2;
  call.status = Status{code, std::move(message)};
}

bool ProtocolChannel::Send(std::uint64_t call_id, const std::uint8_t* bytes,
                           std::uint32_t length) {
  CallState& call = Lookup(call_id);
  if (call.state == 1) {
    FinishCall(call, StatusCode::NGRPC_CLIENT_ERROR, "Cannot send multiple requests on a call");
    return false;
  }
  if (call.state == 2) return false;
  if (IsCancelled(call.cancel)) {
    FinishCall(call, StatusCode::CANCELLED, "call cancelled");
    return false;
  }
  if (call.deadline && call.deadline->expired()) {
    FinishCall(call, StatusCode::DEADLINE_EXCEEDED, "client timeout expired");
    return false;
  }
  if (auto refused = CheckMethod(call.method)) {
    FinishCall(call, StatusCode::NGRPC_CLIENT_ERROR, std::move(*refused));
    return false;
  }

  const qsl::string scheme = transport_.scheme();
  qsl::string timeout;
  qsl::vector<nghttp2_nv> headers;
  headers.reserve(call.metadata.size() + 8);
  headers.push_back(Header(":method", "POST"));
  headers.push_back(Header(":scheme", scheme));
  headers.push_back(Header(":path", call.method));
  headers.push_back(Header(":authority", host_));
  if (call.deadline) {
    timeout = FormatGrpcTimeout(call.deadline->time_remaining_ms());
    headers.push_back(Header("grpc-timeout", timeout));
  }
  headers.push_back(Header("te", "trailers"));
  headers.push_back(Header("content-type", "application/grpc+proto"));
  headers.push_back(Header("user-agent", kUserAgent));
  const std::size_t fixed = headers.size();

  // HTTP/2 header names are lower case: keys are sent lower-cased, and the
  // fixed headers are protected whatever case the caller used.
  qsl::vector<qsl::string> keys;
  keys.reserve(call.metadata.size());
  for (const auto& [key, value] : call.metadata) {
    qsl::string& lowered = keys.emplace_back(key);
    const bool valid_name = NormaliseMetadataKey(lowered);
    for (std::size_t i = 0; i < fixed; ++i) {
      std::string_view name(reinterpret_cast<const char*>(headers[i].name), headers[i].namelen);
      if (name == lowered) {
        FinishCall(call, StatusCode::NGRPC_CLIENT_ERROR,
                   Concat({"cannot manually override header '", key, "'"}));
        return false;
      }
    }
    if (!valid_name) {
      FinishCall(call, StatusCode::NGRPC_CLIENT_ERROR, Concat({"invalid metadata key '", key, "'"}));
      return false;
    }
    // The deadline is the call's own (ClientContext::timeout): a second
    // grpc-timeout would contradict it.
    if (lowered == "grpc-timeout") {
      FinishCall(call, StatusCode::NGRPC_CLIENT_ERROR,
                 Concat({"cannot manually override header '", key,
                         "': set the call's timeout instead"}));
      return false;
    }
    if (!IsValidMetadataValue(value)) {
      FinishCall(call, StatusCode::NGRPC_CLIENT_ERROR,
                 Concat({"invalid metadata value for key '", key, "'"}));
      return false;
    }
    headers.push_back(Header(lowered, value));
  }

  // The body belongs to the stream, not to the call: nghttp2 may read it
  // until the stream closes, even after the caller gave up on the call.
  auto body = qsl::make_unique<RequestBody>();
  if (!body) throw std::bad_alloc();
  body->framed = FrameMessage(bytes, length);
  nghttp2_data_provider provider;
  provider.source.ptr = body.get();
  provider.read_callback = grpc_data_frame_provider;
  // The body is filed under the stream id the request will get before the
  // request is submitted: once nghttp2 holds the pointer, nothing that can
  // fail (and free the body) may come between.
  const std::int32_t next_id =
      static_cast<std::int32_t>(nghttp2_session_get_next_stream_id(session_.get()));
  auto& slot = bodies_[next_id];
  slot = std::move(body);
  // HEADERS, then the body's DATA frames with END_STREAM on the last.
  const std::int32_t stream_id = nghttp2_submit_request(session_.get(), nullptr, headers.data(),
                                                        headers.size(), &provider, &call);
  if (stream_id < 0) {
    bodies_.erase(next_id);
    auto failed = SessionError(stream_id, "error submitting headers");
    FinishCall(call, failed.code, std::move(failed.message));
    return false;
  }
  assert(stream_id == next_id);
  call.stream_id = stream_id;
  call.state = 1;
  // Headers and body leave in one pump. A server may answer before the
  // last DATA frame is out: a finished call ends the wait too.
  return SendAndReceiveCallFramesUntil(call, [this, &call] {
    return (call.request_sent && out_offset_ == out_.size()) || call.state == 2;
  });
}

bool ProtocolChannel::Receive(std::uint64_t call_id, qsl::vector<std::uint8_t>& message) {
  CallState& call = Lookup(call_id);
  if (call.state == 0 || call.received) return false;
  const bool ok = SendAndReceiveCallFramesUntil(call, [&call] { return call.state == 2; });
  call.received = true;
  if (!ok) return false;
  message.swap(call.response.message());
  return true;
}

Status ProtocolChannel::Finish(std::uint64_t call_id) {
  CallState& call = Lookup(call_id);
  if (call.state != 2) {
    FinishCall(call, StatusCode::CANCELLED, "client terminated call early");
    CancelStream(call);
  }
  return call.GetStatus();
}

void ProtocolChannel::DeregisterCall(std::uint64_t call_id) {
  auto it = calls_.find(call_id);
  if (it == calls_.end()) return;
  CallState& call = it->second;
  if (call.stream_id >= 0 && session_) {
    CancelStream(call);
    nghttp2_session_set_stream_user_data(session_.get(), call.stream_id, nullptr);
  }
  // The call's signal may go with the call.
  if (call.cancel != nullptr) SetTransportCancel(nullptr);
  calls_.erase(it);
}

void ProtocolChannel::SetTransportCancel(const CancelSignal* cancel) {
  if (transport_.set_cancel) transport_.set_cancel(cancel);
}

void ProtocolChannel::QueueReset(CallState& call) {
  if (call.reset || call.stream_id < 0 || !session_) return;
  nghttp2_stream* stream = nghttp2_session_find_stream(session_.get(), call.stream_id);
  if (stream == nullptr || nghttp2_stream_get_state(stream) == NGHTTP2_STREAM_STATE_CLOSED) return;
  call.reset = nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.stream_id,
                                         NGHTTP2_CANCEL) == 0;
}

void ProtocolChannel::CancelStream(CallState& call) {
  QueueReset(call);
  if (call.reset && session_ && HasQueuedOutput()) {
    SetTransportCancel(call.cancel);
    // One attempt, no waiting: a dead connection must not hold the caller.
    // Runs in destructors too: an allocation failure only loses the reset.
    try {
      (void)SendQueued();
    } catch (...) {
    }
  }
}

void ProtocolChannel::FinishOnSessionError(CallState& call, int result, std::string_view what) {
  if (result == NGHTTP2_ERR_CALLBACK_FAILURE && callback_out_of_memory_) {
    callback_out_of_memory_ = false;
    FinishCall(call, StatusCode::RESOURCE_EXHAUSTED, "out of memory");
    return;
  }
  if (result == NGHTTP2_ERR_NOMEM || nghttp2_out_of_memory_) {
    FinishCall(call, StatusCode::RESOURCE_EXHAUSTED, "out of memory");
    return;
  }
  if (result == NGHTTP2_ERR_CALLBACK_FAILURE && transport_result_.has_error()) {
    FinishCall(call, ConvertTransportErrorToStatusCode(transport_result_.error().code),
               Concat({what, ": ", transport_result_.message()}));
  } else {
    FinishCall(call, StatusCode::INTERNAL, Concat({what, ": ", nghttp2_strerror(result)}));
  }
}

bool ProtocolChannel::SendAndReceiveCallFramesUntil(CallState& call,
                                                    const qsl::function<bool()>& condition) {
  nghttp2_session* session = session_.get();
  if (transport_.set_deadline) {
    transport_.set_deadline(
        call.deadline ? static_cast<std::uint64_t>(call.deadline->deadline().time_since_epoch().count())
                      : 0);
  }
  SetTransportCancel(call.cancel);
  while (true) {
    if (condition()) break;
    if (call.state == 2 && !call.status.ok()) break;
    if (IsCancelled(call.cancel)) {
      FinishCall(call, StatusCode::CANCELLED, "call cancelled");
      break;
    }
    if (!nghttp2_session_want_read(session) && !HasQueuedOutput()) {
      FinishCall(call, StatusCode::UNAVAILABLE, "http2 connection closed unexpectedly");
      break;
    }
    if (call.deadline && call.deadline->expired()) {
      FinishCall(call, StatusCode::DEADLINE_EXCEEDED, "client timeout expired");
      break;
    }
    if (int rv = nghttp2_session_recv(session); rv != 0) {
      // Frames read before the failure may already have ended the wait
      // (a response followed at once by the close): that outcome stands.
      if (condition()) break;
      if (rv == NGHTTP2_ERR_EOF) {
        FinishCall(call, StatusCode::UNAVAILABLE, "remote peer closed the connection");
      } else {
        FinishOnSessionError(call, rv, "error receiving");
      }
      break;
    }
    if (int rv = SendQueued(); rv != 0) {
      FinishOnSessionError(call, rv, "error sending");
      break;
    }
    if (condition() || call.state == 2 || !transport_.wait) continue;
    // Nothing left to do until the peer speaks (or the socket drains).
    // A cancel wakes the transport's wait (see set_cancel); one without it
    // is looked at in short steps.
    std::uint64_t wait_ms = kMaxIdleWaitMs;
    if (call.cancel != nullptr && !transport_.set_cancel) {
      wait_ms = CancelSignal::kFallbackStepMs;
    }
    if (call.deadline) wait_ms = std::min(wait_ms, call.deadline->time_remaining_ms());
    transport_.wait(HasQueuedOutput(), wait_ms);
  }
  if (call.state == 2) return call.status.ok();
  return true;
}

void ProtocolChannel::OnEndOfStream(CallState& call) {
  if (call.malformed_grpc_status) {
    FinishCall(call, StatusCode::INTERNAL,
               Concat({"malformed grpc-status '", *call.malformed_grpc_status, "'"}));
    return;
  }
  if (call.grpc_status) {
    if (*call.grpc_status == 0) {
      if (auto error = call.response.Finish()) {
        FinishCall(call, error->code, std::move(error->message));
        return;
      }
    }
    FinishCall(call, static_cast<StatusCode>(*call.grpc_status),
               call.grpc_message.value_or(qsl::string()));
    return;
  }
  if (call.grpc_message) {
    FinishCall(call, StatusCode::INTERNAL,
               Concat({"received no status code with message :", *call.grpc_message}));
  }
  // Neither: the stream's close ends the call.
}

ProtocolChannel::CallState* ProtocolChannel::OpenCall(nghttp2_session* session,
                                                      std::int32_t stream_id) {
  auto* call =
      static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr || call->state != 1) return nullptr;
  return call;
}

int ProtocolChannel::SendQueued() {
  while (true) {
    if (out_offset_ == out_.size()) {
      // Everything nghttp2 has queued (up to a bound) goes out in one
      // write: a request's HEADERS and DATA take one system call.
      out_.clear();
      out_offset_ = 0;
      while (out_.size() < kMaxCoalescedBytes) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) return static_cast<int>(n);
        if (n == 0) break;
        out_.insert(out_.end(), data, data + n);
      }
      if (out_.empty()) return 0;
    }
    auto sent = transport_.send(out_.data() + out_offset_, out_.size() - out_offset_);
    if (!sent) {
      if (sent.error().code == ErrorCode::WOULD_BLOCK) return 0;
      // A failed send may still have taken the bytes (TLS encrypts them
      // before its flush fails): offered again, they would reach the peer
      // twice. Any other failure leaves the connection unusable anyway.
      out_offset_ = out_.size();
      transport_result_ = sent.error();
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (*sent == 0) return 0;
    out_offset_ += std::min<std::uint64_t>(*sent, out_.size() - out_offset_);
  }
}

bool ProtocolChannel::HasQueuedOutput() const {
  return out_offset_ < out_.size() || nghttp2_session_want_write(session_.get()) != 0;
}

ssize_t ProtocolChannel::RecvCallback(nghttp2_session*, std::uint8_t* buffer, std::size_t length,
                                      int, void* user_data) {
  auto* channel = static_cast<ProtocolChannel*>(user_data);
  // No exception may unwind through nghttp2's C frames.
  try {
    return channel->Recv(buffer, length);
  } catch (...) {
    channel->callback_out_of_memory_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

ssize_t ProtocolChannel::Recv(std::uint8_t* buffer, std::size_t length) {
  ProtocolChannel* channel = this;
  auto read = channel->transport_.recv(buffer, length);
  if (!read) {
    if (read.error().code == ErrorCode::WOULD_BLOCK) return NGHTTP2_ERR_WOULDBLOCK;
    if (read.error().code == ErrorCode::PEER_CLOSED) return NGHTTP2_ERR_EOF;
    channel->transport_result_ = read.error();
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (*read == 0) return NGHTTP2_ERR_WOULDBLOCK;
  return static_cast<ssize_t>(*read);
}

int ProtocolChannel::OnHeaderCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                      nghttp2_rcbuf* name, nghttp2_rcbuf* value, std::uint8_t,
                                      void* user_data) {
  try {
    return OnHeader(session, frame, name, value);
  } catch (...) {
    static_cast<ProtocolChannel*>(user_data)->callback_out_of_memory_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int ProtocolChannel::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                              nghttp2_rcbuf* name, nghttp2_rcbuf* value) {
  CallState* call = OpenCall(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  const nghttp2_vec n = nghttp2_rcbuf_get_buf(name);
  const nghttp2_vec v = nghttp2_rcbuf_get_buf(value);
  const std::string_view key(reinterpret_cast<const char*>(n.base), n.len);
  const std::string_view text(reinterpret_cast<const char*>(v.base), v.len);
  if (key == "grpc-status") {
    call->grpc_status = ParseGrpcStatus(text);
    if (call->grpc_status) {
      call->malformed_grpc_status.reset();
    } else {
      // Quoted in the call's status: as bounded and clean as grpc-message.
      call->malformed_grpc_status.emplace(CleanPeerText(text, 64));
    }
  } else if (key == "grpc-message") {
    // The server chose this text: it reaches the caller bounded and clean.
    call->grpc_message.emplace(CleanPeerText(text));
  }
  return 0;
}

int ProtocolChannel::OnDataChunkRecvCallback(nghttp2_session* session, std::uint8_t,
                                             std::int32_t stream_id, const std::uint8_t* data,
                                             std::size_t length, void* user_data) {
  CallState* call = OpenCall(session, stream_id);
  if (call == nullptr) return 0;
  try {
    if (auto error = call->response.Append(data, length)) {
      FinishCall(*call, error->code, std::move(error->message));
      // A refused reply stops now: with large windows the server could
      // otherwise go on sending megabytes that are only dropped.
      static_cast<ProtocolChannel*>(user_data)->QueueReset(*call);
    }
  } catch (...) {
    static_cast<ProtocolChannel*>(user_data)->callback_out_of_memory_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int ProtocolChannel::OnStreamCloseCallback(nghttp2_session* session, std::int32_t stream_id,
                                           std::uint32_t, void* user_data) {
  auto* channel = static_cast<ProtocolChannel*>(user_data);
  if (CallState* call = OpenCall(session, stream_id)) {
    if (channel->nghttp2_out_of_memory_) {
      FinishCall(*call, StatusCode::RESOURCE_EXHAUSTED, "out of memory");
    } else {
      FinishCall(*call, StatusCode::INTERNAL, "nghttp2 stream closed prematurely");
    }
  }
  channel->bodies_.erase(stream_id);
  return 0;
}

int ProtocolChannel::OnFrameSendCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                         void*) {
  if (frame->hd.type != NGHTTP2_DATA || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (CallState* call = OpenCall(session, frame->hd.stream_id)) call->request_sent = true;
  return 0;
}

int ProtocolChannel::OnFrameRecvCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                         void* user_data) {
  try {
    return OnFrameRecv(session, frame, user_data);
  } catch (...) {
    static_cast<ProtocolChannel*>(user_data)->callback_out_of_memory_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int ProtocolChannel::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
  CallState* call = OpenCall(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  const bool carries_end =
      frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS;
  if (carries_end && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    static_cast<ProtocolChannel*>(user_data)->OnEndOfStream(*call);
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    const std::uint32_t code = frame->rst_stream.error_code;
    FinishCall(*call, RstStreamToStatusCode(code),
               qsl::isprintf("http2 RST_STREAM frame received with code %u", code));
  }
  return 0;
}

ssize_t ProtocolChannel::grpc_data_frame_provider(nghttp2_session*, std::int32_t,
                                                  std::uint8_t* buffer, std::size_t length,
                                                  std::uint32_t* data_flags,
                                                  nghttp2_data_source* source, void*) {
  auto* body = static_cast<RequestBody*>(source->ptr);
  const std::size_t left = body->framed.size() - body->offset;
  const std::size_t take = std::min(length, left);
  if (take != 0) std::memcpy(buffer, body->framed.data() + body->offset, take);
  body->offset += take;
  if (body->offset == body->framed.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(take);
}

}  // namespace quendalith::ngrpc
