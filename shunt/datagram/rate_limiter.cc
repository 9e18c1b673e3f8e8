/*
 * Does the token arithmetic, keeps a host table of limited size, and decides on replies by joining
 * one host's bucket with a global one. Callers pass in the time, and a bucket is brought up to
 * date when it is used.
 */
#include "shunt/datagram/rate_limiter.h"

#include <algorithm>

namespace quendalith::shunt::datagram {
namespace {

// Without this lower bound a rate under 1 could never gather a whole token; at 0.5 per second one
// is ready after two seconds.
double Capacity(double rate) { return std::max(rate, 1.0); }

}  // namespace

void TokenBucket::Refill(double rate, std::uint64_t now_ms) {
  // An earlier now_ms counts as no time passed, as the unsigned difference would wrap to a huge
  // refill.
  const std::uint64_t elapsed = now_ms > last_refill_ms ? now_ms - last_refill_ms : 0;
  tokens = std::min(Capacity(rate), tokens + static_cast<double>(elapsed) / 1000.0 * rate);
  last_refill_ms = now_ms;
}

bool TokenBucket::FullAt(double rate, std::uint64_t now_ms) const {
  const std::uint64_t elapsed = now_ms > last_refill_ms ? now_ms - last_refill_ms : 0;
  return tokens + static_cast<double>(elapsed) / 1000.0 * rate >= Capacity(rate);
}

bool TokenBucket::TryTake(double rate, std::uint64_t now_ms) {
  Refill(rate, now_ms);
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

TokenBucket& BucketTable::Get(std::string_view host, double rate, std::uint64_t now_ms) {
  auto it = buckets_.find(host);
  if (it != buckets_.end()) return it->second;
  if (buckets_.size() >= capacity_) MakeRoom(rate, now_ms);
  return buckets_.emplace(qsl::string(host), TokenBucket{rate, now_ms}).first->second;
}

void BucketTable::MakeRoom(double rate, std::uint64_t now_ms) {
  std::erase_if(buckets_, [&](const auto& entry) { return entry.second.FullAt(rate, now_ms); });
  // The empty check matters for a capacity of 0, where erasing end() would be undefined.
  if (buckets_.size() < capacity_ || buckets_.empty()) return;
  auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
    return a.second.last_refill_ms < b.second.last_refill_ms;
  });
  buckets_.erase(oldest);
}

bool ReplyLimiter::Allow(std::string_view host, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  TokenBucket& bucket = hosts_.Get(host, kRatePerHost, now_ms);
  bucket.Refill(kRatePerHost, now_ms);
  global_.Refill(kGlobalRate, now_ms);
  // Both buckets are tested before either is charged, so a refused reply costs no token.
  if (bucket.tokens < 1 || global_.tokens < 1) return false;
  bucket.tokens -= 1;
  global_.tokens -= 1;
  return true;
}

}  // namespace quendalith::shunt::datagram
