#include "shunt/tcp/buffered_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundations/address.h"
#include "foundations/testing/counting_allocator.h"
#include "shunt/tcp/buffered_socket_pool.h"

namespace quendalith::shunt::connection {
namespace {

using netcore::Address;
using netcore::TcpSocket;

// One loopback connection: `ours` goes into a buffered socket, `peer` stays
// a plain blocking socket the test drives by hand.
struct Pair {
  qsl::unique_ptr<BufferedSocket> ours;
  std::optional<TcpSocket> peer;
};

Pair MakePair(InternalMetrics& metrics) {
  auto listener = TcpSocket::Create(Address::Family::IPV4).value();
  EXPECT_TRUE(listener.Bind(netcore::detail::LoopbackAddress(Address::Family::IPV4, 0)).ok());
  EXPECT_TRUE(listener.Listen(4).ok());
  auto client = TcpSocket::Create(Address::Family::IPV4).value();
  EXPECT_TRUE(client.Connect(listener.local_address().value(), 2000).ok());
  Pair pair;
  pair.peer.emplace(listener.Accept(2000).value());
  pair.ours = qsl::make_unique<BufferedSocket>(std::move(client), metrics);
  return pair;
}

void SendAll(const TcpSocket& socket, const std::string& bytes) {
  ASSERT_TRUE(netcore::BlockingWriteAll(
                  socket, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})
                  .ok());
}

// Selects until `done` holds (bounded).
template <typename F>
bool SelectUntil(BufferedSocketPool& pool, F done) {
  for (int i = 0; i < 2000 && !done(); ++i) (void)pool.Select(5);
  return done();
}

std::string Text(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

double OpenStreams(InternalMetrics& metrics) {
  for (const auto& sample : metrics.GetMetricSamples(1000).gauges) {
    if (std::string(sample.key) == "tcp_open_streams") return sample.value;
  }
  return -1;
}

// Waits until the awake poll sees the socket ready (bounded).
bool AwaitReady(BufferedSocketPool& pool) {
  for (int i = 0; i < 2000; ++i) {
    if (pool.AnyReady()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A reading socket in a pool, and its plain peer.
struct ReadingSocket {
  ReadingSocket() : pair(MakePair(metrics)) {
    pair.ours->reading = true;
    socket = pair.ours.get();
    handle = pool.Add(std::move(pair.ours));
  }
  InternalMetrics metrics;
  BufferedSocketPool pool;
  Pair pair;
  BufferedSocket* socket = nullptr;
  PooledSocket handle;
};

TEST(BufferedSocketPool, ReadsWholeChunksUntilTheKernelIsEmpty) {
  ReadingSocket reading;
  BufferedSocket* socket = reading.socket;
  for (std::size_t size : {std::size_t{16384}, std::size_t{40000}}) {
    socket->read_buf.clear();
    const std::string data(size, 'r');
    SendAll(*reading.pair.peer, data);
    ASSERT_TRUE(SelectUntil(reading.pool, [&] { return socket->read_buf.size() == size; }));
    EXPECT_TRUE(Text(socket->read_buf) == data);
    EXPECT_FALSE(socket->has_error());
  }
}

TEST(BufferedSocketPool, OnePassReadsAtMostTheBudgetAndTheNextGoesOn) {
  // A peer that keeps sending must not hold the shard in one socket's
  // reads: the frames read so far go on before the rest is read.
  ReadingSocket reading;
  BufferedSocket* socket = reading.socket;
  std::string data;
  for (std::size_t i = 0; i < 2 * BufferedSocket::kReadBudget + 100; ++i) {
    data.push_back(static_cast<char>('a' + i % 23));
  }
  SendAll(*reading.pair.peer, data);
  std::size_t largest_pass = 0;
  ASSERT_TRUE(SelectUntil(reading.pool, [&] {
    const std::size_t before = socket->read_buf.size();
    (void)reading.pool.Select(5);
    // The pass reports what it read (the shard's threads stay awake on it).
    EXPECT_EQ(reading.pool.read_last_pass(), socket->read_buf.size() - before);
    largest_pass = std::max(largest_pass, socket->read_buf.size() - before);
    return socket->read_buf.size() == data.size();
  }));
  EXPECT_LE(largest_pass, BufferedSocket::kReadBudget);
  EXPECT_TRUE(Text(socket->read_buf) == data);
  EXPECT_FALSE(socket->has_error());
}

TEST(BufferedSocketPool, AWholeLargestBatchFrameIsReadInOnePass) {
  // 64 KiB of payload and a length header: what a peer's full batch puts
  // on the wire goes on in the pass that sees it, not the next one.
  ReadingSocket reading;
  (void)reading.pool.Select(0);
  const std::string frame(65536 + 4, 'f');
  SendAll(*reading.pair.peer, frame);
  ASSERT_TRUE(AwaitReady(reading.pool));
  // Loopback has it all once the send returned; a margin for a slow peer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(reading.pool.SelectMicros(0).ok());
  EXPECT_EQ(reading.pool.read_last_pass(), frame.size());
  EXPECT_TRUE(Text(reading.socket->read_buf) == frame);
}

TEST(BufferedSocketPool, RoomOfConsumedFramesIsReusedInsteadOfGrowing) {
  // Batches of frames, each read whole but for the start of a next frame:
  // what the owner consumed at the front is room for the next reads.
  ReadingSocket reading;
  BufferedSocket* socket = reading.socket;
  constexpr std::size_t kBatch = 3 * BufferedSocket::kReadChunk;
  constexpr std::size_t kLeft = 1000;
  std::string expected;
  for (int round = 0; round < 30; ++round) {
    std::string batch;
    for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(static_cast<char>('a' + (round + i) % 23));
    SendAll(*reading.pair.peer, batch);
    expected += batch;
    ASSERT_TRUE(SelectUntil(reading.pool, [&] { return socket->read_buf.size() == expected.size(); }));
    ASSERT_TRUE(Text(socket->read_buf) == expected);
    socket->read_buf.consume_front(expected.size() - kLeft);
    expected.erase(0, expected.size() - kLeft);
  }
  EXPECT_LE(socket->read_buf.capacity(), 2 * (kBatch + kLeft));
}

TEST(BufferedSocketPool, AnyReadyLooksWithoutTakingAnything) {
  ReadingSocket reading;
  (void)reading.pool.Select(0);  // builds the poll set
  EXPECT_FALSE(reading.pool.AnyReady());
  SendAll(*reading.pair.peer, "ping");
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = reading.pool.AnyReady();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(ready);
  EXPECT_TRUE(reading.pool.AnyReady());
  EXPECT_TRUE(reading.socket->read_buf.empty());
  ASSERT_TRUE(SelectUntil(reading.pool, [&] { return reading.socket->read_buf.size() == 4; }));
  EXPECT_FALSE(reading.pool.AnyReady());
}

// The pass after an awake poll that found something services what it found
// instead of polling again (a system call per wake-up), unless what a
// socket waits for changed in between.
TEST(BufferedSocketPool, WhatTheAwakePollFoundIsServicedWithoutAnotherPoll) {
  ReadingSocket reading;
  (void)reading.pool.Select(0);  // builds the poll set
  std::uint8_t sink[16];
  for (bool change_between : {false, true}) {
    SCOPED_TRACE(change_between);
    reading.socket->reading = true;
    SendAll(*reading.pair.peer, "ping");
    ASSERT_TRUE(AwaitReady(reading.pool));
    // Taken behind the pool's back: a new poll would find nothing.
    auto taken = reading.socket->socket().Read(sink);
    ASSERT_TRUE(taken.ok());
    ASSERT_EQ(taken.value(), 4u);
    if (change_between) reading.socket->reading = false;
    const Status pass = reading.pool.SelectMicros(0);
    EXPECT_EQ(pass.ok(), !change_between);  // serviced, or polled and timed out
    EXPECT_EQ(reading.pool.read_last_pass(), 0u);
    EXPECT_FALSE(reading.socket->has_error());
    // Serviced once: the next pass polls.
    EXPECT_FALSE(reading.pool.SelectMicros(0).ok());
  }
}

TEST(BufferedSocketPool, PartialSendKeepsTheTailAndFinishesLater) {
  InternalMetrics metrics;
  BufferedSocketPool pool;
  Pair pair = MakePair(metrics);
  (void)pair.ours->socket().SetSendBufferSize(4096);
  BufferedSocket* socket = pair.ours.get();
  PooledSocket handle = pool.Add(std::move(pair.ours));
  std::string data(1 << 20, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  {
    std::lock_guard lock(socket->write_mutex);
    socket->write_buffer().append(reinterpret_cast<const std::uint8_t*>(data.data()),
                                  data.size());
  }
  (void)pool.Select(5);
  ASSERT_TRUE(socket->write_pending.load());
  ASSERT_LT(socket->write_buf.size(), data.size());
  const std::size_t sent = data.size() - socket->write_buf.size();
  EXPECT_TRUE(Text(socket->write_buf) == data.substr(sent));
  // The peer drains; every writable poll sends more.
  std::string got;
  std::vector<std::uint8_t> chunk(65536);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < give_up) {
    (void)pool.Select(1);
    (void)pair.peer->SetMode(netcore::SocketMode::NON_BLOCKING);
    auto n = pair.peer->Read(chunk);
    if (n.ok()) got.append(reinterpret_cast<const char*>(chunk.data()), n.value());
  }
  ASSERT_EQ(got.size(), data.size()) << socket->has_error() << socket->write_pending << " "
                                     << socket->write_buf.size() << " "
                                     << (socket->has_error() ? std::string(socket->check_status().message()) : "");
  EXPECT_TRUE(got == data);
  (void)pool.Select(0);
  EXPECT_FALSE(socket->write_pending.load());
  EXPECT_EQ(socket->WantedEvents() & BufferedSocket::kWritable, 0);
}

TEST(BufferedSocketPool, EmptyWriteBufferStopsWritablePolling) {
  InternalMetrics metrics;
  BufferedSocketPool pool;
  Pair pair = MakePair(metrics);
  BufferedSocket* socket = pair.ours.get();
  socket->write_pending = true;
  PooledSocket handle = pool.Add(std::move(pair.ours));
  ASSERT_TRUE(pool.Select(100).ok());
  EXPECT_EQ(socket->last_events.load(), BufferedSocket::kWritable);
  EXPECT_FALSE(socket->write_pending.load());
  // Nothing wanted any more: the next poll times out and clears last_events.
  Status idle = pool.Select(1);
  ASSERT_TRUE(idle.has_error());
  EXPECT_EQ(idle.error().code, ErrorCode::TIMEOUT);
  EXPECT_EQ(idle.error().message, "unknown");
  EXPECT_EQ(socket->last_events.load(), 0);
}

TEST(BufferedSocketPool, FirstErrorIsLatchedAndNothingIsWantedAfterIt) {
  InternalMetrics metrics;
  BufferedSocketPool pool;
  Pair pair = MakePair(metrics);
  BufferedSocket* socket = pair.ours.get();
  socket->reading = true;
  socket->write_pending = true;
  EXPECT_EQ(socket->WantedEvents(), BufferedSocket::kReadable | BufferedSocket::kWritable);
  EXPECT_TRUE(socket->check_status().ok());
  socket->set_error(MakeError(ErrorCode::PAYLOAD, "first"));
  socket->set_error(MakeError(ErrorCode::TRANSPORT, "second"));
  EXPECT_EQ(socket->WantedEvents(), 0);
  PooledSocket handle = pool.Add(std::move(pair.ours));
  pair.peer.reset();  // the peer closes: hang-up or error bits may follow
  for (int i = 0; i < 5; ++i) (void)pool.Select(2);
  ASSERT_TRUE(socket->check_status().has_error());
  EXPECT_EQ(socket->check_status().error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(socket->check_status().error().message, "first");
}

TEST(BufferedSocketPool, DataBeforeAPeerCloseLandsBeforeTheError) {
  InternalMetrics metrics;
  BufferedSocketPool pool;
  Pair pair = MakePair(metrics);
  BufferedSocket* socket = pair.ours.get();
  socket->reading = true;
  PooledSocket handle = pool.Add(std::move(pair.ours));
  SendAll(*pair.peer, "last words");
  pair.peer.reset();
  ASSERT_TRUE(SelectUntil(pool, [&] { return socket->has_error(); }));
  EXPECT_EQ(Text(socket->read_buf), "last words");
  EXPECT_EQ(socket->check_status().error().code, ErrorCode::REMOTE_SHUTDOWN);
}

// Regression: a socket closed with input it had not read reset the
// connection, and the peer, after what it had not read yet of ours (or,
// on some systems, instead of it), met a failure. Unread input is now read
// and dropped before the close: the peer's connection is merely closed by
// its far end (no reset), and it reads everything, then the end.
TEST(BufferedSocketPool, ClosingWithUnreadInputEndsTheConnectionWithoutAReset) {
  InternalMetrics metrics;
  auto listener = TcpSocket::Create(Address::Family::IPV4).value();
  ASSERT_TRUE(listener.Bind(netcore::detail::LoopbackAddress(Address::Family::IPV4, 0)).ok());
  ASSERT_TRUE(listener.Listen(4).ok());
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.local_address()->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  auto ours = qsl::make_unique<BufferedSocket>(listener.Accept(2000).value(), metrics);

  const std::string sent(64 * 1024, 'o');
  std::size_t written = 0;
  for (int i = 0; i < 1000 && written < sent.size(); ++i) {
    auto n = ours->socket().Write(
        {reinterpret_cast<const std::uint8_t*>(sent.data()) + written, sent.size() - written});
    if (n.ok()) written += *n;
  }
  ASSERT_EQ(written, sent.size());
  const std::string unread(3000, 'p');
  ASSERT_EQ(::send(peer, unread.data(), unread.size(), 0), static_cast<ssize_t>(unread.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ours.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  tcp_info info{};
  socklen_t length = sizeof info;
  ASSERT_EQ(::getsockopt(peer, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT) << "7 is closed by a reset";
  std::string got;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, n);
  EXPECT_TRUE(got == sent) << got.size();
  ::close(peer);
}

// A socket whose connection broke keeps reporting its hang-up to poll,
// whatever events it asks for: left in the poll set it made every Select
// of the other sockets (e.g. in their close grace period) return at once.
TEST(BufferedSocketPool, HungUpSocketDoesNotWakeEveryPoll) {
  InternalMetrics metrics;
  BufferedSocketPool pool;
  Pair broken = MakePair(metrics);
  Pair healthy = MakePair(metrics);
  BufferedSocket* socket = broken.ours.get();
  PooledSocket broken_handle = pool.Add(std::move(broken.ours));
  PooledSocket healthy_handle = pool.Add(std::move(healthy.ours));
  broken.peer.reset();
  // Writing to the closed peer draws a reset: hang-up and error bits.
  for (int i = 0; i < 2000 && !socket->has_error(); ++i) {
    {
      std::lock_guard lock(socket->write_mutex);
      const std::uint8_t byte = 'x';
      socket->write_buffer().push_back(byte);
    }
    (void)pool.Select(5);
  }
  ASSERT_TRUE(socket->has_error());
  for (int i = 0; i < 3; ++i) {
    const Status polled = pool.Select(2);
    ASSERT_TRUE(polled.has_error()) << "poll woke for the broken socket";
    EXPECT_EQ(polled.error().code, ErrorCode::TIMEOUT);
  }
}

TEST(BufferedSocketPool, EmptyPoolWaitsAndTimesOut) {
  BufferedSocketPool pool;
  Status result = pool.Select(2);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, ErrorCode::TIMEOUT);
  EXPECT_EQ(result.error().message, "unknown");
}

TEST(BufferedSocketPool, RemovalAndHandlesFreeSockets) {
  InternalMetrics metrics;
  BufferedSocketPool pool;
  Pair a = MakePair(metrics);
  Pair b = MakePair(metrics);
  EXPECT_EQ(OpenStreams(metrics), 2.0);
  PooledSocket handle = pool.Add(std::move(a.ours));
  // Not pooled: nothing happens.
  EXPECT_EQ(pool.RemoveInternal(b.ours.get()), nullptr);
  EXPECT_EQ(pool.size(), 1u);
  // A handle whose socket left the pool still owns it and destroys it.
  BufferedSocket* raw = handle.get();
  qsl::unique_ptr<BufferedSocket> owned = pool.RemoveInternal(raw);
  ASSERT_EQ(owned.get(), raw);
  EXPECT_EQ(raw->pool, nullptr);
  EXPECT_EQ(pool.size(), 0u);
  (void)owned.release();
  handle.reset();
  EXPECT_EQ(OpenStreams(metrics), 1.0);
  PooledSocket second = pool.Add(std::move(b.ours));
  second.reset();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(OpenStreams(metrics), 0.0);
}

TEST(BufferedSocketPool, ReadBufferStopsAtItsLimitUntilConsumed) {
  InternalMetrics metrics;
  BufferedSocketPool pool;
  Pair pair = MakePair(metrics);
  BufferedSocket* socket = pair.ours.get();
  socket->reading = true;
  socket->read_limit = 20000;
  PooledSocket handle = pool.Add(std::move(pair.ours));
  const std::string data(100000, 'z');
  SendAll(*pair.peer, data);
  ASSERT_TRUE(SelectUntil(pool, [&] { return socket->read_buf.size() == 20000; }));
  EXPECT_EQ(socket->WantedEvents() & BufferedSocket::kReadable, 0);
  for (int i = 0; i < 3; ++i) (void)pool.Select(1);
  EXPECT_EQ(socket->read_buf.size(), 20000u);
  std::string got;
  ASSERT_TRUE(SelectUntil(pool, [&] {
    got += Text(socket->read_buf);
    socket->read_buf.clear();
    return got.size() == data.size();
  }));
  EXPECT_TRUE(got == data);
}

// Regression: a read buffer that could not grow threw out of the poll, and
// the socket, still readable, made every later poll throw the same: the
// shard that polls it never reached its connections again. The socket
// fails instead.
TEST(BufferedSocketPool, ReadWithoutMemoryFailsTheSocketInsteadOfThrowing) {
  ReadingSocket reading;
  BufferedSocket* socket = reading.socket;
  (void)reading.pool.Select(1);  // the poll's set, made while memory lasts
  SendAll(*reading.pair.peer, "more than nothing");
  ASSERT_TRUE(AwaitReady(reading.pool));
  {
    quendalith::testing_support::CountingAllocator refusing;
    refusing.FailNextAllocations(1 << 30);
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW((void)reading.pool.Select(1));
    EXPECT_GE(refusing.failures(), 1);
  }
  ASSERT_TRUE(socket->has_error());
  EXPECT_EQ(socket->check_status().error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(socket->check_status().error().message, "out of memory");
  EXPECT_EQ(socket->WantedEvents(), 0);
  EXPECT_EQ(socket->read_buf.size(), 0u);
}

}  // namespace
}  // namespace quendalith::shunt::connection
