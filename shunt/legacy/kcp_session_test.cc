// The legacy KCP transport's datagram session: wake-ups (empty datagrams
// the socket sends itself) are swallowed before the session layers, and
// nothing else passes for one.
#include "shunt/legacy/kcp_session.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quendalith::shunt::testing
