// The typed service channel: one connected ProtocolChannel, on which each
// unary call is made for a method type of one of the channel's services
// (platform_services.h). Execute serialises the request, sends it, receives
// and parses the single response into the caller's message and finishes the
// call. No thread, lock, retry or logging of its own: a channel and its
// calls are used by one thread at a time.
//
// Ownership: a channel is always held by a shared pointer; each Call holds
// one, so the channel lives while a call exists.
#ifndef QUENDALITH_LOGIN_SERVICE_CHANNEL_H_
#define QUENDALITH_LOGIN_SERVICE_CHANNEL_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "foundations/passkey.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "login/platform_services.h"
#include "login/reply_bounds.h"
#include "ngrpc/protocol_channel.h"
#include "ngrpc/status.h"

namespace quendalith::ngrpc {

template <typename... Services>
class Channel : public std::enable_shared_from_this<Channel<Services...>> {
 public:
  template <typename Method>
  class Call {
   public:
    Call(ProtocolChannel::Call call, std::shared_ptr<Channel> channel)
        : call_(std::move(call)), channel_(std::move(channel)) {}
    Call(Call&&) noexcept = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { channel_.reset(); }  // then the protocol call deregisters itself

    // Once per call. The response is cleared before the reply is merged; it
    // is left alone when nothing was received.
    Status Execute(const typename Method::Request& request,
                   typename Method::Response& response) const {
      qsl::vector<std::uint8_t> bytes;
      // Requests are built by the caller: one missing a part its root could
      // not make is never sent.
      if (auto serialised = request.SerializeBuilt(bytes); !serialised.ok()) {
        return Status{StatusCode::INTERNAL, serialised.message()};
      }
      if (bytes.size() > UINT32_MAX) {
        return Status{StatusCode::INTERNAL, qsl::string("request too large")};
      }
      const bool sent = call_.Send(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      qsl::vector<std::uint8_t>().swap(bytes);
      if (!sent) return call_.Finish();
      qsl::vector<std::uint8_t> received;
      (void)call_.Receive(received);
      response.Clear();
      // Refused before anything is copied or parsed.
      if (Result<> bounded = login::CheckReplyBound(pbio::lib::ByteSpan(received), ShapeOf());
          !bounded.ok()) {
        qsl::vector<std::uint8_t>().swap(received);
        Status status = call_.Finish();
        if (!status.ok()) return status;
        return Status{StatusCode::RESOURCE_EXHAUSTED, qsl::string(bounded.message())};
      }
      // The parsed object refers to its input: keep a copy in the
      // response's own root, the receive buffer goes now.
      const pbio::lib::ByteSpan copy = response.Copy(pbio::lib::ByteSpan(received));
      Result<> merged = copy.size() == received.size()
                            ? response.MergeFrom(copy)
                            : Result<>(MakeError("out of memory copying the response"));
      qsl::vector<std::uint8_t>().swap(received);
      Status status = call_.Finish();
      if (!status.ok()) return status;
      if (!merged.ok()) {
        return Status{StatusCode::INTERNAL,
                      result_detail::PrefixMessage("failed to parse response", merged.message())};
      }
      return status;
    }

    // The protocol channel's call id: 1, 2, ... in the order calls are made.
    std::uint64_t id() const { return call_.id(); }

   private:
    static const login::ReplyShape& ShapeOf() {
      if constexpr (requires { Method::ReplyShape(); }) {
        return Method::ReplyShape();
      } else {
        return login::FlatReplyShape();
      }
    }

    mutable ProtocolChannel::Call call_;
    std::shared_ptr<Channel> channel_;
  };

  Channel(passkey<Channel>, std::shared_ptr<ProtocolChannel> protocol)
      : protocol_(std::move(protocol)) {}

  // Connects (name resolution, transport, HTTP/2 preface); `cancel` (may
  // be null) ends that early. A failure keeps the protocol channel's code
  // and message.
  [[nodiscard]] static Result<std::shared_ptr<Channel>, StatusCode> Create(
      const qsl::string& host, std::uint16_t port, TransportCallbacks transport,
      const CancelSignal* cancel = nullptr) {
    auto protocol = ProtocolChannel::Create(host, port, std::move(transport), cancel);
    if (!protocol.ok()) return protocol.forward_error();
    return std::allocate_shared<Channel>(qsl::allocator<Channel>(), passkey<Channel>(),
                                         std::move(protocol.value()));
  }

  // No network traffic; the call's deadline starts here.
  template <typename Method>
  Call<Method> MakeCall(const ClientContext& context) {
    static_assert((std::is_same_v<typename Method::Service, Services> || ...),
                  "the method belongs to none of the channel's services");
    return Call<Method>(protocol_->MakeCall(qsl::string(Method::kPath), context),
                        this->shared_from_this());
  }

 private:
  std::shared_ptr<ProtocolChannel> protocol_;
};

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_LOGIN_SERVICE_CHANNEL_H_
