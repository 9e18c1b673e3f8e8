/*
 * Runs channels against a scripted peer in memory and checks what the caller gets back and which
 * bytes went out. The test and the transport share one MemoryPeer: the test sets its script and
 * errors, the channel works through the transport, and the test then reads back what was sent,
 * read and closed. Where a reply is scripted, hold_until_sent is set after connecting and before
 * the call, because the reply names a stream that exists only once the request has opened it.
 * RunCall takes one call through Send, Receive and Finish; SentFrames turns the written bytes back
 * into frames.
 */
#include "ngrpc/protocol_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "ngrpc/testing/memory_transport.h"

namespace quendalith::ngrpc {
namespace {

using testing::Frame;
using testing::Literal;
using testing::MemoryPeer;
using testing::MemoryTransport;

// HTTP/2 frame types and flags. END_STREAM and the SETTINGS acknowledgement share bit 1; the frame
// type decides which is meant.
constexpr std::uint8_t kHeaders = 1, kData = 0;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kSettingsAck = 1;
// The 24 bytes that open a client's side of an HTTP/2 connection. They are not a frame, so
// SentFrames steps over them before it parses.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Copies by size rather than up to the first NUL, so a comparison sees the whole string.
std::string Str(const qsl::string& s) { return std::string(s.c_str(), s.size()); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed Create
// the caller gets null.
std::shared_ptr<ProtocolChannel> Connect(const std::shared_ptr<MemoryPeer>& peer) {
  auto channel = ProtocolChannel::Create("example.test", 443, MemoryTransport(peer));
  EXPECT_TRUE(channel.ok()) << channel.message();
  return channel ? *channel : nullptr;
}

TEST(ProtocolChannel, CreateFailures) {
  {
    auto peer = std::make_shared<MemoryPeer>();
    auto transport = MemoryTransport(peer);
    // One missing callback is enough for a refusal, and it must come before the transport is
    // touched: connects stays 0 below.
    transport.recv = nullptr;
    auto channel = ProtocolChannel::Create("example.test", 443, transport);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().code, StatusCode::NGRPC_CLIENT_ERROR);
    EXPECT_EQ(Str(channel.message()), "Not all transport callbacks initialized");
    EXPECT_EQ(peer->connects, 0);
  }
  // One failure while building a channel. at_connect picks the step that breaks: the connect
  // itself, or the first send after it.
  struct Case {
    ErrorCode code;
    bool at_connect;
    StatusCode status;
    const char* message;
  };
  // The connect rows show the mapping from transport error to status. PEER_CLOSED while connecting
  // is INTERNAL, whereas a close during a call is UNAVAILABLE in TransportFailuresEndTheCall. The
  // last row lets the connect succeed and breaks the sending of the preface, so its message names
  // no host or port.
  for (const Case& c :
       {Case{ErrorCode::TIMED_OUT, true, StatusCode::DEADLINE_EXCEEDED,
             "error connecting to example.test:443: broken"},
        Case{ErrorCode::UNREACHABLE, true, StatusCode::UNAVAILABLE,
             "error connecting to example.test:443: broken"},
        Case{ErrorCode::PEER_CLOSED, true, StatusCode::INTERNAL,
             "error connecting to example.test:443: broken"},
        Case{ErrorCode::OTHER, false, StatusCode::INTERNAL, "error sending: broken"}}) {
    auto peer = std::make_shared<MemoryPeer>();
    (c.at_connect ? peer->connect_error : peer->send_error) = MakeError(c.code, "broken");
    auto channel = ProtocolChannel::Create("example.test", 443, MemoryTransport(peer));
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().code, c.status);
    EXPECT_EQ(Str(channel.message()), c.message);
    EXPECT_EQ(peer->closes, 1) << "a half-built channel still closes its transport";
  }
}

// nghttp2 out of memory, in creating the session, queueing the settings or
// submitting a request, is RESOURCE_EXHAUSTED "out of memory" as the
// client's own is (it was INTERNAL); the allocations of the client itself
// throw std::bad_alloc, which the exported calls turn into the same.
TEST(ProtocolChannel, OutOfMemoryIsResourceExhausted) {
  int statuses = 0;
  bool completed = false;
  // Each round fails a later allocation, so the failure moves step by step through Create,
  // MakeCall and Send. If a full run needed 300 allocations, round 301 would be the first with no
  // failure and would end the loop. The limit of 2000 keeps a run that never completes from
  // looping forever.
  for (std::int64_t n = 0; n < 2000 && !completed; ++n) {
    SCOPED_TRACE(n == 0 ? std::string("every allocation failing")
                        : "allocation " + std::to_string(n) + " failing");
    auto peer = std::make_shared<MemoryPeer>();
    peer->close_at_end = false;  // a server that has not answered yet
    testing_support::CountingAllocator counting;
    counting.FailEveryOrNumber(n);
    try {
      auto channel = ProtocolChannel::Create("example.test", 443, MemoryTransport(peer));
      if (!channel.ok()) {
        ++statuses;
        EXPECT_EQ(channel.error().code, StatusCode::RESOURCE_EXHAUSTED) << Str(channel.message());
        EXPECT_EQ(Str(channel.message()), "out of memory");
        continue;
      }
      ProtocolChannel::Call call = (*channel)->MakeCall("/test.Echo/Echo", ClientContext{});
      if (!call.Send(reinterpret_cast<const std::uint8_t*>("hi"), 2)) {
        const Status status = call.Finish();
        ++statuses;
        EXPECT_EQ(status.code, StatusCode::RESOURCE_EXHAUSTED) << Str(status.message);
        EXPECT_EQ(Str(status.message), "out of memory");
        continue;
      }
      // A successful Send is not enough to stop: a failed allocation may have been tolerated on
      // the way, and later ones would then go untested.
      completed = counting.failures() == 0;
    } catch (const std::bad_alloc&) {
    }
  }
  // completed shows that the rounds got past the last allocation. statuses shows that at least one
  // failure came back as a Status, since a run in which each one threw std::bad_alloc would
  // otherwise pass too.
  EXPECT_TRUE(completed);
  EXPECT_GT(statuses, 0);
}

// Big-endian, as HTTP/2 and the gRPC length prefix want it. Each cast keeps the low eight bits, so
// 16 << 20 (0x01000000) gives the bytes 1, 0, 0, 0. The braces list four characters, so zero bytes
// stay in the string.
std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// With HTTP/2's default 64 KiB windows a reply moved 64 KiB per round trip:
// a long list over a 50 ms path outlasted its deadline.
TEST(ProtocolChannel, CreateAdvertisesLargeReceiveWindows) {
  auto peer = std::make_shared<MemoryPeer>();
  auto channel = Connect(peer);
  constexpr std::uint32_t kDefaultWindow = 65535;
  EXPECT_EQ(kStreamReceiveWindowBytes, 16u << 20);
  EXPECT_EQ(kConnectionReceiveWindowBytes, 16 << 20);
  // SETTINGS_INITIAL_WINDOW_SIZE (4) alone, then the connection's
  // WINDOW_UPDATE (8) on stream 0, and nothing else.
  const std::string settings = std::string("\0\4", 2) + Be32(kStreamReceiveWindowBytes);
  // WINDOW_UPDATE carries an increment, not a new size, and the connection's window starts at
  // 65535: 16777216 - 65535 = 16711681 has to be sent.
  const std::string update =
      Be32(static_cast<std::uint32_t>(kConnectionReceiveWindowBytes) - kDefaultWindow);
  EXPECT_EQ(peer->sent, kPreface + Frame(4, 0, 0, settings) + Frame(8, 0, 0, update));
  // This is the last reference, as no call holds the channel, so the destructor runs here and
  // closes the transport.
  channel.reset();
  EXPECT_EQ(peer->closes, 1);
}

TEST(ProtocolChannel, CallsEndedByTheClient) {
  auto peer = std::make_shared<MemoryPeer>();
  peer->close_at_end = false;
  auto channel = Connect(peer);
  // What Create wrote by itself; the check at the end of the test compares against it.
  const std::size_t preface = peer->sent.size();
  {
    auto call = channel->MakeCall("/s/m", ClientContext{});
    // Finish without a Send: the call has no stream yet, so it can end as CANCELLED with nothing
    // to reset on the wire.
    const Status status = call.Finish();
    EXPECT_EQ(status.code, StatusCode::CANCELLED);
    EXPECT_EQ(Str(status.message), "client terminated call early");
  }
  {
    ClientContext context;
    context.timeout = 1;
    // The deadline counts from MakeCall, not from Send, so time spent between the two uses it up.
    auto call = channel->MakeCall("/s/m", context);
    // Started after the call's own 1 ms deadline, so it expires later.
    const Timeout later(5);
    while (!later.expired()) {
    }
    // The expired deadline has to be noticed before the request is written, or the size check
    // below fails.
    EXPECT_FALSE(call.Send(nullptr, 0));
    const Status status = call.Finish();
    EXPECT_EQ(status.code, StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(Str(status.message), "client timeout expired");
  }
  // Both calls are destroyed by now, so this also covers their destructors: no RST_STREAM may go
  // out for a stream that was never opened.
  EXPECT_EQ(peer->sent.size(), preface);
}

std::string Reply(const std::string& body_frames, const std::string& trailer_block) {
  // The server's SETTINGS must come first on the connection. The first HEADERS leaves the stream
  // open; the trailers carry END_STREAM. The stream is fixed at 1, the first one a client opens,
  // so a reply fits only the first call on a channel.
  return testing::ServerSettings() +
         Frame(kHeaders, kEndHeaders, 1, testing::Status200()) + body_frames +
         Frame(kHeaders, kEndHeaders | kEndStream, 1, trailer_block);
}

struct Outcome {
  bool received;
  std::string body;
  Status status;
};

// Makes a new channel for each call, so the request gets stream 1, which Reply's frames name.
Outcome RunCall(const std::shared_ptr<MemoryPeer>& peer) {
  auto channel = Connect(peer);
  // Taken after the connect, so that the preface and settings alone do not count as the request
  // the reply waits for.
  peer->hold_until_sent = peer->sent.size();
  auto call = channel->MakeCall("/s/m", ClientContext{});
  const std::uint8_t request[] = {1, 2, 3};
  Outcome out{};
  qsl::vector<std::uint8_t> response;
  // Receive is skipped after a failed Send, leaving received false from the initializer; Finish
  // then gives the reason in either case.
  if (call.Send(request, 3)) out.received = call.Receive(response);
  out.body.assign(response.begin(), response.end());
  out.status = call.Finish();
  return out;
}

TEST(ProtocolChannel, ResponseFollowedAtOnceByTheCloseIsKept) {
  auto peer = std::make_shared<MemoryPeer>();
  // The message is a zero compression flag, the length 2 in four bytes, then "hi": seven bytes.
  // The length is passed explicitly because the literal begins with NUL and would otherwise give
  // an empty string.
  peer->script = Reply(Frame(kData, 0, 1, std::string("\0\0\0\0\2hi", 7)),
                       Literal("grpc-status", "0"));
  Outcome out = RunCall(peer);
  EXPECT_TRUE(out.received);
  EXPECT_EQ(out.status.code, StatusCode::OK) << out.status.message;
  EXPECT_EQ(out.body, "hi");
}

TEST(ProtocolChannel, TransportFailuresEndTheCall) {
  struct Case {
    bool close;
    std::optional<ErrorT<ErrorCode>> error;
    StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {true, std::nullopt, StatusCode::UNAVAILABLE, "remote peer closed the connection"},
      {false, MakeError(ErrorCode::OTHER, "boom"), StatusCode::INTERNAL, "error receiving: boom"},
      {false, MakeError(ErrorCode::TIMED_OUT, "slow"), StatusCode::DEADLINE_EXCEEDED,
       "error receiving: slow"},
  };
  for (const Case& c : cases) {
    auto peer = std::make_shared<MemoryPeer>();
    // The server's settings and nothing more: the connection is usable, but no response ever
    // starts, so the failure is what ends the call.
    peer->script = testing::ServerSettings();
    peer->close_at_end = c.close;
    peer->recv_error = c.error;
    Outcome out = RunCall(peer);
    EXPECT_FALSE(out.received);
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_EQ(Str(out.status.message), c.message);
  }
}

// The frames (type, stream) a client wrote after its preface.
std::vector<std::pair<int, std::uint32_t>> SentFrames(const std::string& sent) {
  std::vector<std::pair<int, std::uint32_t>> frames;
  std::size_t i = kPreface.size();
  // Needs a full nine-byte frame header; a shorter rest is ignored. The payload is not checked, so
  // a frame cut off inside it is still listed.
  while (i + 9 <= sent.size()) {
    // Read as unsigned, since a plain char of 0x80 or more could be negative and spoil the shifts.
    const auto* h = reinterpret_cast<const unsigned char*>(sent.data() + i);
    const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    // The top bit of the stream field is reserved and is masked off.
    const std::uint32_t stream = (std::uint32_t{h[5]} & 0x7f) << 24 | std::uint32_t{h[6]} << 16 |
                                 std::uint32_t{h[7]} << 8 | h[8];
    frames.emplace_back(h[3], stream);
    // The length excludes the header: the request {1, 2, 3} gains a five-byte gRPC prefix, so its
    // DATA frame has 8 bytes of payload and takes 17.
    i += 9 + length;
  }
  return frames;
}

TEST(ProtocolChannel, BytesASendFailureTookAreNotSentAgain) {
  auto peer = std::make_shared<MemoryPeer>();
  peer->close_at_end = false;
  peer->script = testing::ServerSettings();
  // Like the TLS transport when its flush stalls past the deadline: the
  // bytes are taken (encrypted, bound for the socket), then the send fails.
  auto transport = MemoryTransport(peer);
  // Shared, so that the test can still arm it after the callback has been handed to the channel.
  // It is armed only once Create has returned, otherwise the preface would be the send that fails.
  auto fail_once = std::make_shared<bool>(false);
  transport.send = [peer, inner = transport.send, fail_once](
                       const std::uint8_t* bytes,
                       std::uint64_t length) -> TransportResult<std::uint64_t> {
    // The inner transport records the bytes before the error is returned, so they show in
    // peer->sent although the channel is told that the send failed.
    auto taken = inner(bytes, length);
    if (!*fail_once) return taken;
    *fail_once = false;
    return MakeError(ErrorCode::TIMED_OUT, "socket select timed out");
  };
  auto created = ProtocolChannel::Create("example.test", 443, transport);
  ASSERT_TRUE(created.ok()) << created.message();
  auto channel = *created;
  {
    auto call = channel->MakeCall("/s/m", ClientContext{});
    *fail_once = true;
    const std::uint8_t request[] = {1, 2, 3};
    EXPECT_FALSE(call.Send(request, 3));
    const Status status = call.Finish();
    EXPECT_EQ(status.code, StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(Str(status.message), "error sending: socket select timed out");
  }  // the call's reset goes out now
  int headers = 0, data = 0, resets = 0;
  for (const auto& [type, stream] : SentFrames(peer->sent)) {
    // Leaves out the connection's own frames, such as SETTINGS and WINDOW_UPDATE, which use stream
    // 0.
    if (stream != 1) continue;
    headers += type == kHeaders;
    data += type == kData;
    // Type 3 is RST_STREAM.
    resets += type == 3;
  }
  // A retry of the failed bytes would make these counts 2. The reset still goes out because the
  // failure was armed for a single send.
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(data, 1);
  EXPECT_EQ(resets, 1);
}

// DATA of `bytes` bytes on `stream` in frames of the default maximum size.
std::string DataFrames(std::uint32_t stream, const std::string& bytes) {
  std::string frames;
  // substr shortens the last piece: 40000 bytes become frames of 16384, 16384 and 7232. No frame
  // carries END_STREAM, so the caller decides how the stream ends.
  for (std::size_t i = 0; i < bytes.size(); i += 16384) {
    frames += Frame(kData, 0, stream, bytes.substr(i, 16384));
  }
  return frames;
}

// The declared length is independent of the bytes that follow, so a test can announce more or less
// than it sends.
std::string Prefixed(std::uint32_t declared, std::size_t body_bytes) {
  return std::string(1, '\0') + Be32(declared) + std::string(body_bytes, 'x');
}

// The large windows let a server send megabytes before it hears of a
// refusal: the reply is still refused as its bytes arrive, the stream is
// reset at once, what follows is dropped unheld, and the connection's
// window survives for the next call.
TEST(ProtocolChannel, RefusedReplyIsResetAndHeldToItsBound) {
  struct Case {
    const char* name;
    std::uint32_t declared;
    std::size_t body;  // bytes sent after the prefix, far beyond HTTP/2's default window
    StatusCode code;
    std::string message;
    std::int64_t peak_bound;
  };
  // 4128768 bytes: within the 16 MiB stream window, so flow control does not stop the server, yet
  // well above both peak bounds, so holding the whole reply would fail the test.
  constexpr std::size_t kSent = (4u << 20) - (64u << 10);
  // The first reply declares one byte over the cap, 268435457, and can be refused from its prefix
  // alone. The second declares 1 MiB and is wrong only once more than that has arrived; up to 1
  // MiB may rightly be held until then, hence its larger bound.
  const Case cases[] = {
      {"above the cap", kMaxResponseMessageBytes + 1, kSent, StatusCode::RESOURCE_EXHAUSTED,
       "response message of 268435457 bytes exceeds the limit of 268435456 bytes", 1 << 20},
      {"longer than declared", 1u << 20, kSent, StatusCode::INTERNAL,
       "more response data received than expected", 2 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::CountingAllocator counting;
    auto peer = std::make_shared<MemoryPeer>();
    peer->close_at_end = false;
    auto channel = Connect(peer);
    peer->hold_until_sent = peer->sent.size();
    // A server still sending when the client gives up: no end of stream.
    // The server's acknowledgement puts the client's stream window in force.
    peer->script = testing::ServerSettings() + Frame(4, kSettingsAck, 0, "") +
                   Frame(kHeaders, kEndHeaders, 1, testing::Status200()) +
                   DataFrames(1, Prefixed(c.declared, c.body));
    const std::uint8_t request[] = {1, 2, 3};
    // Done after connecting and building the script, so that the peak checked below is that of the
    // call.
    counting.ResetPeak();
    {
      auto call = channel->MakeCall("/s/m", ClientContext{});
      ASSERT_TRUE(call.Send(request, 3));
      qsl::vector<std::uint8_t> response;
      EXPECT_FALSE(call.Receive(response));
      EXPECT_TRUE(response.empty());
      // Read before Finish and the Call's destructor, either of which could otherwise be what sent
      // the reset.
      const auto frames = SentFrames(peer->sent);
      EXPECT_EQ(std::count(frames.begin(), frames.end(), std::make_pair(3, 1u)), 1)
          << "the refused stream is reset before the caller lets go of the call";
      const Status status = call.Finish();
      EXPECT_EQ(status.code, c.code);
      EXPECT_EQ(Str(status.message), c.message);
    }
    EXPECT_LT(counting.peak_bytes(), c.peak_bound);
    EXPECT_EQ(peer->offset, peer->script.size()) << "the whole reply was read";

    // A second reply as large as the first still fits the connection's
    // window: the dropped bytes were given back.
    peer->hold_until_sent = peer->sent.size();
    // Five bytes less than kSent, to make room for the prefix: the second reply again carries
    // 4128768 bytes of DATA.
    const std::string body(kSent - 5, 'y');
    // Appended rather than replaced, because peer->offset already stands at the end of the old
    // script. Client streams have odd numbers, so the second call on this channel is stream 3.
    peer->script += Frame(kHeaders, kEndHeaders, 3, testing::Status200()) +
                    DataFrames(3, Prefixed(static_cast<std::uint32_t>(body.size()), 0) + body) +
                    Frame(kHeaders, kEndHeaders | kEndStream, 3, Literal("grpc-status", "0"));
    auto call = channel->MakeCall("/s/m", ClientContext{});
    ASSERT_TRUE(call.Send(request, 3));
    qsl::vector<std::uint8_t> response;
    EXPECT_TRUE(call.Receive(response));
    const Status status = call.Finish();
    EXPECT_EQ(status.code, StatusCode::OK) << Str(status.message);
    EXPECT_EQ(response.size(), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about 4 MB.
    EXPECT_TRUE(std::string(response.begin(), response.end()) == body);
  }
}

TEST(ProtocolChannel, ServerStatusAndMessageAreTakenAsSent) {
  auto peer = std::make_shared<MemoryPeer>();
  peer->chunk = 3;  // every frame arrives in pieces
  // Status 5 is NOT_FOUND. The %20 must come back as it is; decoding it in the channel would give
  // "not found" and fail the check below.
  peer->script = Reply("", Literal("grpc-status", "5") + Literal("grpc-message", "not%20found"));
  Outcome out = RunCall(peer);
  EXPECT_FALSE(out.received);
  EXPECT_EQ(out.status.code, StatusCode::NOT_FOUND);
  EXPECT_EQ(Str(out.status.message), "not%20found");
}

TEST(ProtocolChannel, MalformedServerStatusReachesTheCallerClean) {
  auto peer = std::make_shared<MemoryPeer>();
  // A byte that is no UTF-8 and a C1 control (CSI) encoded as UTF-8.
  peer->script = Reply("", Literal("grpc-status", "7\xff\xc2\x9b" "2J"));
  // The leading 7 is not taken as a status code: the whole value has to be valid, or the call ends
  // as INTERNAL.
  Outcome out = RunCall(peer);
  EXPECT_FALSE(out.received);
  EXPECT_EQ(out.status.code, StatusCode::INTERNAL);
  // Each offending character becomes one U+FFFD (EF BF BD): one for the byte FF, one for the pair
  // C2 9B. The plain "2J" after them stays. The literals are split before the 2 because a hex
  // escape would otherwise take it as another digit.
  EXPECT_EQ(Str(out.status.message),
            "malformed grpc-status '7\xEF\xBF\xBD\xEF\xBF\xBD" "2J'");
}

}  // namespace
}  // namespace quendalith::ngrpc
