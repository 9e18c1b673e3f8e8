// The channel over plain TCP against a scripted HTTP/2 server (python3-h2)
// that misbehaves in the ways a real gRPC server never does.
#include <gtest/gtest.h>

#include <string>

#include "ngrpc/protocol_channel.h"
#include "ngrpc/tcp.h"
#include "tests/ngrpc/peer_process.h"

namespace quendalith::ngrpc {
namespace {

using testing::PeerProcess;
using testing::SourcePath;

// What one call produced. If `sent` is false, `received` stays false and `body` empty, but
// `status` is filled in either way.
struct Outcome {
  bool sent = false;
  bool received = false;
  std::string body;
  Status status;
};

// Takes a call through its required order, Send, Receive, Finish, and gathers the result. A
// timeout of 0 means no deadline.
Outcome RunCall(ProtocolChannel& channel, const std::string& path, const std::string& request = {},
            std::uint64_t timeout = 5000,
            std::initializer_list<std::pair<const char*, const char*>> metadata = {}) {
  ClientContext context;
  context.timeout = timeout;
  // emplace keeps repeated keys as separate entries, which the header order test relies on.
  for (const auto& [k, v] : metadata) context.metadata.emplace(k, v);
  Outcome out;
  auto call = channel.MakeCall(qsl::string(path.c_str()), context);
  out.sent = call.Send(reinterpret_cast<const std::uint8_t*>(request.data()),
                       static_cast<std::uint32_t>(request.size()));
  qsl::vector<std::uint8_t> response;
  // Receive is tried only after a successful send, yet Finish follows in both cases, since it
  // supplies the reason for a failure.
  if (out.sent) out.received = call.Receive(response);
  out.body.assign(response.begin(), response.end());
  out.status = call.Finish();
  return out;
}

// One server process serves the whole suite, while each test opens its own connection, so a test
// that ruins its channel does not affect the next.
class H2PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new PeerProcess({SourcePath("h2_peer.py")});
    ASSERT_NE(peer_->port(), 0) << "h2 peer did not start";
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  std::shared_ptr<ProtocolChannel> Connect() {
    auto channel = ProtocolChannel::Create("127.0.0.1", static_cast<std::uint16_t>(peer_->port()),
                                           CreateTcpTransport(5000));
    EXPECT_TRUE(channel.ok()) << channel.message();
    // On failure this returns null, so each test asserts the channel before using it.
    return channel ? *channel : nullptr;
  }
  static PeerProcess* peer_;
};

PeerProcess* H2PeerTest::peer_ = nullptr;

TEST_F(H2PeerTest, RepliesMapToStatuses) {
  struct Case {
    const char* path;
    const char* request;
    int code;
    const char* message;
    const char* body;
  };
  // The rst_N rows map HTTP/2 reset codes to gRPC ones: 8 (CANCEL) to 1, 7 (REFUSED_STREAM) to 14,
  // 11 (ENHANCE_YOUR_CALM) to 8. A status of 4294967296 is 2^32 and would wrap to 0, a false OK,
  // in 32 bits, so it must count as malformed. The unknown status 42 passes through unchanged, and
  // "not%20here" stays percent-encoded.
  const Case cases[] = {
      {"/s/echo", "abc", 0, "", "abc"},
      {"/s/echo", "", 0, "", ""},
      {"/s/trailers_only", "0", 0, "", ""},
      {"/s/trailers_only", "5:not%20here", 5, "not%20here", ""},
      {"/s/split", "", 0, "", "hello world"},
      {"/s/rst_8", "", 1, "http2 RST_STREAM frame received with code 8", ""},
      {"/s/rst_7", "", 14, "http2 RST_STREAM frame received with code 7", ""},
      {"/s/rst_2", "", 13, "http2 RST_STREAM frame received with code 2", ""},
      {"/s/rst_11", "", 8, "http2 RST_STREAM frame received with code 11", ""},
      {"/s/rst_12", "", 7, "http2 RST_STREAM frame received with code 12", ""},
      {"/s/rst_13", "", 2, "http2 RST_STREAM frame received with code 13", ""},
      {"/s/no_status", "", 13, "nghttp2 stream closed prematurely", ""},
      {"/s/message_only", "", 13, "received no status code with message :lost code", ""},
      {"/s/status_42", "", 42, "", ""},
      {"/s/status_abc", "", 13, "malformed grpc-status 'abc'", ""},
      {"/s/status_4294967296", "", 13, "malformed grpc-status '4294967296'", ""},
      {"/s/status_-1", "", 13, "malformed grpc-status '-1'", ""},
      {"/s/short", "", 13, "malformed response message: stream ended after 4 of 10 message bytes",
       ""},
      {"/s/two_messages", "", 13, "more response data received than expected", ""},
      {"/s/compressed", "", 13,
       "compressed response message received, but no compression was requested", ""},
      {"/s/huge_prefix", "", 8,
       "response message of 4294967295 bytes exceeds the limit of 268435456 bytes", ""},
      {"/s/nope", "", 12, "", ""},
  };
  // All rows share one channel, so a reset or malformed stream must leave the connection usable
  // for the rows after it.
  auto channel = Connect();
  ASSERT_TRUE(channel);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.request);
    Outcome out = RunCall(*channel, c.path, c.request);
    EXPECT_TRUE(out.sent);
    EXPECT_EQ(static_cast<int>(out.status.code), c.code);
    EXPECT_EQ(out.status.message, c.message);
    // The response is handed over only when the status is OK: after two messages or a short one,
    // the caller gets no partial body.
    EXPECT_EQ(out.received, c.code == 0);
    EXPECT_EQ(out.body, c.body);
  }
}

// Another HTTP/2 implementation reads the client's first SETTINGS and its
// connection WINDOW_UPDATE as the large windows they are meant to be.
TEST_F(H2PeerTest, ServerSeesTheLargeReceiveWindows) {
  auto channel = Connect();
  ASSERT_TRUE(channel);
  Outcome out = RunCall(*channel, "/s/windows");
  EXPECT_EQ(out.status.code, StatusCode::OK) << out.status.message;
  // Both windows are 16 MiB, where HTTP/2 would start from 65535 bytes.
  EXPECT_EQ(out.body, "16777216 16777216");
}

TEST_F(H2PeerTest, RequestHeadersAreExactlyTheFixedListThenMetadata) {
  auto channel = Connect();
  ASSERT_TRUE(channel);
  // A timeout of 0 keeps grpc-timeout out of the expected list. Metadata goes out sorted by the
  // key as given, so "UPPER" precedes "a-key" because capitals sort first in ASCII; it is
  // lower-cased on the wire. The two "b-key" values keep their insertion order.
  Outcome out = RunCall(*channel, "/s/headers", "", 0,
                    {{"b-key", "x"}, {"UPPER", "U"}, {"a-key", "1"}, {"b-key", "y"}});
  ASSERT_EQ(out.status.code, StatusCode::OK) << out.status.message;
  EXPECT_EQ(out.body,
            ":method\tPOST\n:scheme\thttp\n:path\t/s/headers\n:authority\t127.0.0.1\n"
            "te\ttrailers\ncontent-type\tapplication/grpc+proto\n"
            "user-agent\tgrpc-c++-ngrpc/0.1.0 (quendalith)\n"
            "upper\tU\na-key\t1\nb-key\tx\nb-key\ty\n");
}

// A grpc-timeout of the caller's own would contradict (or, without a
// deadline, invent) the call's deadline: refused, with or without one.
TEST_F(H2PeerTest, GrpcTimeoutMetadataIsRefused) {
  auto channel = Connect();
  ASSERT_TRUE(channel);
  // 0 is the case without a deadline, 5000 the one with.
  for (std::uint64_t timeout : {std::uint64_t{0}, std::uint64_t{5000}}) {
    Outcome out = RunCall(*channel, "/s/headers", "", timeout, {{"Grpc-Timeout", "1S"}});
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.status.code, StatusCode::NGRPC_CLIENT_ERROR);
    EXPECT_EQ(std::string(out.status.message).rfind("cannot manually override header 'Grpc-Timeout'", 0),
              0u)
        << out.status.message;
  }
}

TEST_F(H2PeerTest, GrpcTimeoutNeverExceedsEightDigits) {
  auto channel = Connect();
  ASSERT_TRUE(channel);
  struct Case {
    std::uint64_t timeout;
    const char* expected;  // null: milliseconds not above the time-out
  };
  // 99999999 is the largest value of eight digits. One more millisecond needs nine, so the unit
  // changes to seconds: 100000000 ms becomes 100000S. The maximum 64-bit value is capped at
  // 604800S, seven days.
  for (const Case& c : {Case{1500, nullptr}, Case{99999999, nullptr}, Case{100000000, "100000S"},
                        Case{~0ull, "604800S"}}) {
    Outcome out = RunCall(*channel, "/s/headers", "", c.timeout);
    ASSERT_EQ(out.status.code, StatusCode::OK) << out.status.message;
    const auto start = out.body.find("grpc-timeout\t");
    ASSERT_NE(start, std::string::npos);
    // 13 is the length of "grpc-timeout" plus the tab, so this cuts out the text between the tab
    // and the end of the line.
    const std::string value =
        out.body.substr(start + 13, out.body.find('\n', start) - start - 13);
    if (c.expected != nullptr) {
      EXPECT_EQ(value, c.expected);
    } else {
      ASSERT_EQ(value.back(), 'm');
      // Time may pass before the header is written, so the value can be below the time-out but not
      // above it.
      EXPECT_LE(std::stoull(value.substr(0, value.size() - 1)), c.timeout);
      // Eight digits and the unit letter.
      EXPECT_LE(value.size(), 9u);
    }
  }
}

TEST_F(H2PeerTest, FixedHeadersCannotBeOverriddenInAnyCase) {
  auto channel = Connect();
  ASSERT_TRUE(channel);
  for (const char* key : {"user-agent", "User-Agent", "te", ":path", "grpc-timeout"}) {
    Outcome out = RunCall(*channel, "/s/echo", "x", 1000, {{key, "v"}});
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.status.code, StatusCode::NGRPC_CLIENT_ERROR);
    // The message quotes the key as the caller wrote it, so "User-Agent" keeps its capitals
    // although the check ignores case.
    EXPECT_EQ(std::string(out.status.message.c_str()), "cannot manually override header '" + std::string(key) + "'");
  }
  // A space is not allowed in an HTTP/2 header name, so the key is refused before anything is
  // sent.
  Outcome bad = RunCall(*channel, "/s/echo", "x", 0, {{"bad key", "v"}});
  EXPECT_EQ(bad.status.code, StatusCode::NGRPC_CLIENT_ERROR);
  EXPECT_EQ(bad.status.message, "invalid metadata key 'bad key'");
  // The channel is still fine.
  EXPECT_EQ(RunCall(*channel, "/s/echo", "ok").body, "ok");
}

TEST_F(H2PeerTest, EarlyReplyEndsSendAndAbandonedStreamsAreReset) {
  auto channel = Connect();
  ASSERT_TRUE(channel);
  // The server answers before the body's window is ever opened: Send must
  // not wait for DATA that can never go, even without a deadline.
  Outcome early = RunCall(*channel, "/s/early", std::string(1 << 20, 'r'), 0);
  // Send reports success although the 1 MiB body could not all go out, because the reply had
  // already settled the call.
  EXPECT_TRUE(early.sent);
  EXPECT_TRUE(early.received);
  EXPECT_EQ(early.status.code, StatusCode::OK) << early.status.message;
  EXPECT_EQ(early.body, "early");
  // A call given up on while the server is silent.
  Outcome hang = RunCall(*channel, "/s/hang", "", 300);
  // The server stays silent, so this status comes from the client's own 300 ms timer.
  EXPECT_EQ(hang.status.code, StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(hang.status.message, "client timeout expired");
  // Both streams were reset with CANCEL (8).
  EXPECT_EQ(RunCall(*channel, "/s/resets").body, "8\n8\n");
}

TEST_F(H2PeerTest, ServerClosingMidCallIsUnavailable) {
  auto channel = Connect();
  ASSERT_TRUE(channel);
  Outcome out = RunCall(*channel, "/s/close_mid");
  EXPECT_EQ(out.status.code, StatusCode::UNAVAILABLE);
  EXPECT_EQ(out.status.message, "remote peer closed the connection");
  // The dead connection shows up again in the next call.
  EXPECT_EQ(RunCall(*channel, "/s/echo", "x").status.code, StatusCode::UNAVAILABLE);
}

TEST_F(H2PeerTest, CallOrderMisuse) {
  auto channel = Connect();
  ASSERT_TRUE(channel);
  // Drives the call by hand, since RunCall would enforce the right order.
  auto call = channel->MakeCall("/s/echo", ClientContext{});
  qsl::vector<std::uint8_t> response;
  // A premature Receive fails without spoiling the call: the Send after it still succeeds.
  EXPECT_FALSE(call.Receive(response));  // before Send
  const std::uint8_t byte = 1;
  EXPECT_TRUE(call.Send(&byte, 1));
  // The second Send is not just refused. It also decides the call's final status, which Finish
  // reports below in place of the echo's OK.
  EXPECT_FALSE(call.Send(&byte, 1));
  EXPECT_EQ(call.Finish().message, "Cannot send multiple requests on a call");
  EXPECT_FALSE(call.Receive(response));
}

}  // namespace
}  // namespace quendalith::ngrpc
