// The library's KCP engine: reliable, ordered, message-oriented ARQ over any
// unreliable datagram path. One control block (IKCPCB) serves one
// conversation. The engine owns no thread and reads no clock: the caller sets
// the time, feeds received bytes (ikcp_input), asks for flushes and gets the
// outgoing bytes through the output callback.
//
// Segment on the wire: a 24-byte header, every field little-endian, then
// `len` data bytes; one output buffer may hold several segments back to back.
//   0  u32 conv   conversation id
//   4  u8  cmd    81 data, 82 ack, 83 window query, 84 window announcement
//   5  u8  frg    data: further segments of the same message (0 = last)
//   6  u16 wnd    sender's free receive window in segments (saturates at 65535)
//   8  u32 ts     data: send time (ms); ack: the acknowledged segment's ts
//   12 u32 sn     data: sequence number; ack: the acknowledged one
//   16 u32 una    sender's next expected receive sequence number
//   20 u32 len    data bytes that follow (below 2^31)
// Example: conv 1, data, frg 0, wnd 128, ts 1000, sn 5, una 3, "hi" gives
//   01 00 00 00 51 00 80 00 e8 03 00 00 05 00 00 00 03 00 00 00 02 00 00 00 68 69
//
// What is this engine's own:
//  - No RTT estimator: every acknowledgement hands its RTT sample to the
//    timeout callback, whose result becomes the RTO unchanged.
//  - A caller-owned histogram counts acknowledged segments by transmissions
//    needed; the packet callback hears of every ack (1) and retransmission (0).
//  - Buffered received segments (out-of-order buffer plus receive queue) are
//    bounded by min(rcv_wnd, rcv_cap) each, so a huge receive window cannot
//    make a peer grow memory without bound; out-of-order segments sit in a
//    ring indexed by sequence number (insertion and duplicate check O(1)).
//  - The window field saturates at 65535 instead of wrapping to a false zero.
//  - ikcp_check moves the next flush time to the time it returns.
//  - All memory comes from two process-wide hooks (ikcp_allocator); the
//    library points them at its allocator (EnsureIkcpIsInitialized).
//
// Failures are return codes; the block stays usable after every one (a
// broken fragment count ends only the receiving side, see ikcp_input). Not
// thread-safe: one thread at a time per control block. Callbacks run
// synchronously inside ikcp_input and ikcp_flush.
#ifndef QUENDALITH_SHUNT_DATAGRAM_IKCP_H_
#define QUENDALITH_SHUNT_DATAGRAM_IKCP_H_

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t IKCP_CMD_PUSH = 81;
inline constexpr std::uint32_t IKCP_CMD_ACK = 82;
inline constexpr std::uint32_t IKCP_CMD_WASK = 83;
inline constexpr std::uint32_t IKCP_CMD_WINS = 84;
inline constexpr std::uint32_t IKCP_ASK_SEND = 1;  // probe bit: send a window query
inline constexpr std::uint32_t IKCP_ASK_TELL = 2;  // probe bit: send a window announcement
inline constexpr int IKCP_OVERHEAD = 24;
inline constexpr std::uint32_t IKCP_MAX_FRAGMENTS = 127;
// Default bound on each of the out-of-order buffer and the receive queue.
inline constexpr std::uint32_t IKCP_RCV_CAP_DEFAULT = 4096;
// What owners report once fragments_broken is set (see ikcp_input).
inline constexpr const char* IKCP_FRAGMENTS_BROKEN_TEXT =
    "fragment numbers do not count down by one, so the stream can no longer deliver in order";

// A doubly linked list node; a list is a sentinel node pointing at itself.
struct IQUEUEHEAD {
  IQUEUEHEAD* next;
  IQUEUEHEAD* prev;
};

// One segment; its data follows the struct in the same allocation.
struct IKCPSEG {
  IQUEUEHEAD node;
  std::uint32_t conv;
  std::uint32_t cmd;
  std::uint32_t frg;
  std::uint32_t wnd;
  std::uint32_t ts;
  std::uint32_t sn;
  std::uint32_t una;
  std::uint32_t len;
  std::uint32_t resendts;
  std::uint32_t rto;
  std::uint32_t fastack;
  std::uint32_t xmit;
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
};

struct IKCPCB;

// (user pointer, RTT sample ms) -> new RTO ms. Required.
using ikcp_timeout_callback = std::int32_t (*)(void* user, std::int32_t rtt);
// (user pointer, 1 acknowledged / 0 retransmitted). May be null.
using ikcp_packet_callback = void (*)(void* user, std::uint32_t acked);
// (bytes, length, block, block's user pointer); the result is ignored.
using ikcp_output_callback = int (*)(const char* buf, int len, IKCPCB* kcp, void* user);

struct IKCPCB {
  std::uint32_t conv;
  std::uint32_t mtu;
  std::uint32_t mss;
  std::uint32_t snd_una;
  std::uint32_t snd_nxt;
  std::uint32_t rcv_nxt;
  std::uint32_t ssthresh;
  ikcp_timeout_callback timeout_cb;
  void* timeout_user;
  ikcp_packet_callback packet_cb;
  void* packet_user;
  std::int32_t rx_rto;  // callers may set an initial value after creation
  std::uint32_t snd_wnd;
  std::uint32_t rcv_wnd;
  std::uint32_t rmt_wnd;
  std::uint32_t cwnd;
  std::uint32_t probe;
  std::uint32_t current;   // callers set it before ikcp_input and ikcp_flush
  std::uint32_t interval;  // callers may write it, bypassing ikcp_nodelay's clamp
  std::uint32_t ts_flush;
  std::uint32_t nrcv_buf;
  std::uint32_t nsnd_buf;
  std::uint32_t nrcv_que;
  std::uint32_t nsnd_que;
  std::uint32_t nrcv_que_msgs;
  // Set once a data segment in order broke its message's fragment count
  // (see ikcp_input); nothing more is queued for the receiver.
  std::uint32_t fragments_broken;
  std::uint32_t nodelay;
  std::uint32_t updated;
  std::uint32_t ts_probe;
  std::uint32_t probe_wait;
  std::uint32_t incr;
  IQUEUEHEAD snd_queue;
  IQUEUEHEAD rcv_queue;
  IQUEUEHEAD snd_buf;
  // Out-of-order segments: slot sn & (rcv_ring_size - 1), null when empty.
  IKCPSEG** rcv_ring;
  std::uint32_t rcv_ring_size;  // 0 or a power of two
  // Bound on buffered received segments (see above); callers may write it.
  std::uint32_t rcv_cap;
  std::uint32_t* acklist;  // pairs (sn, ts)
  std::uint32_t ackcount;
  std::uint32_t ackblock;  // capacity in pairs
  void* user;              // callers may write it after creation
  char* buffer;
  std::int32_t fastresend;
  std::int32_t nocwnd;
  std::uint8_t histogram_size;
  std::uint32_t* histogram;
  ikcp_output_callback output;
  // No segment sent earlier is due for a resend before resend_floor (a
  // lower bound, refreshed by every flush that looks at all of snd_buf),
  // and none has reached the fast-resend count unless fastack_due: a flush
  // before the floor sends only the segments it moves from snd_queue,
  // without walking the whole send buffer.
  std::uint32_t resend_floor;
  std::uint32_t fastack_due;
};

using ikcpcb = IKCPCB;

// Null when the block or its output buffer cannot be allocated, when the
// histogram is missing or empty, or when the timeout callback is null.
IKCPCB* ikcp_create(std::uint32_t conv, void* user, std::uint8_t histogram_size,
                    std::uint32_t* histogram, ikcp_timeout_callback timeout_cb, void* timeout_user,
                    ikcp_packet_callback packet_cb, void* packet_user);
void ikcp_release(IKCPCB* kcp);
void ikcp_setoutput(IKCPCB* kcp, ikcp_output_callback output);
// 0; -1 mtu below 50 (or too large to buffer); -2 no memory (nothing changes).
int ikcp_setmtu(IKCPCB* kcp, int mtu);
// Negative arguments leave a setting unchanged; interval clamped to 10..5000.
int ikcp_nodelay(IKCPCB* kcp, int nodelay, int interval, int resend, int nc);
// Arguments <= 0 leave a window unchanged; the receive window is at least 128.
int ikcp_wndsize(IKCPCB* kcp, int sndwnd, int rcvwnd);
// Queues one message: 0; -1 negative length; -2 more than 127 segments or no
// memory (nothing queued).
int ikcp_send(IKCPCB* kcp, const char* buffer, int len);
// 0; -1 null/short buffer or foreign conversation; -2 length beyond the
// buffer or >= 2^31; -3 unknown command; -4 a data segment with a fragment
// number of IKCP_MAX_FRAGMENTS or more, or (from then on, for every call) a
// received message whose fragment numbers did not count down by one: the
// stream cannot go on and its owner ends it. Segments before a bad one stay
// processed; whole messages already received can still be taken.
int ikcp_input(IKCPCB* kcp, const char* data, long size);
void ikcp_flush(IKCPCB* kcp);
void ikcp_update(IKCPCB* kcp, std::uint32_t current);
std::uint32_t ikcp_check(IKCPCB* kcp, std::uint32_t current);
int ikcp_peeksize(const IKCPCB* kcp);
int ikcp_peeksize_packets(const IKCPCB* kcp);
std::uint32_t ikcp_nrcv_que_msgs(const IKCPCB* kcp);
// Bytes copied; -1 queue empty; -2 no complete message; -3 buffer too small.
// A null buffer discards the message.
int ikcp_recv(IKCPCB* kcp, char* buffer, int len);
int ikcp_waitsnd(const IKCPCB* kcp);
std::uint32_t ikcp_getconv(const void* ptr);
// Installs the process-wide hooks; null means malloc/free.
void ikcp_allocator(void* (*new_malloc)(std::size_t), void (*new_free)(void*));

#endif  // QUENDALITH_SHUNT_DATAGRAM_IKCP_H_
