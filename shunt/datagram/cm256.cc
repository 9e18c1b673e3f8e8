#include "shunt/datagram/cm256.h"

#include <cstddef>
#include <cstring>

#include "foundations/allocator.h"
#include "shunt/datagram/gf256.h"

namespace quendalith::shunt::datagram {
namespace {

// Largest k * m (and received originals * recovery blocks) with k + m <= 256.
constexpr std::size_t kMaxCoefficients = 128 * 128;
// Decoding scratch up to this many bytes lives on the stack (r <= 45).
constexpr std::size_t kStackScratch = 2048;

int CheckParams(const cm256_encoder_params_t& params) {
  if (params.OriginalCount <= 0 || params.RecoveryCount <= 0 || params.BlockBytes <= 0) return -1;
  if (params.OriginalCount + params.RecoveryCount > 256) return -2;
  return 0;
}

// The r x r factor matrix of one decode: L below the diagonal, U above.
class Scratch {
 public:
  explicit Scratch(std::size_t bytes) : bytes_(bytes) {
    data_ = bytes <= kStackScratch ? stack_ : static_cast<std::uint8_t*>(Allocator::Allocate(bytes));
  }
  ~Scratch() {
    if (data_ != nullptr && data_ != stack_) Allocator::Deallocate(data_, bytes_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::uint8_t* data() { return data_; }

 private:
  std::size_t bytes_;
  std::uint8_t* data_;
  std::uint8_t stack_[kStackScratch];
};

// Solves recovery_i = sum over t of a(x_i, y_t) * missing_t in place, the
// received originals already subtracted. The Cauchy matrix is factored in
// closed form as L * D * U; then forward substitution, scaling and back
// substitution turn each recovery buffer into one missing original.
int SolveCauchy(int k, int bytes, cm256_block_t** recovery, const std::uint8_t* missing, int r) {
  const auto x0 = static_cast<std::uint8_t>(k);
  const auto n = static_cast<std::size_t>(r);
  Scratch scratch(n * n);
  std::uint8_t* lu = scratch.data();
  if (lu == nullptr) return -4;
  auto L = [&](int i, int p) -> std::uint8_t& { return lu[static_cast<std::size_t>(i) * n + p]; };
  auto U = [&](int p, int i) -> std::uint8_t& { return lu[static_cast<std::size_t>(p) * n + i]; };

  std::uint8_t x[256];
  std::uint8_t g[256];
  std::uint8_t b[256];
  std::uint8_t d[256];
  for (int i = 0; i < r; ++i) {
    x[i] = recovery[i]->Index;
    g[i] = 1;
    b[i] = 1;
  }
  const std::uint8_t* y = missing;
  for (int p = 0; p + 1 < r; ++p) {
    const std::uint8_t dp = x[p] ^ y[p];
    const std::uint8_t l = gf256_div(g[p], dp);
    const std::uint8_t u = gf256_mul(gf256_div(b[p], dp), x0 ^ y[p]);
    d[p] = gf256_mul(gf256_mul(dp, l), u);
    for (int i = p + 1; i < r; ++i) {
      L(i, p) = gf256_div(gf256_div(g[i], x[i] ^ y[p]), l);
      U(p, i) = gf256_div(gf256_div(b[i], x[p] ^ y[i]), u);
      g[i] = gf256_div(gf256_mul(g[i], x[i] ^ x[p]), x[i] ^ y[p]);
      b[i] = gf256_div(gf256_mul(b[i], y[i] ^ y[p]), y[i] ^ x[p]);
    }
  }
  d[r - 1] = gf256_div(gf256_mul(gf256_mul(g[r - 1], b[r - 1]), x0 ^ y[r - 1]),
                       x[r - 1] ^ y[r - 1]);
  for (int p = 0; p + 1 < r; ++p) {
    for (int i = p + 1; i < r; ++i) U(p, i) = gf256_mul(U(p, i), x0 ^ y[i]);
  }

  // Forward substitution, row by row: recovery_i ^= sum over p < i of
  // L(i, p) * recovery_p (rows above i are final by then). One pass per row
  // over its sources; the same bytes as one multiply-add per pair.
  void* rows[256];
  for (int i = 0; i < r; ++i) rows[i] = recovery[i]->Block;
  for (int i = 1; i < r; ++i) gf256_dot_mem(&rows[i], 1, rows, i, &L(i, 0), bytes, true);
  for (int i = 0; i < r; ++i) {
    if (d[i] != 1) gf256_mul_mem(rows[i], rows[i], gf256_inv(d[i]), bytes);
    recovery[i]->Index = y[i];
  }
  // Back substitution from the last row up: recovery_i ^= sum over p > i of
  // U(i, p) * recovery_p.
  for (int i = r - 2; i >= 0; --i) {
    gf256_dot_mem(&rows[i], 1, &rows[i + 1], r - 1 - i, &U(i, i + 1), bytes, true);
  }
  return 0;
}

}  // namespace

int cm256_init_(int version) {
  if (version != 2) return -10;
  return gf256_init_(2);
}

std::uint8_t cm256_coefficient(int original_count, int recovery_index, int original_index) {
  return gf256_div(static_cast<std::uint8_t>(original_count ^ original_index),
                   static_cast<std::uint8_t>(recovery_index ^ original_index));
}

void cm256_encode_block(cm256_encoder_params_t params, const cm256_block_t* originals,
                        int recovery_index, void* out) {
  const int k = params.OriginalCount;
  const int bytes = params.BlockBytes;
  if (k == 1) {
    if (bytes > 0) std::memcpy(out, originals[0].Block, static_cast<std::size_t>(bytes));
    return;
  }
  if (recovery_index == k) {
    gf256_addset_mem(out, originals[0].Block, originals[1].Block, bytes);
    for (int j = 2; j < k; ++j) gf256_add_mem(out, originals[j].Block, bytes);
    return;
  }
  gf256_mul_mem(out, originals[0].Block, cm256_coefficient(k, recovery_index, 0), bytes);
  for (int j = 1; j < k; ++j) {
    gf256_muladd_mem(out, cm256_coefficient(k, recovery_index, j), originals[j].Block, bytes);
  }
}

int cm256_encode(cm256_encoder_params_t params, const cm256_block_t* originals,
                 void* const* recovery) {
  if (const int rc = CheckParams(params); rc != 0) return rc;
  if (originals == nullptr || recovery == nullptr) return -3;
  const int k = params.OriginalCount;
  const int m = params.RecoveryCount;
  // One row, or the table path: row by row is the reference already.
  if (k == 1 || m == 1 || gf256_isa() == Gf256Isa::kScalar) {
    for (int r = 0; r < m; ++r) cm256_encode_block(params, originals, k + r, recovery[r]);
    return 0;
  }
  std::uint8_t coefs[kMaxCoefficients];
  const void* srcs[256];
  for (int j = 0; j < k; ++j) srcs[j] = originals[j].Block;
  for (int r = 0; r < m; ++r) {
    for (int j = 0; j < k; ++j) {
      coefs[static_cast<std::size_t>(r) * static_cast<std::size_t>(k) + j] =
          r == 0 ? 1 : cm256_coefficient(k, k + r, j);
    }
  }
  gf256_dot_mem(recovery, m, srcs, k, coefs, params.BlockBytes, false);
  return 0;
}

int cm256_decode(cm256_encoder_params_t params, cm256_block_t* blocks) {
  if (const int rc = CheckParams(params); rc != 0) return rc;
  if (blocks == nullptr) return -3;
  const int k = params.OriginalCount;
  const int bytes = params.BlockBytes;
  if (k == 1) {
    blocks[0].Index = 0;
    return 0;
  }

  cm256_block_t* originals[256];
  cm256_block_t* recovery[256];
  int original_count = 0;
  int recovery_count = 0;
  bool seen[256] = {};
  for (int i = 0; i < k; ++i) {
    const std::uint8_t index = blocks[i].Index;
    if (seen[index]) return -5;
    seen[index] = true;
    if (index < k) {
      originals[original_count++] = &blocks[i];
    } else {
      recovery[recovery_count++] = &blocks[i];
    }
  }
  if (recovery_count == 0) return 0;
  // k distinct indices: exactly as many originals are missing as recovery
  // blocks were given.
  std::uint8_t missing[256];
  int missing_count = 0;
  for (int j = 0; j < k; ++j) {
    if (!seen[j]) missing[missing_count++] = static_cast<std::uint8_t>(j);
  }

  if (params.RecoveryCount == 1) {
    cm256_block_t* out = recovery[0];
    int j = 0;
    for (; j + 1 < original_count; j += 2) {
      gf256_add2_mem(out->Block, originals[j]->Block, originals[j + 1]->Block, bytes);
    }
    if (j < original_count) gf256_add_mem(out->Block, originals[j]->Block, bytes);
    out->Index = missing[0];
    return 0;
  }

  if (original_count > 0) {
    std::uint8_t coefs[kMaxCoefficients];
    void* dsts[256];
    const void* srcs[256];
    for (int j = 0; j < original_count; ++j) srcs[j] = originals[j]->Block;
    for (int i = 0; i < recovery_count; ++i) {
      dsts[i] = recovery[i]->Block;
      for (int j = 0; j < original_count; ++j) {
        coefs[static_cast<std::size_t>(i) * static_cast<std::size_t>(original_count) + j] =
            cm256_coefficient(k, recovery[i]->Index, originals[j]->Index);
      }
    }
    gf256_dot_mem(dsts, recovery_count, srcs, original_count, coefs, bytes, true);
  }
  return SolveCauchy(k, bytes, recovery, missing, recovery_count);
}

}  // namespace quendalith::shunt::datagram
