// The legacy KCP transport's datagram session: wake-ups (empty datagrams
// the socket sends itself) are swallowed before the session layers, and
// nothing else passes for one.
#include "shunt/legacy/kcp_session.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <new>

#include "foundations/testing/counting_allocator.h"
#include "foundations/testing/socket.h"
#include "shunt/legacy/testing/kcp.h"

namespace quendalith::shunt::testing {
namespace {

using transport::detail::KcpSession;

TEST(KcpSession, WakeUpsAreSwallowedAndOnlyTheyCount) {
  quendalith::testing::LossyNetwork network({});
  auto session = KcpSession::CreateOverLayer(
      InsecureKcpParameters(1),
      qsl::make_unique<ForwardingLayer>(network.CreateEndpoint(Loopback4(4000))), QuietLogger(),
      TestMetrics());
  ASSERT_TRUE(session.ok());
  auto stranger = network.CreateEndpoint(Loopback4(4001));

  (*session)->Wake();
  auto read = (*session)->ReadOne(5000);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(*read);
  EXPECT_TRUE((*session)->TakeWake());
  EXPECT_FALSE((*session)->TakeWake());

  // Empty, but from elsewhere: an ordinary (if useless) datagram.
  ASSERT_TRUE(stranger->Send(Loopback4(4000), {}).ok());
  read = (*session)->ReadOne(5000);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(*read);
  EXPECT_FALSE((*session)->TakeWake());

  // Nothing else waiting: the read times out.
  read = (*session)->ReadOne(10);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(*read);
}

// The report of a closed port is taken by whichever call meets it first; a
// send that took it still tells the next read that a datagram was refused.
TEST(KcpSession, AReportTakenByASendStillCountsAsRefused) {
  netcore::UdpSocket socket = netcore::testing_support::BoundUdp(Loopback4(0));
  const int descriptor = netcore::testing_support::DescriptorOf(socket);
  auto session =
      KcpSession::Create(InsecureKcpParameters(1), std::move(socket), QuietLogger(), TestMetrics());
  ASSERT_TRUE(session.ok());
  datagram::DatagramLayer& layer = (*session)->datagram_layer();
  const netcore::Address closed =
      netcore::testing_support::BoundUdp(Loopback4(0)).local_address().value();
  netcore::UdpSocket peer = netcore::testing_support::BoundUdp(Loopback4(0));
  const std::uint8_t byte = 1;

  ASSERT_TRUE(layer.Send(closed, {&byte, 1}).ok());
  pollfd error{descriptor, 0, 0};
  ASSERT_EQ(::poll(&error, 1, 5000), 1) << "no ICMP report came";
  auto sent = layer.Send(peer.local_address().value(), {&byte, 1});
  EXPECT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(layer.PortUnreachableReports(&closed), 1u);
  auto read = (*session)->ReadOne(10);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(*read);
  EXPECT_TRUE((*session)->TakeRefused());
  read = (*session)->ReadOne(10);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE((*session)->TakeRefused());
}

// Create over a UDP socket with allocation N refused, for N over all it uses,
// and with every allocation refused: no session (std::bad_alloc, or the
// socket layer's out of memory error), or a whole one whose layer works (a
// wake-up goes round through the socket).
TEST(KcpSession, CreateOutOfMemoryMakesNoSessionOrAWholeOne) {
  const auto socket = [] { return netcore::testing_support::BoundUdp(Loopback4(0)); };
  // Made before anything is refused.
  const logging::Logger& logger = QuietLogger();
  InternalMetrics& metrics = TestMetrics();
  {
    netcore::UdpSocket bound = socket();
    testing_support::CountingAllocator counting;
    counting.FailNextAllocations(1 << 30);
    EXPECT_THROW(
        (void)KcpSession::Create(InsecureKcpParameters(1), std::move(bound), logger, metrics),
        std::bad_alloc);
  }
  bool refused = true;
  // Every N through the datagram layer and the session's own parts, then
  // a sample of the session manager's (each try costs a socket and buffers).
  for (std::int64_t n = 1; refused; n += n < 64 ? 1 : 7) {
    ASSERT_LT(n, 2000) << "Create uses a bounded number of allocations";
    SCOPED_TRACE(n);
    netcore::UdpSocket bound = socket();
    std::optional<Result<qsl::unique_ptr<KcpSession>, ErrorCode>> session;
    {
      testing_support::CountingAllocator counting;
      counting.FailAllocationNumber(n);
      try {
        session.emplace(KcpSession::Create(InsecureKcpParameters(1), std::move(bound), logger, metrics));
      } catch (const std::bad_alloc&) {
      }
      refused = counting.failures() > 0;
    }
    if (!session) continue;
    if (!session->ok()) {
      EXPECT_EQ(session->message(), "UDP datagram layer creation failed: Cannot allocate memory");
      continue;
    }
    KcpSession& made = ***session;
    made.Wake();
    auto read = made.ReadOne(5000);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(*read);
    EXPECT_TRUE(made.TakeWake());
  }
}

}  // namespace
}  // namespace quendalith::shunt::testing
