// ReceivedBlocks: the blocks a connection copied its received payloads
// into, handed back once their messages were taken, for the copies of the
// next payloads. The network thread copies each payload it reads into a
// block of its own and the receiving thread frees that block; the pool
// keeps blocks above kLargeBlocksAbove only a few at a time
// (thread_caching_pool.h), so without this a burst of large payloads took
// fresh blocks from the system, and paid a page fault for each of their
// pages, every time.
//
// Bounds: only blocks above kLargeBlocksAbove, at most kMaxBlocks of them
// and at most the limit in bytes (SetLimit: the connection's receive
// window, kMaxBytes at most; none before it is set). Nothing is kept
// before the first Take (a connection whose payloads come in blocks of
// their own keeps nothing) nor after Close, which frees what was kept.
//
// Thread rules: every call may come from any thread; each holds a lock of
// its own for a few steps and frees blocks after letting it go, so it may
// be called under the connection's mutex (never the other way round).
#ifndef QUENDALITH_SHUNT_RUNTIME_RECEIVED_BLOCKS_H_
#define QUENDALITH_SHUNT_RUNTIME_RECEIVED_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "foundations/small_devector.h"

namespace quendalith::shunt::connection {

class ReceivedBlocks {
 public:
  using Buffer = qsl::small_devector<std::uint8_t>;
  static constexpr std::size_t kMaxBlocks = 16;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;

  ReceivedBlocks() = default;
  ReceivedBlocks(const ReceivedBlocks&) = delete;
  ReceivedBlocks& operator=(const ReceivedBlocks&) = delete;

  // The most bytes kept from now on (kMaxBytes at most); what is kept
  // beyond it is freed.
  void SetLimit(std::size_t max_bytes);
  // An empty block with room for `size` bytes at its back: the smallest
  // kept one that fits and is at most twice `size`. An empty buffer with
  // no block when there is none (and always for sizes the pool keeps
  // well, kLargeBlocksAbove and below).
  Buffer Take(std::size_t size);
  // Keeps `block` (its content is dropped) within the bounds, or frees it.
  void Give(Buffer block);
  // Frees what is kept; nothing is kept from now on.
  void Close();

  // What is kept, for tests.
  std::size_t kept_blocks() const;
  std::size_t kept_bytes() const;

 private:
  // Under mutex_: drops kept blocks into `out` until `bytes_` fits the limit.
  void TrimInto(Buffer (&out)[kMaxBlocks]);

  mutable std::mutex mutex_;
  Buffer blocks_[kMaxBlocks];
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_ = 0;
  bool wanted_ = false;
  bool closed_ = false;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_RECEIVED_BLOCKS_H_
