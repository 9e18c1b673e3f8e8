/*
 * Fills the generator's state from a seed, each word being the one before times 69069 modulo 2^32.
 */
#include "external/raknet/Source/rak_net_random.h"

#include "external/raknet/Source/rak_diagnostics.h"

namespace RakNet {

void RakNetRandom::SeedMT(std::uint32_t seed) {
  LogDiagnostic(quendalith::logging::Level::kDebug, "%i", static_cast<int>(seed));
  left_ = 0;
  next_ = state_;
  // Forcing the low bit keeps every word odd, hence never 0; seeds 10 and 11 give the same state.
  state_[0] = seed | 1u;
  for (int i = 1; i < kStateWords; ++i) state_[i] = state_[i - 1] * 69069u;
}

}  // namespace RakNet
