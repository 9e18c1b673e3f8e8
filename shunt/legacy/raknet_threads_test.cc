/*
 * Exercises the transport over real sockets on loopback. MakePair joins two transports; other
 * tests set one against a bare library peer, or put a relay between two to lose datagrams or cut
 * the link. As Accept, Connect and Recv block, one side of an exchange often runs in a std::async
 * task whose result is collected before the test ends. The hooks are either the test's own, which
 * make the stream number visible, or the bridge's, with its message format and end markers.
 */
#include "shunt/legacy/raknet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "external/raknet/Source/rak_peer.h"
#include "foundations/address.h"
#include "shunt/legacy/testing/legacy.h"
#include "shunt/legacy/stream_marks.h"
#include "tests/support/lossy_network.h"

namespace quendalith::shunt::transport {
namespace {

using shunt::testing::Bytes;
using shunt::testing::QuietLogger;

// Port 0 lets the system pick a free port, so tests do not collide.
netcore::Address Loopback(std::uint16_t port) {
  return netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, port);
}

// Test hooks that carry the (reduced) stream as the first payload byte, so
// the receiver sees which stream the sender's insert function was given.
InsertResult TagStream(const std::uint8_t* data, std::uint64_t length, std::uint8_t stream) {
  // Builds two spans, the stream byte and the untouched payload. "5:0" on stream 5 leaves as 134,
  // 5, '5', ':', '0'. The pointer is taken after push_back, which may move the storage.
  InsertResult result;
  result.storage.push_back(stream);
  result.pointers.push_back(result.storage.data());
  result.lengths.push_back(1);
  result.pointers.push_back(data);
  result.lengths.push_back(length);
  return result;
}

ExtractResult ReadStream(const std::uint8_t* data, std::uint64_t length) {
  ExtractResult result;
  // Without a first byte there is no stream to read, and length - 1 would wrap to a huge span.
  if (length == 0) return result;
  // An end marker reaches TagStream with the marker's stream number, so it comes back here as that
  // number and Recv counts it. The test hooks thus support a send shutdown as well.
  result.stream = data[0];
  result.pointers.push_back(data + 1);
  result.lengths.push_back(length - 1);
  return result;
}

// The order of the members matters: the transport keeps a reference to the metrics and its thread
// writes to them, so it must be destroyed first, which is the reverse of declaration.
struct Endpoint {
  InternalMetrics metrics;
  std::unique_ptr<RakNet> transport;
};

struct RakNetPair {
  Endpoint server;
  Endpoint client;
};

// A connected pair over 127.0.0.1. The server's hooks are the bridge's
// (stream_marks.h) or the test's own, likewise the client's.
std::unique_ptr<RakNetPair> MakePair(bool legacy_hooks) {
  // On the heap, because each transport refers to the metrics beside it and those must keep their
  // address when the pair is returned.
  auto pair = std::make_unique<RakNetPair>();
  // A silent connection is dropped after 10 seconds; empty polls are 1 ms apart.
  const RakNetParameters parameters{10000, 1};
  InsertFunction server_insert = TagStream, client_insert = TagStream;
  ExtractFunction server_extract = ReadStream, client_extract = ReadStream;
  if (legacy_hooks) {
    server_insert = legacy::LegacyServerInsertFunction;
    server_extract = legacy::LegacyServerExtractFunction;
    client_insert = legacy::LegacyClientInsertFunction;
    client_extract = legacy::LegacyClientExtractFunction;
  }
  pair->server.transport =
      std::make_unique<RakNet>(parameters, ThreadAffinityParameters{}, QuietLogger(),
                               pair->server.metrics, server_insert, server_extract);
  pair->client.transport =
      std::make_unique<RakNet>(parameters, ThreadAffinityParameters{}, QuietLogger(),
                               pair->client.metrics, client_insert, client_extract);
  auto listened = pair->server.transport->Listen(Loopback(0));
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
  EXPECT_TRUE(listened.ok()) << listened.message();
  // Readable now because Listen has bound the socket; the client needs the number that was picked.
  const std::uint16_t port = pair->server.transport->listening_port();
  EXPECT_NE(port, 0);
  // Accept polls until the client arrives, so it runs on its own thread while Connect runs on this
  // one.
  auto accepted =
      std::async(std::launch::async, [&] { return pair->server.transport->Accept(10000); });
  auto connected = pair->client.transport->Connect(Loopback(port), 10000);
  EXPECT_TRUE(connected.ok()) << connected.message();
  auto accept_result = accepted.get();
  EXPECT_TRUE(accept_result.ok()) << accept_result.message();
  return pair;
}

TEST(RakNetTransport, StreamsMapOntoChannelsAndArriveInOrder) {
  auto pair = MakePair(false);
  RakNet& client = *pair->client.transport;
  RakNet& server = *pair->server.transport;
  EXPECT_EQ(client.StreamCount(), 31u);
  // Streams 0 and 31 share channel 1 (the hook sees 0 for both); 30 is the
  // last channel; 64 reduces to 2.
  const std::uint64_t streams[] = {0, 31, 30, 64, 5};
  // What Recv should report for each stream passed to Send: 64 - 2 * 31 = 2.
  const std::map<std::uint64_t, std::uint8_t> reduced = {
      {0, 0}, {31, 0}, {30, 30}, {64, 2}, {5, 5}};
  constexpr int kPerStream = 200;
  // Sending on another thread lets the server drain messages while more are still being queued.
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < kPerStream; ++i) {
      for (std::uint64_t stream : streams) {
        // The text names the original stream and the index, as in "31:199". The reported stream
        // could not tell 31 from 0.
        const std::string text = std::to_string(stream) + ":" + std::to_string(i);
        auto result = client.Send(reinterpret_cast<const std::uint8_t*>(text.data()),
                                  text.size(), stream);
        // A lambda that returns bool cannot use ASSERT; the failure surfaces through sent.get()
        // below.
        if (!result.ok()) return false;
      }
    }
    return client.Send(nullptr, 0, 7).ok();  // an empty message still arrives
  });
  std::map<std::uint64_t, int> next;  // per original stream
  // 5 streams with 200 messages each make 1000 in all.
  for (int received = 0; received < kPerStream * 5; ++received) {
    auto message = server.Recv();
    ASSERT_TRUE(message.ok()) << message.message();
    const std::string text(message.value().payload.begin(), message.value().payload.end());
    const std::uint64_t original = std::stoull(text.substr(0, text.find(':')));
    const int index = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(message.value().stream, reduced.at(original)) << text;
    // Streams 0 and 31 share a channel, so each keeps its own order.
    EXPECT_EQ(index, next[original]++) << text;
  }
  EXPECT_TRUE(sent.get());
  auto empty = server.Recv();
  // On the wire this message is the identifier and the stream byte 7, and ReadStream turns it into
  // one span of length 0.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().stream, 7u);
  EXPECT_TRUE(empty.value().payload.empty());
  // And the other way.
  const Bytes reply{'o', 'k'};
  ASSERT_TRUE(server.Send(reply.data(), reply.size(), 12).ok());
  auto back = client.Recv();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().stream, 12u);
  EXPECT_EQ(shunt::testing::ToBytes(back.value().payload), reply);
}

// Regression: the 31 end markers of a client's send shutdown used to reach
// the bridge as 31 empty messages. They are marked now and only end the
// stream; everything sent before them still arrives.
TEST(RakNetTransport, SendShutdownEndsTheStreamWithoutEmptyMessages) {
  auto pair = MakePair(true);
  RakNet& client = *pair->client.transport;
  RakNet& server = *pair->server.transport;
  // Messages in the form the bridge's hooks work on: 0x0A is the key of field 1 as bytes, 0x01 its
  // length, then one character.
  const Bytes first{0x0A, 0x01, 'x'}, second{0x0A, 0x01, 'y'};
  ASSERT_TRUE(client.Send(first.data(), first.size(), 3).ok());
  // Stream 40 reduces to 9 and so uses channel 10, while stream 3 uses channel 4. The end must
  // wait for the markers of both.
  ASSERT_TRUE(client.Send(second.data(), second.size(), 40).ok());
  // Queues a marker on each of the 31 channels and then refuses further sends. The connection
  // stays open.
  client.Shutdown(ShutdownType::kSend);
  auto after = client.Send(first.data(), first.size(), 3);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(std::string(after.message()), "transport was shut down locally");
  std::vector<Bytes> delivered;
  for (;;) {
    auto message = server.Recv();
    if (!message.ok()) {
      // This comes from the 31 counted markers and not from a disconnection, since the client has
      // not closed its receiving side.
      EXPECT_EQ(message.error().code, ErrorCode::REMOTE_SHUTDOWN);
      EXPECT_EQ(std::string(message.message()), "transport remote peer closed the connection");
      break;
    }
    delivered.push_back(shunt::testing::ToBytes(message.value().payload));
  }
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], first);
  EXPECT_EQ(delivered[1], second);
  // The client's receive side still works until it is shut down too.
  const Bytes reply{0x0A, 0x00};
  ASSERT_TRUE(server.Send(reply.data(), reply.size(), 9).ok());
  auto back = client.Recv();
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back.value().stream, 9u);  // from the channel_id tail the bridge adds
  // Completes the earlier send shutdown, so this call also stops the client's peer.
  client.Shutdown(ShutdownType::kReceive);
  auto closed = client.Recv();
  ASSERT_FALSE(closed.ok());
  // The local shutdown is tested before the other reasons to stop, so it is the one reported.
  EXPECT_EQ(std::string(closed.message()), "transport was shut down locally");
}

TEST(RakNetTransport, ServerSendShutdownReachesTheClient) {
  auto pair = MakePair(true);
  // No message was sent before, so the client's Recv sees nothing but markers and must return an
  // error, not an empty message.
  pair->server.transport->Shutdown(ShutdownType::kSend);
  auto ended = pair->client.transport->Recv();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().code, ErrorCode::REMOTE_SHUTDOWN);
}

TEST(RakNetTransport, ShutdownFromAnotherThreadWakesABlockedRecv) {
  auto pair = MakePair(false);
  auto blocked = std::async(std::launch::async, [&] { return pair->client.transport->Recv(); });
  // Gives the other thread time to get into the polling loop, so that the shutdown meets a waiting
  // Recv.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A full shutdown sends no end markers; the server learns of it from the disconnection notice.
  pair->client.transport->Shutdown(ShutdownType::kBoth);
  auto result = blocked.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::LOCAL_SHUTDOWN);
  // The peer's end notices the disconnection.
  auto remote = pair->server.transport->Recv();
  // Here remote_disconnected_ ends the Recv, with the same code that a complete set of markers
  // gives.
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().code, ErrorCode::REMOTE_SHUTDOWN);
}

// Polls until `done` holds, for at most ten seconds.
template <typename Done>
bool Eventually(Done done) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last pause, so that a change during it still counts.
  return done();
}

// The value a gauge was last given, if it is published.
std::optional<double> Gauge(InternalMetrics& metrics, const std::string& name) {
  auto samples = metrics.GetMetricSamples(1000);
  for (const auto& gauge : samples.gauges) {
    if (gauge.key == name) return gauge.value;
  }
  // An empty optional compares unequal to any number, so a gauge that is not published yet keeps
  // Eventually polling.
  return std::nullopt;
}

// The thread reads the peer once a second: messages the client has not
// taken yet show in its receive buffer gauge, and are gone from it once
// taken.
TEST(RakNetTransport, MetricsThreadPublishesTheGauges) {
  auto pair = MakePair(false);
  constexpr int kWaiting = 5;
  const Bytes payload{'w'};
  // Nobody calls Recv on the client yet, so the 5 messages stay in its peer's receive queue.
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(pair->server.transport->Send(payload.data(), payload.size(), 1).ok());
  }
  InternalMetrics& metrics = pair->client.metrics;
  // The gauges are refreshed about once a second, hence the polling. The printed -1 stands for a
  // gauge that was not published.
  EXPECT_TRUE(Eventually([&] { return Gauge(metrics, "raknet_receive_buffer_size") == kWaiting; }))
      << Gauge(metrics, "raknet_receive_buffer_size").value_or(-1);
  for (int i = 0; i < kWaiting; ++i) ASSERT_TRUE(pair->client.transport->Recv().ok());
  EXPECT_TRUE(Eventually([&] { return Gauge(metrics, "raknet_receive_buffer_size") == 0; }))
      << Gauge(metrics, "raknet_receive_buffer_size").value_or(-1);
  // Nothing waits to be sent or acknowledged once the link is quiet, and
  // no bandwidth cap is set.
  EXPECT_TRUE(Eventually([&] {
    // The resend count falls to 0 when the client has acknowledged the five messages, which takes
    // some rounds of the metrics thread to show.
    return Gauge(pair->server.metrics, "raknet_send_buffer_size") == 0 &&
           Gauge(pair->server.metrics, "raknet_resend_buffer_size") == 0;
  }));
  EXPECT_EQ(Gauge(metrics, "raknet_outgoing_bandwidth_bytes_per_second_limit"), 0);
}

// A bare RakNet peer listening on 127.0.0.1, as the far end of a refusal.
struct BarePeer {
  BarePeer() : peer(::RakNet::RakPeerInterface::GetInstance()) {
    ::RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
    // Room for 2 connections and a socket on a port the system picks. The incoming limit is left
    // to the single cases.
    started = peer->Startup(2, &descriptor, 1, -99999) == ::RakNet::StartupOk;
  }
  ~BarePeer() { ::RakNet::RakPeerInterface::DestroyInstance(peer); }
  std::uint16_t port() { return peer->GetMyBoundAddress().GetPort(); }

  ::RakNet::RakPeerInterface* peer;
  bool started = false;
};

// Each way a connection attempt, the start-up or an open connection ends,
// with the code and text it is reported with.
TEST(RakNetTransport, EachFailureHasItsCodeAndText) {
  // Each case gets a fresh transport and a fresh far end, and returns the result that should fail.
  struct Case {
    const char* name;
    std::function<TransportResult(RakNet&, BarePeer&)> run;
    ErrorCode code;
    std::string text;
  };
  // 20 seconds is well beyond the three attempts one second apart, so the result comes from the
  // library's answer and not from the transport's own deadline, which would give TIMEOUT.
  const auto connect = [](RakNet& transport, BarePeer& far) {
    return transport.Connect(Loopback(far.port()), 20000);
  };
  const std::vector<Case> cases = {
      {"no free incoming connections",
       [&](RakNet& transport, BarePeer& far) {
         // No slot for a client, so the far end answers with message 20.
         far.peer->SetMaximumIncomingConnections(0);
         return connect(transport, far);
       },
       ErrorCode::REMOTE_SHUTDOWN, "RakNet connection attempt rejected with message ID 20"},
      {"banned",
       [&](RakNet& transport, BarePeer& far) {
         // A slot has to be free here, or the refusal could be for lack of room (20) and not for
         // the ban (23).
         far.peer->SetMaximumIncomingConnections(1);
         far.peer->AddToBanList("127.0.0.1", 0);
         return connect(transport, far);
       },
       ErrorCode::REMOTE_SHUTDOWN, "RakNet connection attempt rejected with message ID 23"},
      {"invalid password",
       [&](RakNet& transport, BarePeer& far) {
         // Again a free slot, so that the password decides. The transport connects with a password
         // length of 0, which cannot match the 6 bytes set here.
         far.peer->SetMaximumIncomingConnections(1);
         far.peer->SetIncomingPassword("secret", 6);
         return connect(transport, far);
       },
       ErrorCode::REMOTE_SHUTDOWN, "RakNet connection attempt rejected with message ID 24"},
      {"no answer to the attempts",
       [&](RakNet& transport, BarePeer& far) {
         // A peer that has stopped leaves a port nobody answers on.
         const std::uint16_t port = far.port();
         // The port was read first, because the bound address belongs to the running peer.
         // Unanswered attempts end in message 17, for which the text has no number.
         far.peer->Shutdown(0, 0, ::RakNet::PriorityLow);
         return transport.Connect(Loopback(port), 20000);
       },
       ErrorCode::TRANSPORT, "failed to establish RakNet connection"},
      {"start-up refuses the address family",
       [](RakNet& transport, BarePeer&) {
         // Listen passes the IPv6 family to the peer, and its start-up answers with code 4.
         return transport.Listen(
             netcore::detail::LoopbackAddress(netcore::Address::Family::IPV6, 0));
       },
       ErrorCode::INVALID_ARGUMENT, "RakNet startup failed with code: 4"},
      {"start-up finds the port in use",
       [](RakNet& transport, BarePeer& far) {
         // The far end still holds this port, so the bind fails with code 5, which is not among
         // the codes mapped to INVALID_ARGUMENT.
         return transport.Listen(Loopback(far.port()));
       },
       ErrorCode::TRANSPORT, "RakNet startup failed with code: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the transport, like the metrics, so that both outlive it.
    BarePeer far;
    ASSERT_TRUE(far.started);
    InternalMetrics metrics;
    // The empty insert function sends payloads as they are; these cases never get as far as
    // sending one.
    RakNet transport(RakNetParameters{}, ThreadAffinityParameters{}, QuietLogger(), metrics, {},
                     ReadStream);
    const TransportResult result = c.run(transport, far);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code) << result.message();
    EXPECT_EQ(std::string(result.message()), c.text);
  }
}

// Every start-up result and refusal the mappings name, also those a bare
// peer on loopback never gives (8: our peer takes port 0; 26: the
// connection-rate limit spares 127.0.0.1).
TEST(RakNetTransport, StartupResultsAndRefusalsMapToCodeAndText) {
  struct Case {
    ErrorT<ErrorCode> error;
    ErrorCode code;
    const char* text;
  };
  // The last two rows check the fallback: 21 has a constant but answers no attempt, and 25 has no
  // constant at all.
  const Case cases[] = {
      {RakNetStartupError(4), ErrorCode::INVALID_ARGUMENT,
       "RakNet startup failed with code: 4"},
      {RakNetStartupError(8), ErrorCode::INVALID_ARGUMENT,
       "RakNet startup failed with code: 8"},
      {RakNetStartupError(1), ErrorCode::TRANSPORT, "RakNet startup failed with code: 1"},
      {RakNetStartupError(5), ErrorCode::TRANSPORT, "RakNet startup failed with code: 5"},
      {RakNetConnectAttemptError(17), ErrorCode::TRANSPORT,
       "failed to establish RakNet connection"},
      {RakNetConnectAttemptError(20), ErrorCode::REMOTE_SHUTDOWN,
       "RakNet connection attempt rejected with message ID 20"},
      {RakNetConnectAttemptError(23), ErrorCode::REMOTE_SHUTDOWN,
       "RakNet connection attempt rejected with message ID 23"},
      {RakNetConnectAttemptError(24), ErrorCode::REMOTE_SHUTDOWN,
       "RakNet connection attempt rejected with message ID 24"},
      {RakNetConnectAttemptError(26), ErrorCode::REMOTE_SHUTDOWN,
       "RakNet connection attempt rejected with message ID 26"},
      {RakNetConnectAttemptError(21), ErrorCode::TRANSPORT,
       "RakNet connection attempt failed with unexpected packet ID 21"},
      {RakNetConnectAttemptError(25), ErrorCode::TRANSPORT,
       "RakNet connection attempt failed with unexpected packet ID 25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.text;
    EXPECT_EQ(std::string(c.error.message), c.text);
  }
}

// A link that goes silent (the relay between the two ends is gone) is lost
// after the connection time-out: receiving and sending both report it.
TEST(RakNetTransport, ASilentLinkIsReportedLost) {
  // A time-out of 1000 ms keeps the wait for the lost connection short.
  const RakNetParameters parameters{1000, 1};
  InternalMetrics server_metrics, client_metrics;
  RakNet server(parameters, ThreadAffinityParameters{}, QuietLogger(), server_metrics, TagStream,
                ReadStream);
  RakNet client(parameters, ThreadAffinityParameters{}, QuietLogger(), client_metrics, TagStream,
                ReadStream);
  ASSERT_TRUE(server.Listen(Loopback(0)).ok());
  // The client connects to the relay's port and the relay passes datagrams on to the server, so
  // the link can be cut while both ends stay alive.
  auto relay = std::make_unique<quendalith::testing::LossyUdpRelay>(
      quendalith::testing::LossyOptions{}, server.listening_port());
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(10000); });
  ASSERT_TRUE(client.Connect(Loopback(relay->port()), 10000).ok());
  ASSERT_TRUE(accepted.get().ok());
  // Neither peer is closed, so no disconnection notice is sent; silence is all the client can
  // notice.
  relay.reset();
  // Polls until the library gives up on the silent link, which sets connection_lost_.
  auto received = client.Recv();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(std::string(received.message()), "RakNet connection lost");
  const Bytes payload{1};
  // Relies on the Recv before it: Send reads the flag that Recv set and does not query the link
  // itself.
  auto sent = client.Send(payload.data(), payload.size(), 0);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(std::string(sent.message()), "RakNet connection lost");
}

TEST(RakNetTransport, RefusesCallsOutOfOrder) {
  InternalMetrics metrics;
  RakNet transport(RakNetParameters{}, ThreadAffinityParameters{}, QuietLogger(), metrics,
                   legacy::LegacyClientInsertFunction, legacy::LegacyClientExtractFunction);
  const Bytes payload{1};
  struct Case {
    const char* name;
    TransportResult result;
    const char* message;
  };
  // The calls run while the table is built, on a transport that has neither listened nor
  // connected. Send fails on the missing remote before the insert hook is called.
  Case cases[] = {
      {"send", transport.Send(payload.data(), payload.size(), 0), "transport not connected"},
      {"accept", transport.Accept(10), "transport not listening"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(std::string(c.result.message()), c.message) << c.name;
  }
  // Outside the table because Recv returns a different result type.
  auto recv = transport.Recv();
  ASSERT_FALSE(recv.ok());
  EXPECT_EQ(std::string(recv.message()), "transport not connected");
  ASSERT_TRUE(transport.Listen(Loopback(0)).ok());
  // Refused by the state check before anything is sent, so port 1 is not contacted.
  auto again = transport.Connect(Loopback(1), 10);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(std::string(again.message()), "transport already in use");
  // The refused Connect has left the listener as it was: Accept still polls and then times out
  // after 30 ms.
  auto timed_out = transport.Accept(30);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code, ErrorCode::TIMEOUT);
  EXPECT_EQ(std::string(timed_out.message()),
            "timed out while waiting for incoming RakNet connection");
}

TEST(RakNetTransport, ConnectFailsWithoutAListenerAndAfterShutdown) {
  InternalMetrics metrics;
  // Nobody answers on the port a closed listener had.
  std::uint16_t port = 0;
  {
    // The scope ends the listener and frees its port, while the number is kept for the attempts
    // below.
    InternalMetrics listener_metrics;
    RakNet listener(RakNetParameters{}, ThreadAffinityParameters{}, QuietLogger(),
                    listener_metrics, {}, ReadStream);
    ASSERT_TRUE(listener.Listen(Loopback(0)).ok());
    port = listener.listening_port();
  }
  {
    RakNet transport(RakNetParameters{}, ThreadAffinityParameters{}, QuietLogger(), metrics, {},
                     ReadStream);
    auto result = transport.Connect(Loopback(port), 200);
    ASSERT_FALSE(result.ok());
    // The 200 ms limit goes to the peer and also bounds the transport's polling, so either may end
    // the attempt first, with different codes.
    EXPECT_TRUE(result.error().code == ErrorCode::TIMEOUT || result.error().code == ErrorCode::TRANSPORT)
        << result.message();
  }
  RakNet shut(RakNetParameters{}, ThreadAffinityParameters{}, QuietLogger(), metrics, {},
              ReadStream);
  // Shutdown also works on a transport that was never started. Nothing resets its flags, so it
  // cannot be used for a connection afterwards.
  shut.Shutdown(ShutdownType::kBoth);
  auto result = shut.Connect(Loopback(port), 200);
  ASSERT_FALSE(result.ok());
  // Connect does start the peer, and AwaitConnection then finds both flags set in its first round.
  EXPECT_EQ(result.error().code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(std::string(result.message()), "transport was shut down locally");
}

// Over a relay that drops 5 % of the datagrams each way and holds some
// back: every message arrives once and in its stream's order, and the end
// markers still end the stream.
TEST(RakNetTransport, LossyLinkDeliversEveryMessageOnceInOrder) {
  const RakNetParameters parameters{10000, 1};
  InternalMetrics server_metrics, client_metrics;
  RakNet server(parameters, ThreadAffinityParameters{}, QuietLogger(), server_metrics,
                legacy::LegacyServerInsertFunction, legacy::LegacyServerExtractFunction);
  RakNet client(parameters, ThreadAffinityParameters{}, QuietLogger(), client_metrics,
                legacy::LegacyClientInsertFunction, legacy::LegacyClientExtractFunction);
  ASSERT_TRUE(server.Listen(Loopback(0)).ok());
  // The fixed seed is meant to keep the losses alike from run to run; a tenth of the datagrams are
  // held back for 5 ms.
  quendalith::testing::LossyUdpRelay relay(
      {.seed = 7, .loss = 0.05, .reorder = 0.1, .reorder_delay_ms = 5}, server.listening_port());
  // A generous limit, as datagrams of the handshake can be dropped too.
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(20000); });
  auto connected = client.Connect(Loopback(relay.port()), 20000);
  ASSERT_TRUE(connected.ok()) << connected.message();
  ASSERT_TRUE(accepted.get().ok());
  constexpr int kMessages = 600;
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      // A worker message: field 1 (bytes) naming its stream and index;
      // sizes up to a few kilobytes so that some messages are split.
      const int stream = i % 3;
      // For i = 100 this is stream 1, index 33, so the text begins "1:33:".
      std::string text = std::to_string(stream) + ":" + std::to_string(i / 3) + ":";
      // Adds 0 to 4200 filler bytes; 100 % 7 = 2 adds 1400, which makes 1405 in all.
      text.resize(text.size() + static_cast<std::size_t>(i % 7) * 700, 'p');
      Bytes message{0x0A};
      std::size_t length = text.size();
      // Writes the length as a varint, low 7 bits first, with the high bit set on all bytes but
      // the last: 1405 becomes 0xFD 0x0A.
      while (length >= 0x80) {
        message.push_back(static_cast<std::uint8_t>(length | 0x80));
        length >>= 7;
      }
      message.push_back(static_cast<std::uint8_t>(length));
      message.insert(message.end(), text.begin(), text.end());
      if (!client.Send(message.data(), message.size(), static_cast<std::uint64_t>(stream)).ok()) {
        return false;
      }
    }
    // Follows the last Send on the same thread, so each marker is queued behind the messages of
    // its channel.
    client.Shutdown(ShutdownType::kSend);
    return true;
  });
  std::map<int, int> next;
  int received = 0;
  for (;;) {
    auto message = server.Recv();
    if (!message.ok()) {
      // Ending with this code shows that all markers arrived despite the losses; a link given up
      // as lost would report TRANSPORT.
      EXPECT_EQ(message.error().code, ErrorCode::REMOTE_SHUTDOWN) << message.message();
      break;
    }
    const std::string all(message.value().payload.begin(), message.value().payload.end());
    // Skip the field key and the length varint.
    std::size_t start = 1;
    while (start < all.size() && (static_cast<std::uint8_t>(all[start]) & 0x80) != 0) ++start;
    // start is now at the varint's last byte: for 0x0A 0xFD 0x0A it is 2, and the text begins at
    // 3.
    ASSERT_LT(start + 1, all.size());
    const std::string text = all.substr(start + 1);
    const int stream = std::stoi(text.substr(0, text.find(':')));
    // stoi stops at the second colon, so the filler is not read.
    const int index = std::stoi(text.substr(text.find(':') + 1));
    // Catches a repeated, missing or swapped message inside a stream. The total below catches
    // messages missing at the end.
    EXPECT_EQ(index, next[stream]++) << "stream " << stream;
    ++received;
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(received, kMessages);
  // Without a dropped datagram the run would have shown nothing about loss.
  EXPECT_GT(relay.upstream_counters().dropped, 0u);
}

}  // namespace
}  // namespace quendalith::shunt::transport
