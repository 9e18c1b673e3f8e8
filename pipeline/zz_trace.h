/*
 * Collects timed samples in a buffer of 4194304 entries. T claims a slot with an atomic add, so
 * concurrent callers get different slots; past the capacity calls are still counted but not
 * stored, hence the clamp in Dump.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
namespace zz {
struct Ev { std::uint32_t stage; std::uint32_t count; std::int64_t ns; };
inline constexpr std::size_t kCap = 1 << 22;
inline Ev* g_ev = new Ev[kCap];
inline std::atomic<std::size_t> g_n{0};
inline void T(std::uint32_t stage, std::uint32_t count) {
  std::size_t i = g_n.fetch_add(1, std::memory_order_relaxed);
  if (i < kCap) g_ev[i] = {stage, count, std::chrono::steady_clock::now().time_since_epoch().count()};
}
inline void Dump(const char* path) {
  FILE* f = std::fopen(path, "w");
  std::size_t n = std::min(g_n.load(), kCap);
  for (std::size_t i = 0; i < n; ++i) std::fprintf(f, "%u %u %lld\n", g_ev[i].stage, g_ev[i].count, (long long)g_ev[i].ns);
  std::fclose(f);
}
}
