// The library's UDP socket on loopback, batched (sendmmsg/recvmmsg) and one
// datagram per call: each iteration moves a batch of datagrams from one
// socket to another and reads them all back. Beside each, the same work on
// plain sockets in the same run: sendmmsg/recvmmsg, and a sendto/recvfrom
// loop. The rows are repeated and run in random order; the ratios (the
// anchor's time over ours: 1 is as fast as the plain calls) are of medians.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

#include "bench/plain_mmsg.h"
#include "bench/ratio_reporter.h"
#include "foundations/udp_socket.h"

namespace {

using quendalith::shunt::netcore::Address;
using quendalith::shunt::netcore::UdpRecvMessage;
using quendalith::shunt::netcore::UdpSendMessage;
using quendalith::shunt::netcore::UdpSocket;

// The batched row stores pointers to `to`, so a Loop has to stay in place and outlive the messages
// built from it.
struct Loop {
  UdpSocket sender;
  UdpSocket receiver;
  Address to;
};

// Port 0 lets the kernel pick a free port, so rows never compete for a fixed one. The receiver
// asks for an 8 MiB buffer because one thread sends a whole batch before it reads anything: 64
// datagrams of 1200 bytes are 76,800 bytes of payload waiting in the socket.
Loop MakeLoop() {
  const Address loopback = quendalith::shunt::netcore::detail::LoopbackAddress(Address::Family::IPV4, 0);
  UdpSocket receiver = UdpSocket::Create(Address::Family::IPV4).value();
  (void)receiver.Bind(loopback);
  (void)receiver.SetRecvBufferSize(8 << 20);
  UdpSocket sender = UdpSocket::Create(Address::Family::IPV4).value();
  (void)sender.Bind(loopback);
  // Read after Bind, when the kernel has assigned the real port, and before the receiver is moved
  // into the result.
  Address to = receiver.local_address().value();
  return {std::move(sender), std::move(receiver), to};
}

// Arguments are the datagrams per iteration and the payload bytes. Sockets and buffers are set up
// before the loop, so their cost is not timed.
void BM_UdpSingle(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  Loop loop = MakeLoop();
  std::vector<std::uint8_t> payload(size, 0x5a);
  std::vector<std::uint8_t> buffer(2048);
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      if (!loop.sender.Send(loop.to, payload).ok()) state.SkipWithError("send failed");
    }
    for (std::size_t i = 0; i < batch; ++i) {
      // A span of one slot keeps this at one datagram per call, the counterpart of recvfrom.
      UdpRecvMessage slot{nullptr, buffer, false};
      if (loop.receiver.Receive({&slot, 1}).value() != 1) state.SkipWithError("receive failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void BM_UdpBatched(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  Loop loop = MakeLoop();
  std::vector<std::uint8_t> payload(size, 0x5a);
  std::vector<UdpSendMessage> messages(batch, UdpSendMessage{&loop.to, payload});
  // One buffer per slot, since a single call can fill many slots and a shared buffer would be
  // overwritten.
  std::vector<std::vector<std::uint8_t>> buffers(batch, std::vector<std::uint8_t>(2048));
  std::vector<UdpRecvMessage> slots(batch);
  for (auto _ : state) {
    std::size_t sent = 0;
    while (sent < batch) {
      // A call may take fewer messages than offered, so the next resumes after those accepted: if
      // 40 of 64 went out, it starts at index 40 with 24 left.
      auto n = loop.sender.Send(std::span<const UdpSendMessage>(messages).subspan(sent));
      if (!n.ok()) {
        state.SkipWithError("send failed");
        break;
      }
      sent += n.value();
    }
    std::size_t got = 0;
    // Bounded by `sent`, not `batch`, so after a failed send the loop does not wait for datagrams
    // that never left.
    while (got < sent) {
      // Slots not yet filled are set up afresh before each call; those below `got` are already
      // counted and stay untouched.
      for (std::size_t i = got; i < batch; ++i) slots[i] = {nullptr, buffers[i], false};
      auto n = loop.receiver.Receive(std::span<UdpRecvMessage>(slots).subspan(got));
      if (!n.ok()) {
        state.SkipWithError("receive failed");
        break;
      }
      got += n.value();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

// Lets the plain rows run on sockets set up exactly as the library's, leaving only the calls to
// differ. The number is valid only while `s` stays open.
int Fd(const UdpSocket& s) { return quendalith::shunt::netcore::detail::GetImpl(s)->descriptor; }

void BM_PlainSendtoRecvfrom(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  Loop loop = MakeLoop();
  std::vector<std::uint8_t> payload(size, 0x5a);
  std::vector<std::uint8_t> buffer(2048);
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      if (::sendto(Fd(loop.sender), payload.data(), payload.size(), 0, loop.to.sockaddr_data(),
                   loop.to.length()) < 0) {
        state.SkipWithError("sendto failed");
      }
    }
    for (std::size_t i = 0; i < batch; ++i) {
      if (::recvfrom(Fd(loop.receiver), buffer.data(), buffer.size(), 0, nullptr, nullptr) < 0) {
        state.SkipWithError("recvfrom failed");
      }
    }
  }
  // Each datagram counts once, though it is both sent and received: 1000 iterations of 64 give
  // 64,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void BM_PlainSendmmsgRecvmmsg(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  Loop loop = MakeLoop();
  std::vector<std::uint8_t> payload(size, 0x5a);
  // Built outside the timed loop for a full batch with 2048 bytes per datagram, matching the
  // buffers of the batched row.
  quendalith::bench::PlainMmsg mmsg(batch, 2048);
  for (auto _ : state) {
    if (!mmsg.Move(Fd(loop.sender), loop.to.sockaddr_data(), loop.to.length(), Fd(loop.receiver), payload)) {
      state.SkipWithError("sendmmsg/recvmmsg failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

// The arguments become part of the row name, as in BM_UdpSingle/64/200, which main looks up by
// text. All four rows need the same pairs, or a ratio would lack its partner.
BENCHMARK(BM_UdpSingle)->Args({64, 200})->Args({64, 1200});
BENCHMARK(BM_UdpBatched)->Args({64, 200})->Args({64, 1200});
BENCHMARK(BM_PlainSendtoRecvfrom)->Args({64, 200})->Args({64, 1200});
BENCHMARK(BM_PlainSendmmsgRecvmmsg)->Args({64, 200})->Args({64, 1200});

}  // namespace

int main(int argc, char** argv) {
  // Each entry names the anchor first, then the library's row. Both move 64 datagrams per
  // iteration, so the time ratio is also the throughput ratio: 10 us for the anchor against 12.5
  // us for ours gives 0.8.
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_PlainSendmmsgRecvmmsg/64/200", "BM_UdpBatched/64/200",
        "UdpSocket batched / plain sendmmsg+recvmmsg throughput, 64 x 200 B"},
       {"BM_PlainSendmmsgRecvmmsg/64/1200", "BM_UdpBatched/64/1200",
        "UdpSocket batched / plain sendmmsg+recvmmsg throughput, 64 x 1200 B"},
       {"BM_PlainSendtoRecvfrom/64/200", "BM_UdpSingle/64/200",
        "UdpSocket one per call / plain sendto+recvfrom throughput, 64 x 200 B"},
       {"BM_PlainSendtoRecvfrom/64/1200", "BM_UdpSingle/64/1200",
        "UdpSocket one per call / plain sendto+recvfrom throughput, 64 x 1200 B"}},
      3);
}
