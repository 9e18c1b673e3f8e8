/*
 * Carries messages reliably and in order over an output callback that sends datagrams. ikcp_send
 * cuts a message into segments on snd_queue; ikcp_flush, normally driven by ikcp_update, moves
 * them to snd_buf as the window allows, sends and resends them, and writes acknowledgements and
 * window probes. ikcp_input reads the peer's datagrams: acknowledgements empty snd_buf, and data
 * passes through a ring into rcv_queue, from which ikcp_recv takes whole messages. Connection
 * state lives in the IKCPCB, without locking, and nothing is flushed before the first ikcp_update.
 */
#include "shunt/datagram/ikcp.h"

#include <cstdlib>
#include <cstring>

namespace {

// Shared by all connections. Free uses the hook in force when it is called, so changing the pair
// while blocks are alive would release them with the wrong function.
void* (*g_malloc_hook)(std::size_t) = nullptr;
void (*g_free_hook)(void*) = nullptr;

void* Allocate(std::size_t size) {
  return g_malloc_hook != nullptr ? g_malloc_hook(size) : std::malloc(size);
}

void Free(void* pointer) {
  if (pointer == nullptr) return;
  if (g_free_hook != nullptr) {
    g_free_hook(pointer);
  } else {
    std::free(pointer);
  }
}

// Counters wrap: a is before b when the signed difference is negative.
inline std::int32_t Diff(std::uint32_t a, std::uint32_t b) {
  // The unsigned subtraction wraps, so order survives the overflow: Diff(2, 0xfffffffe) is 4, and
  // 2 counts as later. It holds while the two values are less than 2^31 apart.
  return static_cast<std::int32_t>(a - b);
}

inline std::uint32_t Min(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }
inline std::uint32_t Max(std::uint32_t a, std::uint32_t b) { return a > b ? a : b; }

// --- lists ---

void ListInit(IQUEUEHEAD* head) { head->next = head->prev = head; }
bool ListEmpty(const IQUEUEHEAD* head) { return head->next == head; }

void ListAddTail(IQUEUEHEAD* node, IQUEUEHEAD* head) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

// Leaves the node linked to itself, so deleting it a second time does no harm to the list it came
// from.
void ListDel(IQUEUEHEAD* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = node;
}

// Moves every node of `from` to the end of `to`.
void ListSplice(IQUEUEHEAD* from, IQUEUEHEAD* to) {
  // With an empty source, first and last would be the `from` head itself, and the target would end
  // up linked to it.
  if (ListEmpty(from)) return;
  IQUEUEHEAD* first = from->next;
  IQUEUEHEAD* last = from->prev;
  first->prev = to->prev;
  to->prev->next = first;
  last->next = to;
  to->prev = last;
  ListInit(from);
}

// `node` is the first member of IKCPSEG.
inline IKCPSEG* Seg(IQUEUEHEAD* node) { return reinterpret_cast<IKCPSEG*>(node); }
inline const IKCPSEG* Seg(const IQUEUEHEAD* node) { return reinterpret_cast<const IKCPSEG*>(node); }

// Header and data share one block, so a single Free releases both. Only the header is zeroed; the
// caller fills the `size` data bytes.
IKCPSEG* NewSegment(std::size_t size) {
  void* block = Allocate(sizeof(IKCPSEG) + size);
  if (block == nullptr) return nullptr;
  IKCPSEG* seg = static_cast<IKCPSEG*>(block);
  std::memset(seg, 0, sizeof(IKCPSEG));
  ListInit(&seg->node);
  seg->len = static_cast<std::uint32_t>(size);
  return seg;
}

void FreeList(IQUEUEHEAD* head) {
  while (!ListEmpty(head)) {
    IQUEUEHEAD* node = head->next;
    ListDel(node);
    Free(Seg(node));
  }
}

// --- wire ---

inline char* Put8(char* p, std::uint32_t v) {
  *p = static_cast<char>(v & 0xff);
  return p + 1;
}
inline char* Put16(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>((v >> 8) & 0xff);
  return p + 2;
}
inline char* Put32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>((v >> 8) & 0xff);
  p[2] = static_cast<char>((v >> 16) & 0xff);
  p[3] = static_cast<char>((v >> 24) & 0xff);
  return p + 4;
}
inline std::uint32_t Get8(const char* p) { return static_cast<std::uint8_t>(p[0]); }
inline std::uint32_t Get16(const char* p) {
  const auto* u = reinterpret_cast<const std::uint8_t*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8);
}
inline std::uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const std::uint8_t*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
         (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

// Writes 24 bytes, 4+1+1+2+4+4+4+4, low byte first, at the offsets ikcp_input reads. The caller
// must have made room for them.
char* EncodeHeader(char* p, const IKCPSEG& seg) {
  p = Put32(p, seg.conv);
  p = Put8(p, seg.cmd);
  p = Put8(p, seg.frg);
  p = Put16(p, seg.wnd);
  p = Put32(p, seg.ts);
  p = Put32(p, seg.sn);
  p = Put32(p, seg.una);
  return Put32(p, seg.len);
}

// --- helpers on the block ---

// The receive window as far as buffering goes.
inline std::uint32_t RcvLimit(const IKCPCB* kcp) { return Min(kcp->rcv_wnd, kcp->rcv_cap); }

// The window we announce: saturates at 65535 so a large free window never
// wraps into a false zero window on the 16-bit field.
std::uint32_t WndUnused(const IKCPCB* kcp) {
  const std::uint32_t limit = RcvLimit(kcp);
  // Tested before the subtraction, which is unsigned: a limit of 128 with 130 segments queued
  // would wrap and be announced as 65535.
  if (kcp->nrcv_que >= limit) return 0;
  return Min(limit - kcp->nrcv_que, 0xffff);
}

void Output(IKCPCB* kcp, const char* data, std::size_t size) {
  if (size == 0 || kcp->output == nullptr) return;
  kcp->output(data, static_cast<int>(size), kcp, kcp->user);
}

// Files a finished segment under its number of resends, with the last bucket taking the overflow.
// With 4 buckets, xmit 1 goes to bucket 0, xmit 3 to bucket 2 and xmit 9 to bucket 3.
void CountTransmissions(IKCPCB* kcp, const IKCPSEG* seg) {
  const std::uint32_t tries = seg->xmit == 0 ? 0 : seg->xmit - 1;
  const std::uint32_t last = static_cast<std::uint32_t>(kcp->histogram_size) - 1;
  kcp->histogram[Min(tries, last)] += 1;
}

// snd_buf is in sequence order, so its head is the oldest unacknowledged segment; when it is empty
// nothing is in flight and snd_una catches up with snd_nxt. Call it after removing segments, as
// the window is counted from snd_una.
void ShrinkBuf(IKCPCB* kcp) {
  kcp->snd_una = ListEmpty(&kcp->snd_buf) ? kcp->snd_nxt : Seg(kcp->snd_buf.next)->sn;
}

// `una` is the next number the peer expects, so it acknowledges everything before it: una 12
// releases 10 and 11 and stops at 12.
void ParseUna(IKCPCB* kcp, std::uint32_t una) {
  while (!ListEmpty(&kcp->snd_buf)) {
    IKCPSEG* seg = Seg(kcp->snd_buf.next);
    if (Diff(seg->sn, una) >= 0) break;
    ListDel(&seg->node);
    kcp->nsnd_buf--;
    CountTransmissions(kcp, seg);
    Free(seg);
    if (kcp->packet_cb != nullptr) kcp->packet_cb(kcp->packet_user, 1);
  }
  ShrinkBuf(kcp);
}

void ParseAck(IKCPCB* kcp, std::uint32_t sn) {
  if (Diff(sn, kcp->snd_una) < 0 || Diff(sn, kcp->snd_nxt) >= 0) return;
  for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    IKCPSEG* seg = Seg(p);
    if (seg->sn == sn) {
      ListDel(p);
      kcp->nsnd_buf--;
      CountTransmissions(kcp, seg);
      Free(seg);
      break;
    }
    // The buffer is sorted, so once a later number is reached `sn` is no longer there: it was
    // acknowledged before.
    if (Diff(sn, seg->sn) < 0) break;
  }
  ShrinkBuf(kcp);
}

// Counts, for each segment older than the newest one acknowledged, that it was overtaken.
// ikcp_input calls this once per datagram with the highest number, so a count rises by at most one
// per datagram. With 5, 6 and 8 in flight and maxack 7, segments 5 and 6 are counted. fastack_due
// tells ikcp_flush to look at the segments already sent.
void ParseFastack(IKCPCB* kcp, std::uint32_t maxack) {
  if (Diff(maxack, kcp->snd_una) < 0 || Diff(maxack, kcp->snd_nxt) >= 0) return;
  for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    IKCPSEG* seg = Seg(p);
    if (Diff(maxack, seg->sn) < 0) break;
    if (seg->sn != maxack) {
      seg->fastack++;
      if (kcp->fastresend > 0 && seg->fastack >= static_cast<std::uint32_t>(kcp->fastresend)) {
        kcp->fastack_due = 1;
      }
    }
  }
}

// Queues one (sn, ts) pair for the next flush. The time stamp goes back to the peer, which takes
// the round-trip time from it. The list grows 8, 16, 32 pairs and so on; on failure the old list
// stays as it was.
bool AckPush(IKCPCB* kcp, std::uint32_t sn, std::uint32_t ts) {
  if (kcp->ackcount >= kcp->ackblock) {
    std::uint32_t block = kcp->ackblock == 0 ? 8 : kcp->ackblock * 2;
    // Doubling has wrapped past 32 bits.
    if (block < kcp->ackblock) return false;
    auto* list = static_cast<std::uint32_t*>(Allocate(sizeof(std::uint32_t) * 2 * block));
    if (list == nullptr) return false;
    if (kcp->acklist != nullptr) {
      std::memcpy(list, kcp->acklist, sizeof(std::uint32_t) * 2 * kcp->ackcount);
      Free(kcp->acklist);
    }
    kcp->acklist = list;
    kcp->ackblock = block;
  }
  kcp->acklist[kcp->ackcount * 2] = sn;
  kcp->acklist[kcp->ackcount * 2 + 1] = ts;
  kcp->ackcount++;
  return true;
}

// Grows the out-of-order ring to hold at least `limit` slots. Every stored
// segment lies in [rcv_nxt, rcv_nxt + old size), so it keeps a slot of its
// own in any larger power-of-two ring.
bool EnsureRing(IKCPCB* kcp, std::uint32_t limit) {
  if (kcp->rcv_ring_size >= limit) return true;
  // A power of two lets `sn & (size - 1)` pick the slot. A limit of 200 gives a ring of 256.
  std::uint32_t size = 16;
  while (size < limit && size < (1u << 30)) size <<= 1;
  if (size <= kcp->rcv_ring_size) return false;
  auto* ring = static_cast<IKCPSEG**>(Allocate(sizeof(IKCPSEG*) * size));
  if (ring == nullptr) return false;
  std::memset(ring, 0, sizeof(IKCPSEG*) * size);
  for (std::uint32_t i = 0; i < kcp->rcv_ring_size; ++i) {
    IKCPSEG* seg = kcp->rcv_ring[i];
    // The slot depends on the ring size, so each segment is placed anew: number 37 sits in slot 5
    // of 16 but in slot 37 of 64.
    if (seg != nullptr) ring[seg->sn & (size - 1)] = seg;
  }
  Free(kcp->rcv_ring);
  kcp->rcv_ring = ring;
  kcp->rcv_ring_size = size;
  return true;
}

// Moves in-order segments from the ring to the receive queue. The fragment
// numbers of a message count down by one to 0: the receive queue holds
// only whole messages and the start of the one in progress, so a segment
// that does not continue the queue's last one stops the stream for good
// (it was acknowledged already: the peer will not send it differently).
void MoveToQueue(IKCPCB* kcp) {
  const std::uint32_t limit = RcvLimit(kcp);
  // nrcv_buf above zero also means that the ring exists; before the first stored segment its size
  // is 0 and the slot mask would be useless.
  while (kcp->nrcv_buf > 0 && kcp->nrcv_que < limit && kcp->fragments_broken == 0) {
    const std::uint32_t slot = kcp->rcv_nxt & (kcp->rcv_ring_size - 1);
    IKCPSEG* seg = kcp->rcv_ring[slot];
    if (seg == nullptr || seg->sn != kcp->rcv_nxt) break;
    if (!ListEmpty(&kcp->rcv_queue)) {
      const IKCPSEG* last = Seg(kcp->rcv_queue.prev);
      // After a segment with frg 2 only frg 1 may follow. A last frg of 0 ended its message, so
      // the next segment starts a new one with any number.
      if (last->frg != 0 && seg->frg + 1 != last->frg) {
        kcp->fragments_broken = 1;
        break;
      }
    }
    kcp->rcv_ring[slot] = nullptr;
    kcp->nrcv_buf--;
    ListAddTail(&seg->node, &kcp->rcv_queue);
    kcp->nrcv_que++;
    if (seg->frg == 0) kcp->nrcv_que_msgs++;
    // rcv_nxt goes out as `una` in each header, so it advances only with segments that are in the
    // receive queue.
    kcp->rcv_nxt++;
  }
}

// One received data segment (header decoded, data at `data`).
void InputPush(IKCPCB* kcp, const IKCPSEG& header, const char* data) {
  std::uint32_t limit = RcvLimit(kcp);
  // If the ring cannot grow, the window shrinks to the present ring, since two numbers further
  // apart than its size could share a slot. With no ring at all the limit is 0 and new data is
  // dropped.
  if (Diff(header.sn, kcp->rcv_nxt) >= 0 && !EnsureRing(kcp, limit)) limit = kcp->rcv_ring_size;
  if (Diff(header.sn, kcp->rcv_nxt + limit) >= 0) return;
  // A segment we cannot acknowledge is dropped: the sender tries again.
  if (!AckPush(kcp, header.sn, header.ts)) return;
  if (Diff(header.sn, kcp->rcv_nxt) < 0) return;  // delivered already: acked again only
  const std::uint32_t slot = header.sn & (kcp->rcv_ring_size - 1);
  // A duplicate of a segment still waiting in the ring is acknowledged again but not stored twice.
  if (kcp->rcv_ring[slot] == nullptr) {
    IKCPSEG* seg = NewSegment(header.len);
    if (seg == nullptr) {
      kcp->ackcount--;  // never acknowledge what was not stored
      return;
    }
    const IQUEUEHEAD node = seg->node;
    *seg = header;
    // The struct copy replaced the links with the zeroed ones of the header; this puts the
    // self-linked node back.
    seg->node = node;
    if (header.len > 0) std::memcpy(seg->data(), data, header.len);
    kcp->rcv_ring[slot] = seg;
    kcp->nrcv_buf++;
  }
  MoveToQueue(kcp);
}

}  // namespace

void ikcp_allocator(void* (*new_malloc)(std::size_t), void (*new_free)(void*)) {
  g_malloc_hook = new_malloc;
  g_free_hook = new_free;
}

IKCPCB* ikcp_create(std::uint32_t conv, void* user, std::uint8_t histogram_size,
                    std::uint32_t* histogram, ikcp_timeout_callback timeout_cb, void* timeout_user,
                    ikcp_packet_callback packet_cb, void* packet_user) {
  // CountTransmissions needs at least one bucket, or its last index would wrap, and ikcp_input
  // calls timeout_cb without a test. packet_cb may be null. The histogram stays the caller's:
  // ikcp_release does not free it, so it must outlive the connection.
  if (histogram_size == 0 || histogram == nullptr || timeout_cb == nullptr) return nullptr;
  auto* kcp = static_cast<IKCPCB*>(Allocate(sizeof(IKCPCB)));
  if (kcp == nullptr) return nullptr;
  std::memset(kcp, 0, sizeof(IKCPCB));
  kcp->conv = conv;
  kcp->user = user;
  kcp->mtu = 1400;
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kcp->buffer = static_cast<char*>(Allocate(static_cast<std::size_t>(kcp->mtu + IKCP_OVERHEAD) * 3));
  if (kcp->buffer == nullptr) {
    Free(kcp);
    return nullptr;
  }
  kcp->ssthresh = 2;
  kcp->timeout_cb = timeout_cb;
  kcp->timeout_user = timeout_user;
  kcp->packet_cb = packet_cb;
  kcp->packet_user = packet_user;
  kcp->rx_rto = 200;
  kcp->snd_wnd = 32;
  kcp->rcv_wnd = 128;
  kcp->rmt_wnd = 128;
  kcp->interval = 100;
  kcp->ts_flush = 100;
  kcp->rcv_cap = IKCP_RCV_CAP_DEFAULT;
  kcp->histogram_size = histogram_size;
  kcp->histogram = histogram;
  ListInit(&kcp->snd_queue);
  ListInit(&kcp->rcv_queue);
  ListInit(&kcp->snd_buf);
  return kcp;
}

// Empty ring slots are null, which Free ignores. The control block goes last because the other
// pointers are read from it.
void ikcp_release(IKCPCB* kcp) {
  if (kcp == nullptr) return;
  FreeList(&kcp->snd_buf);
  FreeList(&kcp->snd_queue);
  FreeList(&kcp->rcv_queue);
  for (std::uint32_t i = 0; i < kcp->rcv_ring_size; ++i) Free(kcp->rcv_ring[i]);
  Free(kcp->rcv_ring);
  Free(kcp->buffer);
  Free(kcp->acklist);
  Free(kcp);
}

void ikcp_setoutput(IKCPCB* kcp, ikcp_output_callback output) { kcp->output = output; }

int ikcp_setmtu(IKCPCB* kcp, int mtu) {
  if (mtu < 50) return -1;
  // The new buffer is allocated before anything changes, so a failure leaves the old mtu and
  // buffer in use.
  const std::size_t size = (static_cast<std::size_t>(mtu) + IKCP_OVERHEAD) * 3;
  char* buffer = static_cast<char*>(Allocate(size));
  if (buffer == nullptr) return -2;
  kcp->mtu = static_cast<std::uint32_t>(mtu);
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  Free(kcp->buffer);
  kcp->buffer = buffer;
  return 0;
}

// A negative argument leaves its setting alone. The interval is kept between 10 and 5000, so 0
// becomes 10.
int ikcp_nodelay(IKCPCB* kcp, int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) kcp->nodelay = static_cast<std::uint32_t>(nodelay);
  if (interval >= 0) {
    if (interval > 5000) interval = 5000;
    if (interval < 10) interval = 10;
    kcp->interval = static_cast<std::uint32_t>(interval);
  }
  if (resend >= 0) {
    kcp->fastresend = resend;
    // Counts already reached may now be enough.
    kcp->fastack_due = 1;
  }
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

int ikcp_wndsize(IKCPCB* kcp, int sndwnd, int rcvwnd) {
  if (sndwnd > 0) kcp->snd_wnd = static_cast<std::uint32_t>(sndwnd);
  // The window never goes below 128 here, but buffering is also bounded by rcv_cap, through
  // RcvLimit. The ring grows later, when data arrives.
  if (rcvwnd > 0) kcp->rcv_wnd = Max(static_cast<std::uint32_t>(rcvwnd), 128);
  return 0;
}

int ikcp_send(IKCPCB* kcp, const char* buffer, int len) {
  if (len < 0) return -1;
  if (len > 0 && buffer == nullptr) return -1;
  const std::uint64_t mss = kcp->mss == 0 ? 1 : kcp->mss;
  const std::uint64_t length = static_cast<std::uint64_t>(len);
  // An empty message still takes one segment, so the peer receives it. With an mss of 1376, 3000
  // bytes take (3000 + 1375) / 1376 = 3 segments of 1376, 1376 and 248 bytes.
  const std::uint64_t count = length <= mss ? 1 : (length + mss - 1) / mss;
  if (count > IKCP_MAX_FRAGMENTS) return -2;
  // Built aside first, so a failed allocation queues nothing of the message.
  IQUEUEHEAD pending;
  ListInit(&pending);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t size = length - offset < mss ? length - offset : mss;
    IKCPSEG* seg = NewSegment(static_cast<std::size_t>(size));
    if (seg == nullptr) {
      FreeList(&pending);
      return -2;
    }
    if (size > 0) std::memcpy(seg->data(), buffer + offset, static_cast<std::size_t>(size));
    // Counts down to 0 on the last segment, here 2, 1, 0, so the receiver learns the number of
    // segments from the first one and the end from the 0.
    seg->frg = static_cast<std::uint32_t>(count - 1 - i);
    ListAddTail(&seg->node, &pending);
    offset += size;
  }
  ListSplice(&pending, &kcp->snd_queue);
  kcp->nsnd_que += static_cast<std::uint32_t>(count);
  return 0;
}

// Handles the segments of one datagram in turn. An error stops the loop, but segments before it
// keep their effect, and the fast acknowledgement count and window growth below still run for
// them. Fewer trailing bytes than a header are ignored.
int ikcp_input(IKCPCB* kcp, const char* data, long size) {
  const std::uint32_t prior_una = kcp->snd_una;
  if (data == nullptr || size < IKCP_OVERHEAD) return -1;
  bool acked = false;
  std::uint32_t maxack = 0;
  std::uint64_t remaining = static_cast<std::uint64_t>(size);
  int result = 0;
  while (remaining >= static_cast<std::uint64_t>(IKCP_OVERHEAD)) {
    if (Get32(data) != kcp->conv) {
      result = -1;
      break;
    }
    IKCPSEG header;
    std::memset(&header, 0, sizeof(header));
    header.conv = Get32(data);
    header.cmd = Get8(data + 4);
    header.frg = Get8(data + 5);
    header.wnd = Get16(data + 6);
    header.ts = Get32(data + 8);
    header.sn = Get32(data + 12);
    header.una = Get32(data + 16);
    header.len = Get32(data + 20);
    data += IKCP_OVERHEAD;
    remaining -= IKCP_OVERHEAD;
    // Checked before the data is touched: `remaining` no longer includes the header, so the data
    // must fit in what is left.
    if (header.len >= 0x80000000u || remaining < header.len) {
      result = -2;
      break;
    }
    if (header.cmd < IKCP_CMD_PUSH || header.cmd > IKCP_CMD_WINS) {
      result = -3;
      break;
    }
    // A message has at most IKCP_MAX_FRAGMENTS segments: a larger count
    // would wait for more segments than the receive queue may hold.
    if (header.cmd == IKCP_CMD_PUSH && header.frg >= IKCP_MAX_FRAGMENTS) {
      result = -4;
      break;
    }
    kcp->rmt_wnd = header.wnd;
    // Any valid header carries `una`, so data and probes acknowledge too, not only ACK segments.
    ParseUna(kcp, header.una);
    if (header.cmd == IKCP_CMD_ACK) {
      // An ACK returns the time stamp of the segment it answers, so this is the round-trip time.
      // The callback turns it into the new resend time-out.
      const std::int32_t rtt = Diff(kcp->current, header.ts);
      if (rtt >= 0) kcp->rx_rto = kcp->timeout_cb(kcp->timeout_user, rtt);
      ParseAck(kcp, header.sn);
      if (!acked) {
        acked = true;
        maxack = header.sn;
      } else if (Diff(header.sn, maxack) > 0) {
        maxack = header.sn;
      }
      if (kcp->packet_cb != nullptr) kcp->packet_cb(kcp->packet_user, 1);
    } else if (header.cmd == IKCP_CMD_PUSH) {
      InputPush(kcp, header, data);
    } else if (header.cmd == IKCP_CMD_WASK) {
      kcp->probe |= IKCP_ASK_TELL;
    }
    data += header.len;
    remaining -= header.len;
  }
  // MoveToQueue sets the flag and nothing here clears it, so each later datagram that parses is
  // reported with -4.
  if (result == 0 && kcp->fragments_broken != 0) result = -4;
  if (acked) ParseFastack(kcp, maxack);
  // The window grows by at most one segment per datagram, and only if the oldest unacknowledged
  // number moved forward.
  if (Diff(kcp->snd_una, prior_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
    const std::uint32_t mss = kcp->mss;
    if (kcp->cwnd < kcp->ssthresh) {
      kcp->cwnd++;
      kcp->incr += mss;
    } else {
      if (kcp->incr < mss) kcp->incr = mss;
      // Past ssthresh, `incr` tracks the window in bytes and cwnd follows once a whole segment is
      // gained. With an mss of 1376 and cwnd 4, incr goes from 5504 by 344 + 86 to 5934, then
      // 6339, 6723 and 7090; only the last reaches 5 * 1376 = 6880 and makes cwnd 5.
      kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
      if ((static_cast<std::uint64_t>(kcp->cwnd) + 1) * mss <= kcp->incr) kcp->cwnd++;
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
      kcp->cwnd = kcp->rmt_wnd;
      kcp->incr = kcp->rmt_wnd * mss;
    }
  }
  return result;
}

// Sends what is due at kcp->current, packing segments into datagrams of at most the mtu:
// acknowledgements, then window probes, then data. `seg` is the header for the first two, and its
// window value also goes into the data segments.
void ikcp_flush(IKCPCB* kcp) {
  if (kcp->updated == 0) return;
  const std::uint32_t current = kcp->current;
  char* const buffer = kcp->buffer;
  char* ptr = buffer;
  // Outputs the buffer first when `piece` more bytes would pass the mtu.
  auto make_room = [&](std::size_t piece) {
    if (static_cast<std::size_t>(ptr - buffer) + piece > kcp->mtu) {
      Output(kcp, buffer, static_cast<std::size_t>(ptr - buffer));
      ptr = buffer;
    }
  };

  IKCPSEG seg;
  std::memset(&seg, 0, sizeof(seg));
  seg.conv = kcp->conv;
  seg.cmd = IKCP_CMD_ACK;
  seg.wnd = WndUnused(kcp);
  seg.una = kcp->rcv_nxt;

  for (std::uint32_t i = 0; i < kcp->ackcount; ++i) {
    make_room(IKCP_OVERHEAD);
    seg.sn = kcp->acklist[i * 2];
    seg.ts = kcp->acklist[i * 2 + 1];
    ptr = EncodeHeader(ptr, seg);
  }
  kcp->ackcount = 0;

  if (kcp->rmt_wnd == 0) {
    if (kcp->probe_wait == 0) {
      // The first flush that sees a zero window only starts the timer. Probes then follow at
      // growing gaps, 7000, 10500, 15750 and so on up to 120000, until a non-zero window resets
      // them. Without probes, a lost window announcement could stall both sides.
      kcp->probe_wait = 7000;
      kcp->ts_probe = current + kcp->probe_wait;
    } else if (Diff(current, kcp->ts_probe) >= 0) {
      kcp->probe_wait = Max(kcp->probe_wait, 7000);
      kcp->probe_wait += kcp->probe_wait / 2;
      if (kcp->probe_wait > 120000) kcp->probe_wait = 120000;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= IKCP_ASK_SEND;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }
  if (kcp->probe & IKCP_ASK_SEND) {
    seg.cmd = IKCP_CMD_WASK;
    make_room(IKCP_OVERHEAD);
    ptr = EncodeHeader(ptr, seg);
  }
  if (kcp->probe & IKCP_ASK_TELL) {
    seg.cmd = IKCP_CMD_WINS;
    make_room(IKCP_OVERHEAD);
    ptr = EncodeHeader(ptr, seg);
  }
  kcp->probe = 0;

  std::uint32_t cwnd = Min(kcp->snd_wnd, kcp->rmt_wnd);
  // cwnd is kept up to date below even when nocwnd is set; it is just not applied.
  if (kcp->nocwnd == 0) cwnd = Min(kcp->cwnd, cwnd);

  // Segments sent before may be due only from the floor on, or after
  // enough fast acknowledgements; otherwise the walk starts at the first
  // segment this flush moves to the send buffer.
  const bool had_sent = !ListEmpty(&kcp->snd_buf);
  const bool walk_all =
      had_sent && (kcp->fastack_due != 0 || Diff(current, kcp->resend_floor) >= 0);
  // Taken before new segments are appended, so that last_sent->next is afterwards the first new
  // one, or the list head if there is none.
  IQUEUEHEAD* const last_sent = kcp->snd_buf.prev;

  // With snd_una 10 and a window of 4, numbers 10 to 13 may be in flight. Sequence numbers are
  // given out here, not in ikcp_send.
  while (Diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !ListEmpty(&kcp->snd_queue)) {
    IKCPSEG* newseg = Seg(kcp->snd_queue.next);
    ListDel(&newseg->node);
    ListAddTail(&newseg->node, &kcp->snd_buf);
    kcp->nsnd_que--;
    kcp->nsnd_buf++;
    newseg->conv = kcp->conv;
    newseg->cmd = IKCP_CMD_PUSH;
    newseg->wnd = seg.wnd;
    newseg->ts = current;
    newseg->sn = kcp->snd_nxt++;
    newseg->una = kcp->rcv_nxt;
    newseg->resendts = current;
    newseg->rto = static_cast<std::uint32_t>(kcp->rx_rto);
    newseg->fastack = 0;
    newseg->xmit = 0;
  }

  const std::uint32_t resent =
      kcp->fastresend > 0 ? static_cast<std::uint32_t>(kcp->fastresend) : 0xffffffffu;
  const std::uint32_t rx_rto = kcp->rx_rto > 0 ? static_cast<std::uint32_t>(kcp->rx_rto) : 0;
  // Only the first transmission gets this extra eighth: with rx_rto 200 it is due again after 225.
  const std::uint32_t rtomin = kcp->nodelay == 0 ? (rx_rto >> 3) : 0;
  bool lost = false;
  bool change = false;

  // The floor after this flush: the earliest resend time of what was
  // walked, and of the rest when only new segments were.
  bool floor_set = had_sent && !walk_all;
  bool fastack_left = false;
  std::uint32_t floor = kcp->resend_floor;
  IQUEUEHEAD* const first = walk_all || !had_sent ? kcp->snd_buf.next : last_sent->next;
  for (IQUEUEHEAD* p = first; p != &kcp->snd_buf; p = p->next) {
    IKCPSEG* segment = Seg(p);
    bool needsend = false;
    if (segment->xmit == 0) {
      needsend = true;
      segment->xmit = 1;
      segment->rto = rx_rto;
      segment->resendts = current + segment->rto + rtomin;
    } else if (Diff(current, segment->resendts) >= 0) {
      needsend = true;
      segment->xmit++;
      // The time-out grows linearly with each loss: for rx_rto 200 it runs 200, 400, 600, or 200,
      // 300, 400 with nodelay set.
      segment->rto += kcp->nodelay == 0 ? rx_rto : rx_rto / 2;
      segment->resendts = current + segment->rto;
      lost = true;
      if (kcp->packet_cb != nullptr) kcp->packet_cb(kcp->packet_user, 0);
    } else if (segment->fastack >= resent) {
      needsend = true;
      segment->xmit++;
      // A further fast resend needs the full number of overtaking acknowledgements again.
      segment->fastack = 0;
      segment->resendts = current + segment->rto;
      change = true;
      if (kcp->packet_cb != nullptr) kcp->packet_cb(kcp->packet_user, 0);
    }
    if (needsend) {
      // Refreshed on each transmission, so the returned time stamp measures this sending and the
      // peer gets the current window and `una`.
      segment->ts = current;
      segment->wnd = seg.wnd;
      segment->una = kcp->rcv_nxt;
      // Asks for header and data together, so a segment is not split between two datagrams.
      make_room(IKCP_OVERHEAD + static_cast<std::size_t>(segment->len));
      ptr = EncodeHeader(ptr, *segment);
      if (segment->len > 0) {
        std::memcpy(ptr, segment->data(), segment->len);
        ptr += segment->len;
      }
    }
    // The floor is a lower bound on the resend times. If the segment behind it is acknowledged
    // meanwhile, the next walk comes too early but no resend is missed.
    if (!floor_set || Diff(segment->resendts, floor) < 0) floor = segment->resendts;
    floor_set = true;
    // Resent for its time-out with its count kept: the next flush sends it
    // again for the count.
    if (segment->fastack >= resent) fastack_left = true;
  }
  kcp->resend_floor = floor;
  // Only a walk over the whole buffer shows that no segment still has enough counts, so a partial
  // one leaves the flag alone.
  if (walk_all) kcp->fastack_due = fastack_left ? 1 : 0;

  Output(kcp, buffer, static_cast<std::size_t>(ptr - buffer));

  if (change) {
    const std::uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
    // A fast resend halves the window only: with 20 in flight and resent 2, ssthresh becomes 10
    // and cwnd 12.
    kcp->ssthresh = Max(inflight / 2, 2);
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  // Comes after the fast resend case, so when both happen the time-out wins and the window
  // restarts at one segment.
  if (lost) {
    kcp->ssthresh = Max(cwnd / 2, 2);
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
  // ikcp_create leaves cwnd at 0, so with congestion control on the first flush sends no new data;
  // this opens the window for the next one.
  if (kcp->cwnd < 1) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

// Call it regularly with the current clock. The first call flushes at once, and a clock jump of
// 10000 or more in either direction restarts the schedule instead of waiting or catching up.
void ikcp_update(IKCPCB* kcp, std::uint32_t current) {
  kcp->current = current;
  if (kcp->updated == 0) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  std::int32_t slap = Diff(current, kcp->ts_flush);
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    kcp->ts_flush += kcp->interval;
    // Keeps the rhythm after a small delay and skips missed flushes after a long one. With
    // ts_flush 1000 and interval 100, a call at 1050 schedules 1100, while a call at 1250
    // schedules 1350.
    if (Diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    ikcp_flush(kcp);
  }
}

// Returns when ikcp_update should run next: at the scheduled flush or the earliest resend, at most
// one interval away. It also moves ts_flush there, because ikcp_update would otherwise do nothing
// at that time. At 1000, with a flush set for 1080 and a resend due at 1030, it returns 1030.
std::uint32_t ikcp_check(IKCPCB* kcp, std::uint32_t current) {
  if (kcp->updated == 0) return current;
  const std::int32_t slap = Diff(current, kcp->ts_flush);
  if (slap >= 10000 || slap < -10000 || slap >= 0) return current;
  std::int32_t minimal = Diff(kcp->ts_flush, current);
  for (const IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    const std::int32_t diff = Diff(Seg(p)->resendts, current);
    if (diff <= 0) {
      kcp->ts_flush = current;
      return current;
    }
    if (diff < minimal) minimal = diff;
  }
  if (static_cast<std::uint32_t>(minimal) > kcp->interval) {
    minimal = static_cast<std::int32_t>(kcp->interval);
  }
  kcp->ts_flush = current + static_cast<std::uint32_t>(minimal);
  return kcp->ts_flush;
}

int ikcp_peeksize(const IKCPCB* kcp) {
  if (ListEmpty(&kcp->rcv_queue)) return -1;
  const IKCPSEG* first = Seg(kcp->rcv_queue.next);
  if (first->frg == 0) return static_cast<int>(first->len);
  // A first segment with frg 2 needs three segments in the queue; with fewer the message is still
  // incomplete.
  if (kcp->nrcv_que < first->frg + 1) return -1;
  std::uint64_t length = 0;
  for (const IQUEUEHEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
    const IKCPSEG* seg = Seg(p);
    length += seg->len;
    // The sum is kept in 64 bits and refused once it no longer fits the int result.
    if (length > 0x7fffffffu) return -1;
    if (seg->frg == 0) return static_cast<int>(length);
  }
  return -1;
}

int ikcp_peeksize_packets(const IKCPCB* kcp) {
  if (ListEmpty(&kcp->rcv_queue)) return -1;
  const std::uint32_t count = Seg(kcp->rcv_queue.next)->frg + 1;
  if (kcp->nrcv_que < count) return -1;
  return static_cast<int>(count);
}

std::uint32_t ikcp_nrcv_que_msgs(const IKCPCB* kcp) { return kcp->nrcv_que_msgs; }

// Takes one whole message from the queue. It returns -1 for an empty queue, -2 for an incomplete
// message and -3 when `len` is too small, and leaves the queue unchanged in these cases. A null
// buffer discards the message and still returns its size.
int ikcp_recv(IKCPCB* kcp, char* buffer, int len) {
  if (ListEmpty(&kcp->rcv_queue)) return -1;
  const int peeksize = ikcp_peeksize(kcp);
  if (peeksize < 0) return -2;
  if (peeksize > len) return -3;
  // A full queue was announced as a zero window, so the peer may have stopped sending.
  const bool recover = kcp->nrcv_que >= RcvLimit(kcp);
  int copied = 0;
  while (!ListEmpty(&kcp->rcv_queue)) {
    IKCPSEG* seg = Seg(kcp->rcv_queue.next);
    if (buffer != nullptr && seg->len > 0) {
      std::memcpy(buffer + copied, seg->data(), seg->len);
    }
    copied += static_cast<int>(seg->len);
    // Read before Free, as the segment is gone afterwards.
    const bool last = seg->frg == 0;
    ListDel(&seg->node);
    kcp->nrcv_que--;
    if (last) kcp->nrcv_que_msgs--;
    Free(seg);
    if (last) break;
  }
  // The freed places may let waiting segments in. This runs before the test below, so the window
  // is announced only if room is really left; the next flush sends it.
  if (kcp->nrcv_buf > 0) MoveToQueue(kcp);
  if (recover && kcp->nrcv_que < RcvLimit(kcp)) kcp->probe |= IKCP_ASK_TELL;
  return copied;
}

// Counts segments, not messages or bytes, both unsent and unacknowledged.
int ikcp_waitsnd(const IKCPCB* kcp) { return static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que); }

// Reads the first 4 bytes of a datagram, which the caller must have checked to be there, so it can
// find the connection before calling ikcp_input.
std::uint32_t ikcp_getconv(const void* ptr) { return Get32(static_cast<const char*>(ptr)); }
