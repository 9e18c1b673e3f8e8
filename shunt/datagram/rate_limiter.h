// Token buckets for the server role: admitted new sessions (globally and
// per peer host) and replies to strangers (rejections and truncation
// resets, per source host, so that spoofed datagrams cannot turn this
// socket into a reflector).
//
// A bucket holds at most max(rate, 1) tokens and refills at `rate` tokens
// per second, measured in whole milliseconds since its last refill.
//
// BucketTable bounds the number of hosts it tracks: when full, buckets that
// have refilled completely (indistinguishable from new ones) are dropped
// first, then the one refilled longest ago.
//
// Threads: none of their own; the owner serialises access (ReplyLimiter
// has its own mutex).
#ifndef QUENDALITH_SHUNT_DATAGRAM_RATE_LIMITER_H_
#define QUENDALITH_SHUNT_DATAGRAM_RATE_LIMITER_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <functional>
#include <string_view>

#include "foundations/qsl_containers.h"

namespace quendalith::shunt::datagram {

struct TokenBucket {
  double tokens = 0;
  std::uint64_t last_refill_ms = 0;

  void Refill(double rate, std::uint64_t now_ms);
  // Whether the bucket would be full at `now_ms`.
  bool FullAt(double rate, std::uint64_t now_ms) const;
  // Refills, then takes one token when there is one.
  bool TryTake(double rate, std::uint64_t now_ms);
};

class BucketTable {
  struct HostHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view host) const {
      return std::hash<std::string_view>{}(host);
    }
  };

 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit BucketTable(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The host's bucket, created full (tokens = rate) when missing.
  TokenBucket& Get(std::string_view host, double rate, std::uint64_t now_ms);
  std::size_t size() const { return buckets_.size(); }

 private:
  void MakeRoom(double rate, std::uint64_t now_ms);

  std::size_t capacity_;
  qsl::unordered_map<qsl::string, TokenBucket, HostHash, std::equal_to<>> buckets_;
};

// Allows a reply to a source host when both its bucket and the global one
// have a token.
class ReplyLimiter {
 public:
  static constexpr double kRatePerHost = 10.0;
  static constexpr double kGlobalRate = 2000.0;

  bool Allow(std::string_view host, std::uint64_t now_ms);

 private:
  std::mutex mutex_;
  TokenBucket global_{kGlobalRate, 0};
  BucketTable hosts_;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_RATE_LIMITER_H_
