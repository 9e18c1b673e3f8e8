/*
 * Builds the GF(256) lookup tables, tests them, and routes the buffer routines to a set of kernels
 * picked at run time. gf256_init_ fills g_ctx once, then runs the buffer self-test on each kernel
 * set the processor supports and leaves the last one selected in g_kernels. The public buffer
 * routines filter out empty lengths and, for the single products, the constants 0 and 1, then call
 * through that pointer. The portable kernels at the end are the fallback. Tables must be built
 * before any multiplication, since g_ctx starts out as zeros.
 */
#include "shunt/datagram/gf256.h"

#include <atomic>
#include <cstring>

#include "shunt/datagram/gf256_kernels.h"

namespace quendalith::shunt::datagram {
namespace {

// Static storage: the tables cost no allocation and exist before any call.
GF256Ctx g_ctx;
// Starts at the scalar set, so the pointer is never null, even before initialisation.
std::atomic<const gf256_kernels::KernelSet*> g_kernels{&gf256_kernels::kScalar};

// Relaxed order is enough for the pointer, as it carries no other data with it. The tables become
// visible to other threads through the one-time initialisation in gf256_init_.
const gf256_kernels::KernelSet& Kernels() { return *g_kernels.load(std::memory_order_relaxed); }

// The steps build on each other: exp first, then log from exp, then mul and div from both, and the
// remaining tables from mul and div.
void BuildTables(GF256Ctx& ctx) {
  ctx.polynomial = kGf256Polynomial;
  unsigned value = 1;
  for (unsigned i = 0; i < 255; ++i) {
    ctx.exp[i] = static_cast<std::uint8_t>(value);
    value <<= 1;
    if (value & 0x100) value ^= kGf256Polynomial;
  }
  // The powers of 2 repeat every 255 steps. The second copy lets a sum of two logs index exp
  // directly, without a reduction modulo 255.
  for (unsigned i = 255; i < 510; ++i) ctx.exp[i] = ctx.exp[i - 255];
  ctx.exp[510] = 1;
  // A product with 0 has a log sum between 512 + 1 and 512 + 512 = 1024, which is the last index
  // of exp. The whole range must therefore read 0.
  for (unsigned i = 511; i < sizeof(ctx.exp); ++i) ctx.exp[i] = 0;

  ctx.log[0] = 512;
  for (unsigned i = 1; i < 255; ++i) ctx.log[ctx.exp[i]] = static_cast<std::uint16_t>(i);
  // The loop leaves out exp[0] = 1, so log[1] is set here. With 255 in its place, 1 * 1 reads
  // exp[510], which is why that entry must be 1.
  ctx.log[1] = 255;

  for (unsigned y = 0; y < 256; ++y) {
    for (unsigned x = 0; x < 256; ++x) {
      // log[0] = 512 lands every product with 0 in the zero tail of exp.
      ctx.mul[y][x] = ctx.exp[ctx.log[x] + ctx.log[y]];
      // Adding 255 keeps the index positive: for nonzero operands it lies between 1 and 509. Zero
      // operands are handled apart, because log[0] is no real logarithm.
      ctx.div[y][x] = (x == 0 || y == 0) ? 0 : ctx.exp[ctx.log[x] + 255 - ctx.log[y]];
    }
  }
  for (unsigned x = 0; x < 256; ++x) {
    // This is 1 / x. inv[0] comes out as 0, because div gives 0 for a zero divisor.
    ctx.inv[x] = ctx.div[x][1];
    ctx.sqr[x] = ctx.mul[x][x];
    for (unsigned i = 0; i < 16; ++i) {
      // Multiplication distributes over XOR, so a product splits by nibbles. For the byte 0xA7 it
      // is entry 7 XOR entry 16 + 10.
      ctx.nibble[x][i] = ctx.mul[x][i];
      ctx.nibble[x][16 + i] = ctx.mul[x][i << 4];
    }
    // Output bit i of x * v is the parity of v masked by row i: the input
    // bits j whose product x * 2^j has bit i set.
    std::uint64_t matrix = 0;
    for (unsigned i = 0; i < 8; ++i) {
      std::uint64_t row = 0;
      for (unsigned j = 0; j < 8; ++j) {
        row |= static_cast<std::uint64_t>((ctx.mul[x][1u << j] >> i) & 1) << j;
      }
      // Row 0 goes into the top byte and row 7 into the lowest. For x = 1 each row i is 1 << i,
      // which gives the identity matrix 0x0102040810204080.
      matrix |= row << (8 * (7 - i));
    }
    ctx.affine[x] = matrix;
  }
}

// Checks mul against div for all 65536 pairs: dividing a product by either factor must return the
// other, and a product with 0 must be 0.
bool SelfTestArithmetic(const GF256Ctx& ctx) {
  for (unsigned x = 0; x < 256; ++x) {
    for (unsigned y = 0; y < 256; ++y) {
      const std::uint8_t product = ctx.mul[y][x];
      if (x != 0 && y != 0) {
        if (ctx.div[y][product] != x || ctx.div[x][product] != y) return false;
      } else if (product != 0) {
        return false;
      }
    }
    if (ctx.mul[1][x] != x) return false;
  }
  return true;
}

// One buffer routine over 63 bytes followed by a guard byte of 90.
constexpr int kTestBytes = 63;
constexpr std::uint8_t kGuard = 90;

struct TestBuffers {
  std::uint8_t x[kTestBytes + 1];
  std::uint8_t y[kTestBytes + 1];
  std::uint8_t z[kTestBytes + 1];
  TestBuffers() {
    for (int i = 0; i < kTestBytes; ++i) {
      x[i] = static_cast<std::uint8_t>(i * 7 + 3);
      y[i] = static_cast<std::uint8_t>(i * 13 + 101);
      z[i] = static_cast<std::uint8_t>(i * 29 + 57);
    }
    x[kTestBytes] = y[kTestBytes] = z[kTestBytes] = kGuard;
  }
  bool GuardsIntact() const {
    return x[kTestBytes] == kGuard && y[kTestBytes] == kGuard && z[kTestBytes] == kGuard;
  }
};

// Each block works on fresh buffers and compares z and x with values computed byte by byte from
// `start`. The buffer not being written must keep its bytes, and the guards catch writes past the
// end.
bool SelfTestBuffers(const GF256Ctx& ctx) {
  const TestBuffers start;
  bool ok = true;
  auto check = [&](const TestBuffers& b, auto expected_z, auto expected_x) {
    for (int i = 0; i < kTestBytes; ++i) {
      if (b.z[i] != expected_z(i) || b.x[i] != expected_x(i)) ok = false;
    }
    if (!b.GuardsIntact()) ok = false;
  };
  auto keep_x = [&](int i) { return start.x[i]; };
  {
    TestBuffers b;
    gf256_add_mem(b.x, b.y, kTestBytes);
    check(b, [&](int i) { return start.z[i]; },
          [&](int i) { return static_cast<std::uint8_t>(start.x[i] ^ start.y[i]); });
  }
  {
    TestBuffers b;
    gf256_add2_mem(b.z, b.x, b.y, kTestBytes);
    check(b, [&](int i) { return static_cast<std::uint8_t>(start.z[i] ^ start.x[i] ^ start.y[i]); },
          keep_x);
  }
  {
    TestBuffers b;
    gf256_addset_mem(b.z, b.x, b.y, kTestBytes);
    check(b, [&](int i) { return static_cast<std::uint8_t>(start.x[i] ^ start.y[i]); }, keep_x);
  }
  // 0 and 1 take the shortcuts in the public routines, while 2 and 0xA7 reach the multiply
  // kernels.
  for (std::uint8_t c : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0xA7}}) {
    TestBuffers b;
    gf256_mul_mem(b.z, b.x, c, kTestBytes);
    check(b, [&](int i) { return ctx.mul[c][start.x[i]]; }, keep_x);
    TestBuffers d;
    gf256_muladd_mem(d.z, c, d.x, kTestBytes);
    check(d, [&](int i) { return static_cast<std::uint8_t>(start.z[i] ^ ctx.mul[c][start.x[i]]); },
          keep_x);
  }
  return ok;
}

const gf256_kernels::KernelSet* KernelsFor(Gf256Isa isa) {
  switch (isa) {
    case Gf256Isa::kAvx2: return &gf256_kernels::kAvx2;
    case Gf256Isa::kGfni: return &gf256_kernels::kGfni;
    default: return &gf256_kernels::kScalar;
  }
}

int BuildAndTest() {
  BuildTables(g_ctx);
  if (!SelfTestArithmetic(g_ctx)) return -3;
  // Every kernel set this processor can run must pass; the fastest is kept.
  for (Gf256Isa isa : kGf256AllIsas) {
    if (!gf256_cpu_supports(isa)) continue;
    // The set must be stored before its test, because SelfTestBuffers calls the public routines,
    // which use whatever g_kernels points to. The sets are tried from slowest to fastest, so the
    // last one stays.
    g_kernels.store(KernelsFor(isa), std::memory_order_relaxed);
    if (!SelfTestBuffers(g_ctx)) {
      // One failing set fails the whole initialisation, but the pointer still goes back to the
      // scalar kernels.
      g_kernels.store(&gf256_kernels::kScalar, std::memory_order_relaxed);
      return -3;
    }
  }
  return 0;
}

}  // namespace

const GF256Ctx& gf256_ctx() { return g_ctx; }

int gf256_init_(int version) {
  if (version != kGf256Version) return -1;
  // The first call with the right version does the work, and concurrent callers wait for it. The
  // result is kept, so a failure is returned again and not retried. A wrong version returns
  // earlier and starts nothing.
  static const int result = BuildAndTest();
  return result;
}

bool gf256_cpu_supports(Gf256Isa isa) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  // Needs `avx2` to be initialised first, both for its value and because that step runs
  // __builtin_cpu_init.
  static const bool gfni = avx2 && __builtin_cpu_supports("gfni") != 0;
  switch (isa) {
    case Gf256Isa::kScalar: return true;
    case Gf256Isa::kAvx2: return avx2;
    case Gf256Isa::kGfni: return gfni;
  }
  return false;
}

Gf256Isa gf256_best_isa() {
  Gf256Isa best = Gf256Isa::kScalar;
  for (Gf256Isa isa : kGf256AllIsas) {
    // The last supported entry wins, so kGf256AllIsas must stay ordered from slowest to fastest.
    if (gf256_cpu_supports(isa)) best = isa;
  }
  return best;
}

Gf256Isa gf256_isa() {
  const auto* kernels = g_kernels.load(std::memory_order_relaxed);
  if (kernels == &gf256_kernels::kGfni) return Gf256Isa::kGfni;
  if (kernels == &gf256_kernels::kAvx2) return Gf256Isa::kAvx2;
  return Gf256Isa::kScalar;
}

Gf256Isa gf256_select_isa(Gf256Isa isa) {
  if (gf256_cpu_supports(isa)) g_kernels.store(KernelsFor(isa), std::memory_order_relaxed);
  return gf256_isa();
}

void gf256_add_mem(void* x, const void* y, int bytes) {
  if (bytes <= 0) return;
  Kernels().add(static_cast<std::uint8_t*>(x), static_cast<const std::uint8_t*>(y),
                static_cast<std::size_t>(bytes));
}

void gf256_add2_mem(void* z, const void* x, const void* y, int bytes) {
  if (bytes <= 0) return;
  Kernels().add2(static_cast<std::uint8_t*>(z), static_cast<const std::uint8_t*>(x),
                 static_cast<const std::uint8_t*>(y), static_cast<std::size_t>(bytes));
}

void gf256_addset_mem(void* z, const void* x, const void* y, int bytes) {
  if (bytes <= 0) return;
  Kernels().addset(static_cast<std::uint8_t*>(z), static_cast<const std::uint8_t*>(x),
                   static_cast<const std::uint8_t*>(y), static_cast<std::size_t>(bytes));
}

void gf256_mul_mem(void* z, const void* x, std::uint8_t c, int bytes) {
  if (bytes <= 0) return;
  const auto n = static_cast<std::size_t>(bytes);
  if (c == 0) {
    std::memset(z, 0, n);
  } else if (c == 1) {
    // memmove also copes with overlapping buffers. When both pointers are equal there is nothing
    // to do.
    if (z != x) std::memmove(z, x, n);
  } else {
    Kernels().mul(g_ctx, static_cast<std::uint8_t*>(z), static_cast<const std::uint8_t*>(x), c, n);
  }
}

void gf256_muladd_mem(void* z, std::uint8_t c, const void* x, int bytes) {
  if (bytes <= 0 || c == 0) return;
  const auto n = static_cast<std::size_t>(bytes);
  if (c == 1) {
    Kernels().add(static_cast<std::uint8_t*>(z), static_cast<const std::uint8_t*>(x), n);
  } else {
    Kernels().muladd(g_ctx, static_cast<std::uint8_t*>(z), c, static_cast<const std::uint8_t*>(x),
                     n);
  }
}

void gf256_dot_mem(void* const* dsts, int rows, const void* const* srcs, int count,
                   const std::uint8_t* coefs, int bytes, bool accumulate) {
  // With no sources the outputs stay untouched, even without `accumulate`. The kernels rely on
  // count >= 1: DotScalar reads row[0] and DotByGroups divides by count.
  if (bytes <= 0 || rows <= 0 || count <= 0) return;
  Kernels().dot(g_ctx, reinterpret_cast<std::uint8_t* const*>(dsts), rows,
                reinterpret_cast<const std::uint8_t* const*>(srcs), count, coefs,
                static_cast<std::size_t>(bytes), accumulate);
}

namespace gf256_kernels {
namespace {

// memcpy allows any alignment, which a cast to a 64-bit pointer would not.
inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Words of 8, then one of 4, then bytes; `op` combines the operands.
template <typename Op>
inline void XorWords(std::uint8_t* z, const std::uint8_t* x, const std::uint8_t* y, std::size_t n,
                     Op op) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) Store64(z + i, op(Load64(z + i), Load64(x + i), Load64(y + i)));
  // Fewer than 8 bytes are left here, so one step of 4 is enough and at most 3 bytes remain.
  if (i + 4 <= n) {
    Store32(z + i, static_cast<std::uint32_t>(op(Load32(z + i), Load32(x + i), Load32(y + i))));
    i += 4;
  }
  for (; i < n; ++i) z[i] = static_cast<std::uint8_t>(op(z[i], x[i], y[i]));
}

void AddScalar(std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
  // XorWords always loads three operands. y is passed twice to fill the place the lambda ignores.
  XorWords(x, y, y, n, [](auto z, auto, auto b) { return z ^ b; });
}
void Add2Scalar(std::uint8_t* z, const std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
  XorWords(z, x, y, n, [](auto c, auto a, auto b) { return c ^ a ^ b; });
}
void AddsetScalar(std::uint8_t* z, const std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
  XorWords(z, x, y, n, [](auto, auto a, auto b) { return a ^ b; });
}
void MulScalar(const GF256Ctx& ctx, std::uint8_t* z, const std::uint8_t* x, std::uint8_t c,
               std::size_t n) {
  const std::uint8_t* row = ctx.mul[c];
  for (std::size_t i = 0; i < n; ++i) z[i] = row[x[i]];
}
void MuladdScalar(const GF256Ctx& ctx, std::uint8_t* z, std::uint8_t c, const std::uint8_t* x,
                  std::size_t n) {
  const std::uint8_t* row = ctx.mul[c];
  for (std::size_t i = 0; i < n; ++i) z[i] ^= row[x[i]];
}

// Row by row: the reference the vector kernel must match.
void DotScalar(const GF256Ctx& ctx, std::uint8_t* const* dsts, int rows,
               const std::uint8_t* const* srcs, int count, const std::uint8_t* coefs,
               std::size_t n, bool accumulate) {
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row = coefs + static_cast<std::size_t>(r) * static_cast<std::size_t>(count);
    int j = 0;
    // The first source overwrites the row, so old output bytes never enter the sum. The remaining
    // sources are then added from j = 1.
    if (!accumulate) {
      if (row[0] == 0) {
        std::memset(dsts[r], 0, n);
      } else if (row[0] == 1) {
        std::memcpy(dsts[r], srcs[0], n);
      } else {
        MulScalar(ctx, dsts[r], srcs[0], row[0], n);
      }
      j = 1;
    }
    for (; j < count; ++j) {
      if (row[j] == 0) continue;
      if (row[j] == 1) {
        AddScalar(dsts[r], srcs[j], n);
      } else {
        MuladdScalar(ctx, dsts[r], row[j], srcs[j], n);
      }
    }
  }
}

}  // namespace

// The initialiser is positional, so the functions must stay in the member order of KernelSet.
const KernelSet kScalar = {AddScalar, Add2Scalar, AddsetScalar, MulScalar, MuladdScalar, DotScalar};

}  // namespace gf256_kernels
}  // namespace quendalith::shunt::datagram
