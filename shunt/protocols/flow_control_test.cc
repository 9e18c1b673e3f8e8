#include "shunt/protocols/flow_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "foundations/internal_metrics.h"

namespace quendalith::shunt::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Buffer = FlowControl::Buffer;

Bytes ToBytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

Buffer Message(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
  Buffer b;
  b.append(header);
  b.append(payload);
  return b;
}

// Moves every message one side sends into the other side's input.
struct Link {
  InternalMetrics metrics_a, metrics_b;
  FlowControl a, b;
  Link(std::uint32_t wa, std::uint32_t wb)
      : a({wa, wb}, metrics_a), b({wb, wa}, metrics_b) {}
};

TEST(FlowControl, RoundsWindowsUpToSixteen) {
  struct Case {
    std::uint32_t in, out;
  };
  for (const Case& c : {Case{1000, 1008}, Case{16, 16}, Case{17, 32}, Case{1, 16},
                        Case{0, 16}, Case{4294967295u, 4294967280u}}) {
    EXPECT_EQ(FlowControl::RoundWindow(c.in), c.out) << c.in;
  }
}

TEST(FlowControl, HeaderEncodings) {
  struct Case {
    FlowControlHeader header;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, true}, {0x40}},
      {{5u, true}, {0x80, 0x00, 0x00, 0x0B}},
      {{4u, false}, {0x80, 0x00, 0x00, 0x08}},
      {{(1u << 30) - 1, true}, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (auto c : cases) {
    Buffer out;
    ASSERT_TRUE(wire::append(out, c.header).ok());
    EXPECT_EQ(ToBytes(out.span()), c.bytes);
    auto back = wire::deserialize<FlowControlHeader>(c.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->credit, c.header.credit);
    EXPECT_EQ(back->payload, c.header.payload);
  }
}

// InputMessage recognises the common 1-byte header on its own: whatever
// the header, it must queue exactly what the bit decoder leaves behind it.
// Offers `m` through InputMessage or, with `copy`, InputMessageCopy.
// way 0: InputMessage, 1: InputMessageCopy, 2: a run of one message
// through InputMessagesInChunk.
Result<result_detail::PlaceholderT, ErrorCode> Input(FlowControl& fc, const Bytes& m, int way) {
  const std::span<const std::uint8_t> view(m.data(), m.size());
  if (way == 1) return fc.InputMessageCopy(view);
  if (way == 2) return fc.InputMessagesInChunk(std::span(&view, 1), Buffer());
  return fc.InputMessage(Buffer(m.data(), m.size()));
}

TEST(FlowControl, InputAgreesWithTheHeaderDecoder) {
  const std::vector<Bytes> messages = {
      {0x40},       {0x40, 1, 2, 3},  {0x41, 9},  {0x7F, 9, 8},          {0x00, 5},
      {0xC0, 0, 0}, {0x80, 0x00, 0x00, 0x0B, 7}, {0x80, 0x00, 0x00, 0x08}, {0x80, 0x00, 0x00},
  };
  for (const bool copy : {false, true}) {
  for (const Bytes& m : messages) {
    SCOPED_TRACE(copy ? "InputMessageCopy" : "InputMessage");
    InternalMetrics metrics;
    FlowControl fc({1 << 20, 1 << 20}, metrics);
    Buffer rest(m.data(), m.size());
    auto decoded = wire::consume<FlowControlHeader>(rest);
    const bool valid = decoded.ok() && (decoded->credit.has_value() || decoded->payload);
    auto r = Input(fc, m, copy);
    ASSERT_EQ(r.ok(), valid) << testing::PrintToString(m);
    if (!valid) {
      EXPECT_EQ(r.message(), kFlowControlDecodeError);
      continue;
    }
    EXPECT_EQ(fc.ReceiveQueueSize(), decoded->payload ? 1u : 0u) << testing::PrintToString(m);
    if (decoded->payload) {
      auto queued = fc.Receive([](auto, auto) {});
      ASSERT_TRUE(queued.has_value());
      EXPECT_EQ(ToBytes(queued->span()), ToBytes(rest.span())) << testing::PrintToString(m);
    }
  }
  }
}

double GaugeValue(InternalMetrics& metrics, std::string_view key) {
  for (const auto& g : metrics.GetMetricSamples(1000).gauges) {
    if (key == g.key) return g.value;
  }
  return -1;
}

// A receiver taking a run of messages may leave the window gauges to one
// update at the end; they then read as if each message had set them.
TEST(FlowControl, WindowGaugesAfterSingleMessagesAndRuns) {
  Link link(1008, 2000);
  EXPECT_EQ(GaugeValue(link.metrics_a, "remote_receive_window_available_bytes"), 2000);
  const Bytes body(100, 1);
  std::vector<Buffer> sent;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(link.a.Send(body, [&](auto h, auto p) { sent.push_back(Message(h, p)); }));
  }
  EXPECT_EQ(GaugeValue(link.metrics_a, "remote_receive_window_available_bytes"), 1700);
  EXPECT_EQ(GaugeValue(link.metrics_a, "receive_window_available_bytes"), 1008);
  ASSERT_TRUE(link.b.InputMessage(std::move(sent[0])).ok());
  EXPECT_EQ(GaugeValue(link.metrics_b, "receive_window_available_bytes"), 1900);
  ASSERT_TRUE(link.b.InputMessage(std::move(sent[1]), /*update_gauges=*/false).ok());
  ASSERT_TRUE(link.b.InputMessage(std::move(sent[2]), /*update_gauges=*/false).ok());
  EXPECT_EQ(GaugeValue(link.metrics_b, "receive_window_available_bytes"), 1900);
  link.b.UpdateGaugeMetrics();
  EXPECT_EQ(GaugeValue(link.metrics_b, "receive_window_available_bytes"), 1700);
  ASSERT_TRUE(link.b.Receive([](auto, auto) {}).has_value());
  EXPECT_EQ(GaugeValue(link.metrics_b, "receive_window_available_bytes"), 1800);
}

TEST(FlowControl, StandaloneCreditEveryQuarterWindow) {
  Link link(262144, 262144);
  const Bytes chunk(16384, 7);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(link.a.Send(chunk, [&](auto h, auto p) {
      ASSERT_TRUE(link.b.InputMessage(Message(h, p)).ok());
    }));
  }
  std::vector<Bytes> credits;
  auto take = [&] {
    return link.b.Receive([&](auto h, auto p) {
      EXPECT_TRUE(p.empty());
      credits.push_back(ToBytes(h));
    });
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(take().has_value());
  EXPECT_TRUE(credits.empty());  // 49152 bytes taken: under a quarter
  ASSERT_TRUE(take().has_value());
  ASSERT_EQ(credits.size(), 1u);
  EXPECT_EQ(credits[0], (Bytes{0x80, 0x00, 0x00, 0x08}));
  EXPECT_FALSE(take().has_value());
  // The credit reaches the sender as a standalone message that queues nothing.
  ASSERT_TRUE(link.a.InputMessage(Buffer(credits[0].data(), credits[0].size())).ok());
  EXPECT_EQ(link.a.ReceiveQueueSize(), 0u);
}

// Messages queued in place in one chunk come out as single inputs would
// queue them, whether taken as copies or as views, and send the same
// credits; a chunk stays while a view may point into it.
TEST(FlowControl, ChunkedRunsMatchSingleInputsThroughCopiesAndViews) {
  // A payload as the packer cuts it: length-prefixed messages whose views
  // lie in order in one region (a credit-only message and an empty one
  // among them).
  std::vector<Bytes> messages;
  for (int i = 0; i < 40; ++i) {
    Bytes m(1, 0x40);
    m.resize(1 + 1000 + i, static_cast<std::uint8_t>(i));
    messages.push_back(m);
  }
  messages[7] = Bytes{0x80, 0x00, 0x00, 0x08};  // credit 4, no payload
  messages[9] = Bytes{0x40};                    // empty payload
  Bytes region;
  std::vector<std::pair<std::size_t, std::size_t>> places;
  for (const Bytes& m : messages) {
    region.push_back(static_cast<std::uint8_t>(m.size()));  // stands for a length prefix
    places.emplace_back(region.size(), m.size());
    region.insert(region.end(), m.begin(), m.end());
  }
  // 0: single inputs, taken by Receive. 1: one chunk (copied), Receive.
  // 2: one chunk (copied), ReceiveView. 3: the chunk handed over, views.
  // 4: the chunk handed over, views taken in runs (ReceiveViews).
  std::vector<std::vector<Bytes>> payloads(5), credits(5);
  for (int mode = 0; mode < 5; ++mode) {
    SCOPED_TRACE(mode);
    InternalMetrics metrics;
    FlowControl fc({1 << 16, 1 << 16}, metrics);
    FlowControl::Buffer held(region.data(), region.size());
    const std::uint8_t* base = mode >= 3 ? held.data() : region.data();
    std::vector<std::span<const std::uint8_t>> views;
    for (auto [at, size] : places) views.emplace_back(base + at, size);
    if (mode == 0) {
      for (const Bytes& m : messages) ASSERT_TRUE(fc.InputMessage(Buffer(m.data(), m.size())).ok());
    } else {
      ASSERT_TRUE(fc.InputMessagesInChunk(views, mode >= 3 ? std::move(held) : Buffer()).ok());
    }
    // The source region may go: the queue holds its own copy or the chunk.
    std::fill(region.begin(), region.end(), 0xEE);
    EXPECT_EQ(fc.ReceiveQueueSize(), messages.size() - 1);
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t views_at_credit = 0;
    const auto credit = [&](auto h, auto) {
      credits[mode].push_back(ToBytes(h));
      views_at_credit = out.size();
    };
    while (mode == 4 && fc.ReceiveQueueSize() != 0) {
      const std::size_t before = credits[mode].size();
      const std::size_t got = fc.ReceiveViews(out, 8 - out.size(), credit);
      ASSERT_NE(got, 0u);
      // A run ends right after the view whose taking sent a credit.
      if (credits[mode].size() != before) {
        EXPECT_EQ(views_at_credit, out.size());
      }
      if (out.size() == 8 || fc.ReceiveQueueSize() == 0) {
        for (auto v : out) payloads[mode].push_back(ToBytes(v));
        out.clear();
        fc.ReleaseViews();
      }
    }
    while (fc.ReceiveQueueSize() != 0) {
      if (mode < 2) {
        payloads[mode].push_back(ToBytes(fc.Receive(credit)->span()));
        continue;
      }
      out.push_back(*fc.ReceiveView(credit));
      // Views taken in runs of 8: every view of a run stays readable until
      // the run is released, also once its chunk's last payload was taken.
      if (out.size() == 8 || fc.ReceiveQueueSize() == 0) {
        for (auto v : out) payloads[mode].push_back(ToBytes(v));
        out.clear();
        fc.ReleaseViews();
      }
    }
    // Restore the source for the next mode.
    for (std::size_t k = 0; k < messages.size(); ++k) {
      std::copy(messages[k].begin(), messages[k].end(),
                region.begin() + static_cast<std::ptrdiff_t>(places[k].first));
    }
  }
  ASSERT_EQ(payloads[0].size(), messages.size() - 1);
  EXPECT_EQ(payloads[0][9 - 1], Bytes{});
  EXPECT_EQ(payloads[0][0], Bytes(messages[0].begin() + 1, messages[0].end()));
  ASSERT_FALSE(credits[0].empty());
  for (int mode = 1; mode < 5; ++mode) {
    EXPECT_EQ(payloads[mode], payloads[0]) << mode;
    EXPECT_EQ(credits[mode], credits[0]) << mode;
  }
}

// A bad header in the middle of a chunked run keeps the messages before it
// queued and fails as the single input would.
TEST(FlowControl, ChunkedRunStopsAtTheFirstBadHeader) {
  InternalMetrics metrics;
  FlowControl fc({1 << 20, 1 << 20}, metrics);
  const Bytes region = {0x40, 1, 2, 0x00, 0x40, 3};
  const std::vector<std::span<const std::uint8_t>> views = {
      {region.data(), 3}, {region.data() + 3, 1}, {region.data() + 4, 2}};
  auto r = fc.InputMessagesInChunk(views, Buffer());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), kFlowControlDecodeError);
  ASSERT_EQ(fc.ReceiveQueueSize(), 1u);
  EXPECT_EQ(ToBytes(fc.Receive([](auto, auto) {})->span()), (Bytes{1, 2}));
  // Nothing queued from a run: nothing kept for it.
  const std::vector<std::span<const std::uint8_t>> bad = {{region.data() + 3, 1}};
  EXPECT_FALSE(fc.InputMessagesInChunk(bad, Buffer()).ok());
  EXPECT_EQ(fc.ReceiveQueueSize(), 0u);
}

TEST(FlowControl, InvalidHeadersAndOverrun) {
  for (const int copy : {0, 1, 2}) {
    SCOPED_TRACE(copy);
    InternalMetrics metrics;
    FlowControl fc({1000, 1000}, metrics);
    for (const Bytes& bad : {Bytes{}, Bytes{0x00}, Bytes{0x80, 0x00}}) {
      auto r = Input(fc, bad, copy);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, ErrorCode::PAYLOAD);
      EXPECT_EQ(r.message(), kFlowControlDecodeError);
    }
    // A single payload larger than the window fits an empty queue.
    Bytes big(1, 0x40);
    big.resize(1 + 2000, 1);
    ASSERT_TRUE(Input(fc, big, copy).ok());
    ASSERT_TRUE(fc.Receive([](auto, auto) {}).has_value());
    // Queue up to 1008 + largest (2000), then one byte more fails.
    Bytes m(1, 0x40);
    m.resize(1 + 1004, 2);
    ASSERT_TRUE(Input(fc, m, copy).ok());
    ASSERT_TRUE(Input(fc, big, copy).ok());  // 3004 < 3008
    Bytes five(1, 0x40);
    five.resize(1 + 5, 3);
    auto over = Input(fc, five, copy);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(over.message(), kFlowControlOverrunError);
    // What came before stays queued, in order.
    ASSERT_GE(fc.ReceiveQueueSize(), 2u);
    EXPECT_EQ(fc.Receive([](auto, auto) {})->size(), 1004u);
    EXPECT_EQ(fc.Receive([](auto, auto) {})->size(), 2000u);
  }
}

// A credit read in place counts as one read from an owned message: the
// sender's room grows the same way through either input.
TEST(FlowControl, CreditFromACopiedMessageOpensTheWindow) {
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "InputMessageCopy" : "InputMessage");
    Link link(1024, 1024);
    const Bytes body(1024, 5);
    ASSERT_TRUE(link.a.Send(body, [](auto, auto) {}));
    EXPECT_FALSE(link.a.Send(Bytes(1, 1), [](auto, auto) {}));
    // Credit of 16 units: the receiver took the whole window.
    ASSERT_TRUE(Input(link.a, Bytes{0x80, 0x00, 0x00, 0x20}, copy).ok());
    EXPECT_EQ(link.a.ReceiveQueueSize(), 0u);
    EXPECT_TRUE(link.a.Send(Bytes(1, 1), [](auto, auto) {}));
  }
}

TEST(FlowControl, OvershootBlocksUntilCreditCoversIt) {
  Link link(1024, 1024);
  const Bytes big(5000, 1);
  std::vector<Buffer> wire_to_b;
  auto to_b = [&](auto h, auto p) { wire_to_b.push_back(Message(h, p)); };
  EXPECT_TRUE(link.a.Send(big, to_b));
  EXPECT_FALSE(link.a.Send(Bytes(1, 1), to_b));
  EXPECT_EQ(wire_to_b.size(), 1u);
  ASSERT_TRUE(link.b.InputMessage(std::move(wire_to_b[0])).ok());
  std::vector<Buffer> wire_to_a;
  ASSERT_TRUE(link.b.Receive([&](auto h, auto p) { wire_to_a.push_back(Message(h, p)); }));
  ASSERT_EQ(wire_to_a.size(), 1u);
  ASSERT_TRUE(link.a.InputMessage(std::move(wire_to_a[0])).ok());
  EXPECT_TRUE(link.a.Send(Bytes(1, 1), to_b));
}

TEST(FlowControl, StaleCreditIsIgnored) {
  Link link(1024, 1024);
  std::vector<Buffer> to_b, to_a;
  auto send_b = [&](auto h, auto p) { to_b.push_back(Message(h, p)); };
  auto send_a = [&](auto h, auto p) { to_a.push_back(Message(h, p)); };
  ASSERT_TRUE(link.a.Send(Bytes(1024, 1), send_b));
  ASSERT_FALSE(link.a.Send(Bytes(1, 1), send_b));
  ASSERT_TRUE(link.b.InputMessage(std::move(to_b[0])).ok());
  ASSERT_TRUE(link.b.Receive(send_a));
  ASSERT_EQ(to_a.size(), 1u);
  const Bytes credit = ToBytes(to_a[0].span());
  ASSERT_TRUE(link.a.InputMessage(std::move(to_a[0])).ok());
  // Spend the new credit, then replay the old credit message: still blocked.
  ASSERT_TRUE(link.a.Send(Bytes(1024, 1), send_b));
  ASSERT_TRUE(link.a.InputMessage(Buffer(credit.data(), credit.size())).ok());
  EXPECT_FALSE(link.a.Send(Bytes(1, 1), send_b));
  // A credit far ahead of anything sent is implausible and ignored too.
  const Bytes wild = {0xBF, 0xFF, 0xFF, 0xFE};
  ASSERT_TRUE(link.a.InputMessage(Buffer(wild.data(), wild.size())).ok());
  EXPECT_FALSE(link.a.Send(Bytes(1, 1), send_b));
}

TEST(FlowControl, KeepsWorkingAcrossTheCounterAndCreditWrap) {
  // Window 16: one unit per byte and counters wrap at 2^30 bytes. Large
  // payloads (each may overshoot) cross the wrap in a few thousand steps;
  // the payload buffer travels back and forth without copies.
  Link link(16, 16);
  const std::size_t size = (1u << 20) + 3;
  Buffer payload(8, size, qsl::initial_capacity_tag{});
  payload.extend_back(size);
  std::uint64_t total = 0;
  Buffer credit;
  for (int i = 0; i < 2200; ++i) {
    const std::uint8_t* data = payload.data();
    bool sent = link.a.Send(payload.span(), [&](auto h, auto p) {
      ASSERT_EQ(p.data(), data);
      payload.prepend(h);
    });
    ASSERT_TRUE(sent) << "step " << i;
    ASSERT_TRUE(link.b.InputMessage(std::move(payload)).ok()) << i;
    auto got = link.b.Receive([&](auto h, auto) { credit = Buffer(h.data(), h.size()); });
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), size);
    payload = std::move(*got);
    ASSERT_FALSE(credit.empty()) << i;
    ASSERT_TRUE(link.a.InputMessage(std::move(credit)).ok());
    credit = Buffer();
    total += size;
  }
  EXPECT_GT(total, 2ull << 30);
}

}  // namespace
}  // namespace quendalith::shunt::protocol
