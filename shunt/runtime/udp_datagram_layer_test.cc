#include "shunt/runtime/udp_datagram_layer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "foundations/testing/socket.h"

namespace quendalith::shunt::datagram {
namespace {

using netcore::Address;
using netcore::ErrorCode;
using netcore::UdpSocket;
using netcore::testing_support::BoundUdp;
using netcore::testing_support::DescriptorOf;
using netcore::testing_support::Loopback;
using Bytes = std::vector<std::uint8_t>;

struct Pair {
  explicit Pair(bool buffered, Address::Family family = Address::Family::IPV4)
      : Pair(BoundUdp(Loopback(family)), buffered, family) {}
  Pair(UdpSocket socket, bool buffered, Address::Family family)
      : descriptor(DescriptorOf(socket)),
        layer(UdpDatagramLayer::Create(std::move(socket), buffered).value()),
        peer(BoundUdp(Loopback(family))),
        layer_address(layer.local_address().value()),
        peer_address(peer.local_address().value()) {}

  void PeerSends(const Bytes& bytes) { ASSERT_TRUE(peer.Send(layer_address, bytes).ok()); }

  // Datagrams the peer has received so far (non-blocking drain).
  std::vector<Bytes> PeerDrain() {
    EXPECT_TRUE(peer.SetMode(netcore::SocketMode::NON_BLOCKING).ok());
    std::vector<Bytes> out;
    for (;;) {
      std::uint8_t buffer[2048];
      netcore::UdpRecvMessage slot{nullptr, buffer, false};
      auto n = peer.Receive({&slot, 1});
      if (!n || *n == 0) return out;
      out.emplace_back(slot.buffer.begin(), slot.buffer.end());
    }
  }

  int descriptor;  // the layer's socket
  UdpDatagramLayer layer;
  UdpSocket peer;
  Address layer_address;
  Address peer_address;
};

Bytes Of(const ReceivedDatagram& d) { return Bytes(d.bytes.begin(), d.bytes.end()); }

// An address on the loopback of `family` where no socket is bound.
Address ClosedPort(Address::Family family) {
  UdpSocket gone = BoundUdp(Loopback(family));
  return gone.local_address().value();
}

TEST(UdpDatagramLayer, PayloadMtuFollowsTheSocketFamily) {
  struct Case {
    const char* name;
    UdpSocket socket;
    std::uint64_t mtu;
  };
  Case cases[] = {
      {"IPv6", BoundUdp(Loopback(Address::Family::IPV6)), 1232},
      {"IPv4", BoundUdp(Loopback(Address::Family::IPV4)), 1200},
      {"IPv6, unbound", UdpSocket::Create(Address::Family::IPV6).value(), 1232},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = UdpDatagramLayer::Create(std::move(c.socket), false);
    ASSERT_TRUE(layer.ok()) << layer.message();
    EXPECT_EQ(layer->GetOutboundDatagramPayloadMtu(), c.mtu);
  }
}

TEST(UdpDatagramLayer, HandsOutABatchInOrderThenWouldBlockWithoutReadingAgain) {
  Pair p(false);
  p.PeerSends({1});
  p.PeerSends({2, 2});
  p.PeerSends({3, 3, 3});
  for (const Bytes& expected : {Bytes{1}, Bytes{2, 2}, Bytes{3, 3, 3}}) {
    auto got = p.layer.Receive(std::nullopt);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(Of(*got), expected);
    EXPECT_EQ(*got->sender, p.peer_address);
  }
  // A datagram waits on the socket, but the partial batch said the socket
  // was drained: no system call is made for this answer.
  p.PeerSends({4});
  auto drained = p.layer.Receive(std::nullopt);
  ASSERT_FALSE(drained.ok());
  EXPECT_EQ(drained.error().code, ErrorCode::WOULD_BLOCK);
  EXPECT_EQ(drained.message(), "socket would block");
  auto next = p.layer.Receive(std::nullopt);
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(Of(*next), Bytes{4});
}

TEST(UdpDatagramLayer, EmptySocketWouldBlockOrTimesOut) {
  Pair p(false);
  auto nothing = p.layer.Receive(std::nullopt);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().code, ErrorCode::WOULD_BLOCK);
  auto timed_out = p.layer.Receive(10);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code, ErrorCode::TIMED_OUT);
  EXPECT_EQ(timed_out.message(), "unknown");
  // With a time-out, a datagram that arrives is returned.
  p.PeerSends({9});
  auto got = p.layer.Receive(1000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Of(*got), Bytes{9});
}

// Asked to, the layer counts the system's "port unreachable" answers per
// destination, and the read they fail goes on to the datagram behind them;
// not asked, it counts none. Both families.
TEST(UdpDatagramLayer, CountsPortUnreachableReportsPerDestinationWhenAsked) {
  for (const auto family : {Address::Family::IPV4, Address::Family::IPV6}) {
    for (const bool asked : {false, true}) {
      SCOPED_TRACE(std::string(family == Address::Family::IPV4 ? "IPv4" : "IPv6") +
                   (asked ? ", asked" : ", not asked"));
      Pair p(false, family);
      if (asked) p.layer.ReportPortUnreachable();
      const Address closed = ClosedPort(family);
      ASSERT_TRUE(p.layer.Send(closed, Bytes{1}).ok());
      p.PeerSends({2});
      std::optional<Bytes> got;
      for (int i = 0; i < 50 && !got; ++i) {
        auto received = p.layer.Receive(100);
        if (received) got = Of(*received);
      }
      EXPECT_EQ(got, Bytes{2});
      EXPECT_EQ(p.layer.PortUnreachableReports(&closed), asked ? 1u : 0u);
      EXPECT_EQ(p.layer.PortUnreachableReports(nullptr), asked ? 1u : 0u);
      EXPECT_EQ(p.layer.PortUnreachableReports(&p.peer_address), 0u);
    }
  }
}

// Once reports are asked for, the system fails the next call on the socket,
// whatever its destination, for the ICMP error an earlier datagram drew,
// and a batch stops short at it. Datagrams to a live peer sent after one
// to a closed port (the report pending), or behind it in the same batch,
// must all arrive, on every send path; the closed port is still counted
// once. Both families.
TEST(UdpDatagramLayer, AClosedPortsReportCostsNoDatagramToAnotherPeer) {
  enum class Path { kSend, kSendBatch, kBuffered, kBufferedSameBatch };
  struct Case {
    const char* name;
    Path path;
  };
  const Case cases[] = {
      {"one Send each", Path::kSend},
      {"SendBatch", Path::kSendBatch},
      {"buffered", Path::kBuffered},
      {"buffered, the closed port at the front of the batch", Path::kBufferedSameBatch},
  };
  constexpr std::size_t kCount = 100;  // one buffered batch, two segmented runs
  for (const auto family : {Address::Family::IPV4, Address::Family::IPV6}) {
    const bool ipv6 = family == Address::Family::IPV6;
    if (ipv6) {
      auto probe = UdpSocket::Create(family);
      if (!probe || !probe->Bind(Loopback(family))) GTEST_SKIP() << "::1 is not available";
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ipv6 ? "IPv6, " : "IPv4, ") + c.name);
      const bool buffered = c.path == Path::kBuffered || c.path == Path::kBufferedSameBatch;
      Pair p(buffered, family);
      p.layer.ReportPortUnreachable();
      const Address closed = ClosedPort(family);
      ASSERT_TRUE(p.layer.Send(closed, Bytes{0xEE}).ok());
      if (c.path != Path::kBufferedSameBatch) {
        ASSERT_TRUE(p.layer.Flush().ok());
        pollfd error{p.descriptor, 0, 0};
        ASSERT_EQ(::poll(&error, 1, 5000), 1) << "no ICMP report came";
        ASSERT_NE(error.revents & POLLERR, 0);
      }

      std::vector<Bytes> expected;
      for (std::size_t i = 0; i < kCount; ++i) {
        expected.push_back(Bytes{static_cast<std::uint8_t>(i)});
      }
      if (c.path == Path::kSendBatch) {
        std::vector<qsl::small_devector<std::uint8_t>> batch;
        for (const Bytes& bytes : expected) {
          batch.emplace_back(std::span<const std::uint8_t>(bytes));
        }
        auto sent = p.layer.SendBatch(p.peer_address, batch);
        EXPECT_TRUE(sent.ok()) << sent.message();
      } else {
        for (const Bytes& bytes : expected) {
          auto sent = p.layer.Send(p.peer_address, bytes);
          EXPECT_TRUE(sent.ok()) << sent.message();
        }
        auto flushed = p.layer.Flush();
        EXPECT_TRUE(flushed.ok()) << flushed.message();
      }
      const std::vector<Bytes> got = p.PeerDrain();
      EXPECT_EQ(got.size(), kCount);
      EXPECT_TRUE(got == expected) << "not the datagrams sent, in order";

      // Bounded: a report the sends did not meet is taken by a read.
      for (int i = 0; i < 20 && p.layer.PortUnreachableReports(nullptr) == 0; ++i) {
        (void)p.layer.Receive(50);
      }
      EXPECT_EQ(p.layer.PortUnreachableReports(&closed), 1u);
      EXPECT_EQ(p.layer.PortUnreachableReports(nullptr), 1u);
      EXPECT_EQ(p.layer.PortUnreachableReports(&p.peer_address), 0u);
    }
  }
}

TEST(UdpDatagramLayer, OversizedDatagramIsReportedInItsPlace) {
  Pair p(false);
  p.PeerSends({1});
  p.PeerSends(Bytes(3000, 7));
  p.PeerSends({2});
  auto first = p.layer.Receive(std::nullopt);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Of(*first), Bytes{1});
  auto big = p.layer.Receive(std::nullopt);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, ErrorCode::MESSAGE_TOO_LARGE);
  EXPECT_EQ(big.message(), "datagram truncated");
  auto last = p.layer.Receive(std::nullopt);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(Of(*last), Bytes{2});
  EXPECT_EQ(p.layer.truncated_datagrams(), 1u);
  // A datagram of exactly one slot is whole.
  p.PeerSends(Bytes(UdpDatagramLayer::kSlotSize, 5));
  auto full = p.layer.Receive(1000);
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->bytes.size(), UdpDatagramLayer::kSlotSize);
}

TEST(UdpDatagramLayer, UnbufferedSendsAtOnceAndFlushHasNothingToDo) {
  Pair p(false);
  ASSERT_TRUE(p.layer.Send(p.peer_address, Bytes{1, 2}).ok());
  ASSERT_TRUE(p.layer.Flush().ok());
  EXPECT_EQ(p.PeerDrain(), std::vector<Bytes>{Bytes({1, 2})});
  EXPECT_EQ(p.layer.FlushOnce().value(), 0u);
}

TEST(UdpDatagramLayer, BufferedSendsQueueUntilAFullBatch) {
  Pair p(true);
  for (std::uint8_t i = 0; i < 127; ++i) {
    ASSERT_TRUE(p.layer.Send(p.peer_address, Bytes{i}).ok());
  }
  EXPECT_EQ(p.layer.queued(), 127u);
  EXPECT_TRUE(p.PeerDrain().empty());  // nothing left the socket yet
  ASSERT_TRUE(p.layer.Send(p.peer_address, Bytes{127}).ok());
  EXPECT_EQ(p.layer.queued(), 0u);
  std::vector<Bytes> got = p.PeerDrain();
  ASSERT_EQ(got.size(), 128u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Bytes{static_cast<std::uint8_t>(i)});
}

TEST(UdpDatagramLayer, BufferedFlushDrainsInBatches) {
  Pair p(true);
  // Sends stop flushing on their own only past 128, so queue 200 by
  // letting one batch go and keeping 72.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(p.layer.Send(p.peer_address, Bytes{static_cast<std::uint8_t>(i)}).ok());
  }
  EXPECT_EQ(p.layer.queued(), 72u);
  ASSERT_TRUE(p.layer.Flush().ok());
  EXPECT_EQ(p.layer.queued(), 0u);
  std::vector<Bytes> got = p.PeerDrain();
  ASSERT_EQ(got.size(), 200u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(p.layer.FlushOnce().value(), 0u);
}

// Also with reports asked for: the send's own failure is not taken for a
// pending report for long.
TEST(UdpDatagramLayer, OversizedSendIsRefusedWithoutLosingItsNeighbours) {
  for (const bool asked : {false, true}) {
    for (const bool buffered : {false, true}) {
      SCOPED_TRACE(std::string(buffered ? "buffered" : "unbuffered") +
                   (asked ? ", reports asked" : ""));
      Pair p(buffered);
      if (asked) p.layer.ReportPortUnreachable();
      ASSERT_TRUE(p.layer.Send(p.peer_address, Bytes{1}).ok());
      auto big = p.layer.Send(p.peer_address, Bytes(70000, 0));
      ASSERT_FALSE(big.ok());
      EXPECT_EQ(big.error().code, ErrorCode::MESSAGE_TOO_LARGE);
      ASSERT_TRUE(p.layer.Send(p.peer_address, Bytes{2}).ok());
      ASSERT_TRUE(p.layer.Flush().ok());
      EXPECT_EQ(p.PeerDrain(), (std::vector<Bytes>{{1}, {2}}));
      EXPECT_EQ(p.layer.oversized_datagrams(), buffered ? 1u : 0u);
    }
  }
}

TEST(UdpDatagramLayer, ForwardsSocketControls) {
  Pair p(false);
  EXPECT_TRUE(p.layer.Shutdown().ok());  // wakes a receiver with an empty datagram
  auto wake = p.layer.Receive(1000);
  ASSERT_TRUE(wake.ok()) << wake.message();
  EXPECT_TRUE(wake->bytes.empty());
  EXPECT_FALSE(p.layer.Bind(Loopback(Address::Family::IPV4)).ok());  // already bound
  EXPECT_TRUE(p.layer.SetMode(netcore::SocketMode::NON_BLOCKING).ok());
}

// Runs of equal sizes go out segmented, the rest plainly: whatever the mix,
// the peer must see every datagram whole, with its own boundaries, in order.
TEST(UdpDatagramLayer, SendBatchKeepsEveryDatagramsBoundariesAndOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"equal sizes", std::vector<std::size_t>(100, 1200)},
      {"a shorter one ends each run", {1200, 1200, 1200, 700, 1200, 1200, 9, 1200}},
      {"growing sizes", {10, 20, 30, 40, 1200, 1200}},
      {"empty datagrams", {0, 0, 1200, 0, 5}},
      {"runs longer than the kernel's segment limit",
       std::vector<std::size_t>(UdpDatagramLayer::kMaxSegmentsPerRun * 2 + 3, 300)},
      {"runs beyond one UDP datagram's size", std::vector<std::size_t>(60, 1400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(false);
    std::vector<qsl::small_devector<std::uint8_t>> batch;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      Bytes bytes(c.sizes[i]);
      for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::uint8_t>(i * 31 + j);
      expected.push_back(bytes);
      batch.emplace_back(std::span<const std::uint8_t>(bytes));
    }
    ASSERT_TRUE(p.layer.SendBatch(p.peer_address, batch).ok());
    EXPECT_EQ(p.PeerDrain(), expected);
  }
}

// Runs sent with segmentation offload reach a coalescing socket as one
// message each; the layer hands out the datagrams as they were sent, with
// their own size limit.
TEST(UdpDatagramLayer, CoalescedRunsComeOutAsTheirDatagrams) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t truncated;  // datagrams longer than a slot, reported in place
  };
  const std::vector<Case> cases = {
      {"equal sizes", std::vector<std::size_t>(100, 1200), 0},
      {"a shorter one ends each run", {1200, 1200, 1200, 700, 1200, 1200, 9, 1200, 1}, 0},
      {"empty datagrams", {0, 0, 1200, 0, 5}, 0},
      {"runs longer than the kernel's segment limit",
       std::vector<std::size_t>(UdpDatagramLayer::kMaxSegmentsPerRun * 2 + 3, 300), 0},
      {"datagrams of exactly one slot", std::vector<std::size_t>(20, UdpDatagramLayer::kSlotSize), 0},
      {"datagrams longer than a slot", {100, 3000, 3000, 3000, 100}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = UdpDatagramLayer::Create(BoundUdp(Loopback(Address::Family::IPV4)), false);
    auto receiver = UdpDatagramLayer::Create(BoundUdp(Loopback(Address::Family::IPV4)), false);
    ASSERT_TRUE(sender.ok() && receiver.ok());
    if (!receiver->coalescing()) GTEST_SKIP() << "the kernel does not coalesce UDP";
    std::vector<qsl::small_devector<std::uint8_t>> batch;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      Bytes bytes(c.sizes[i]);
      for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::uint8_t>(i * 31 + j);
      if (bytes.size() <= UdpDatagramLayer::kSlotSize) expected.push_back(bytes);
      batch.emplace_back(std::span<const std::uint8_t>(bytes));
    }
    ASSERT_TRUE(sender->SendBatch(receiver->local_address().value(), batch).ok());
    const Address from = sender->local_address().value();
    std::vector<Bytes> got;
    std::size_t truncated = 0;
    // Bounded: every datagram or report arrives, or a wait times out.
    while (got.size() + truncated < c.sizes.size()) {
      auto next = receiver->Receive(2000);
      if (!next.ok() && next.error().code == ErrorCode::MESSAGE_TOO_LARGE) {
        EXPECT_EQ(next.message(), "datagram truncated");
        ++truncated;
        continue;
      }
      ASSERT_TRUE(next.ok()) << next.message();
      EXPECT_EQ(*next->sender, from);
      got.push_back(Of(*next));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(truncated, c.truncated);
    EXPECT_EQ(receiver->truncated_datagrams(), c.truncated);
    auto drained = receiver->Receive(std::nullopt);
    ASSERT_FALSE(drained.ok());
    EXPECT_EQ(drained.error().code, ErrorCode::WOULD_BLOCK);
  }
}

// Create with allocation N refused, for every N it uses, and with every
// allocation refused: no layer (std::bad_alloc, or the socket layer's out
// of memory error), or a whole one that moves datagrams both ways; never
// one with a part missing.
TEST(UdpDatagramLayer, CreateOutOfMemoryMakesNoLayerOrAWholeOne) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    {
      UdpSocket socket = BoundUdp(Loopback(Address::Family::IPV4));
      testing_support::CountingAllocator counting;
      counting.FailNextAllocations(1 << 30);
      EXPECT_THROW((void)UdpDatagramLayer::Create(std::move(socket), buffered), std::bad_alloc);
    }
    bool refused = true;
    for (std::int64_t n = 1; refused; ++n) {
      ASSERT_LT(n, 1000) << "Create uses a bounded number of allocations";
      SCOPED_TRACE(n);
      UdpSocket socket = BoundUdp(Loopback(Address::Family::IPV4));
      std::optional<UdpDatagramLayer> layer;
      {
        testing_support::CountingAllocator counting;
        counting.FailAllocationNumber(n);
        try {
          auto made = UdpDatagramLayer::Create(std::move(socket), buffered);
          if (made.ok()) {
            layer.emplace(std::move(*made));
          } else {
            EXPECT_EQ(made.message(), "Cannot allocate memory");
          }
        } catch (const std::bad_alloc&) {
        }
        refused = counting.failures() > 0;
      }
      if (!layer) {
        EXPECT_TRUE(refused);
        continue;
      }
      UdpSocket peer = BoundUdp(Loopback(Address::Family::IPV4));
      const Address layer_address = layer->local_address().value();
      const Address peer_address = peer.local_address().value();
      ASSERT_TRUE(peer.Send(layer_address, Bytes{7, 7}).ok());
      auto got = layer->Receive(5000);
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(Of(*got), (Bytes{7, 7}));
      ASSERT_TRUE(layer->Send(peer_address, Bytes{9}).ok());
      ASSERT_TRUE(layer->Flush().ok());
      std::uint8_t buffer[16];
      netcore::UdpRecvMessage slot{nullptr, buffer, false};
      auto received = peer.Receive({&slot, 1});
      ASSERT_TRUE(received.ok());
      EXPECT_EQ(*received, 1u);
      EXPECT_EQ(Bytes(slot.buffer.begin(), slot.buffer.end()), Bytes{9});
    }
  }
}

}  // namespace
}  // namespace quendalith::shunt::datagram
