// The generator a peer holds. The library draws no numbers from it; seeding
// fills its state and records the seed in the diagnostic log.
#ifndef QUENDALITH_RAKNET_RAK_NET_RANDOM_H_
#define QUENDALITH_RAKNET_RAK_NET_RANDOM_H_

#include <cstdint>

namespace RakNet {

class RakNetRandom {
 public:
  static constexpr int kStateWords = 624;

  void SeedMT(std::uint32_t seed);
  std::uint32_t StateWord(int i) const { return state_[i]; }

 private:
  std::uint32_t state_[kStateWords] = {};
  std::uint32_t* next_ = nullptr;
  int left_ = -1;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_NET_RANDOM_H_
