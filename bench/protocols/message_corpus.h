// The messages the protocol benchmarks move: 64 messages of 50..550 bytes
// of field-like text, the same in every run.
#ifndef QUENDALITH_BENCH_PROTOCOLS_MESSAGE_CORPUS_H_
#define QUENDALITH_BENCH_PROTOCOLS_MESSAGE_CORPUS_H_

#include <random>
#include <string>
#include <vector>

namespace quendalith::bench {

inline const std::vector<std::string>& MessageCorpus() {
  static const std::vector<std::string> corpus = [] {
    std::mt19937 rng(42);
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      std::string m;
      const std::size_t n = 50 + rng() % 500;
      while (m.size() < n) {
        m += "entity=" + std::to_string(rng() % 1000) + ";component=" + std::to_string(rng() % 40) +
             ";x=" + std::to_string(rng() % 100000) + ";";
      }
      m.resize(n);
      out.push_back(std::move(m));
    }
    return out;
  }();
  return corpus;
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_PROTOCOLS_MESSAGE_CORPUS_H_
