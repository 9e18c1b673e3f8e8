/*
 * Finds which blocks of equal bytes a diff should keep, and how much output room is worth
 * offering. ComputeSnakes turns the room into a cost bound; ComputeSnakesImpl asks
 * FindCentralSnakeImpl for one step in the middle of a cheapest path, recurses on the parts before
 * and after it and joins the blocks in rising order. The central search runs one frontier from the
 * start and one from the end until they meet on a diagonal. A position (x, y) lies on diagonal i =
 * N + y - x, so the start is on N and the end on M.
 */
#include "shunt/negotiation/diff_binary_v1.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundations/qsl_containers.h"

namespace quendalith::diff::binary_v1 {

std::uint32_t RecommendOutputSize(std::uint32_t old_size, std::uint32_t new_size, double effort) {
  const double m = std::min(old_size, new_size);
  const double c = effort * 150000.0;
  // f edits visit about c cells: f^2 / 2 while f <= m, then m per edit.
  double f;
  // Solving m * m / 2 + (f - m) * m = c for f gives the last branch. With effort 5, c is 750000:
  // two 10000-byte values give f = 1224.7 and a result of 612, two 1000-byte values give f = 750 +
  // 500 = 1250 and a result of 625.
  if (m * m >= 2 * c) {
    f = std::sqrt(2 * c);
  } else if (m == 0) {
    f = std::numeric_limits<double>::infinity();
  } else {
    f = c / m + m * 0.5;
  }
  // Among f edits, insertions minus deletions equals new_size - old_size, so this is the number of
  // inserted bytes.
  double g = (f + static_cast<double>(new_size) - static_cast<double>(old_size)) * 0.5;
  // A much longer old value makes g negative, and converting that to an unsigned integer is
  // undefined. The negated test also catches NaN.
  if (!(g > 0)) g = 0;
  return static_cast<std::uint32_t>(std::min(static_cast<double>(new_size), g));
}

Result<std::uint32_t> ComputeDiff(const std::uint8_t* old, std::uint32_t old_size,
                                  const std::uint8_t* neu, std::uint32_t new_size,
                                  std::uint8_t* out, std::uint32_t capacity) {
  return ComputeDiffSnakeWrapper(SnakeFinder(&detail::modified_myers_linear::ComputeSnakes), old,
                                 old_size, neu, new_size, out, capacity);
}

namespace detail::modified_myers_linear {
namespace {

using Point = DivisionPoint<unsigned int>;

std::int64_t Abs(std::int64_t v) { return v < 0 ? -v : v; }
using Row = qsl::vector<std::uint32_t>;

// Frontiers of the last 2L + 1 costs, for diagonals [base, base + width).
class Frontier {
 public:
  // Cost d reads rows back to d - 2L while row d is being written, so ring must be 2L + 1. AddRow
  // must have created a row before Get or Set touches it.
  Frontier(std::uint64_t ring, std::uint64_t base, std::uint64_t width)
      : ring_(ring), base_(base), width_(width) {}
  void AddRow() { rows_.emplace_back(width_, 0); }
  std::uint32_t Get(std::int64_t d, std::int64_t i) const {
    const std::int64_t k = i - static_cast<std::int64_t>(base_);
    if (d < 0 || k < 0 || k >= static_cast<std::int64_t>(width_)) return 0;
    return rows_[static_cast<std::uint64_t>(d) % ring_][static_cast<std::uint64_t>(k)];
  }
  void Set(std::int64_t d, std::int64_t i, std::uint32_t x) {
    rows_[static_cast<std::uint64_t>(d) % ring_][static_cast<std::uint64_t>(
        i - static_cast<std::int64_t>(base_))] = x;
  }

 private:
  std::uint64_t ring_;
  std::uint64_t base_;
  std::uint64_t width_;
  qsl::vector<Row> rows_;
};

// One direction of the search: bytes read forwards or from the ends.
struct View {
  const std::uint8_t* a;
  std::int64_t n;
  const std::uint8_t* b;
  std::int64_t m;
  bool reversed;
  // Whether A[u] and B[v] exist and are equal.
  bool Equal(std::int64_t u, std::int64_t v) const {
    if (u < 0 || v < 0 || u >= n || v >= m) return false;
    return reversed ? a[n - 1 - u] == b[m - 1 - v] : a[u] == b[v];
  }
};

struct Step {
  std::int64_t x;
  std::int64_t start;
};

// Frontier on diagonal i at cost d from the frontiers of earlier costs.
Step Advance(const View& v, const Frontier& f, std::int64_t d, std::int64_t i, std::int64_t lo,
             std::int64_t hi, std::int64_t two_l) {
  const std::int64_t n = v.n;
  std::int64_t e;
  // On the lowest diagonal the edits so far are all deletions, so only i + 1 leads here; on the
  // highest only the insertion from i - 1 does.
  if (i == lo && d <= n) {
    e = f.Get(d - 1, i + 1) + 1;
  } else if (i == hi && d <= v.m) {
    e = f.Get(d - 1, i - 1);
  } else {
    e = std::max<std::int64_t>(f.Get(d - 1, i + 1) + 1, f.Get(d - 1, i - 1));
  }
  e = std::min(e, n);
  std::int64_t x = e;
  std::int64_t start = e;
  bool extend = false;
  // A block costs 2L whatever its length, so it can end here only if this diagonal was reachable
  // at cost d - 2L. If edits alone already got past s, the block counts only when it matches all
  // bytes from s to e; otherwise it would have stopped short of e.
  if (d >= two_l && Abs(n - (d - two_l)) <= i && i <= n + d - two_l) {
    const std::int64_t s = f.Get(d - two_l, i);
    if (s == e) {
      extend = true;
      start = s;
    } else if (s < e) {
      std::int64_t u = e - 1;
      while (u >= s && v.Equal(u, u + i - n)) --u;
      if (u < s) {
        extend = true;
        start = s;
      } else {
        start = u + 1;
      }
    }
  }
  if (extend) {
    while (x < n && x + i - n < v.m && v.Equal(x, x + i - n)) ++x;
  }
  return {x, start};
}

// A block across the middle is paid in full by the side that reaches its far end, so the search
// goes L past half: with L = 3, t = 10 gives 13. A half below L leaves too little for a block.
std::int64_t HalfLimit(std::int64_t t, std::int64_t l) { return t >= l ? t + l : t; }

}  // namespace

// Example: both values are the same 8 bytes, L = 3, bound 20, so limit is 13. At d = 6 on diagonal
// 8 edits give e = 3, but the block from s = 0 matches and runs on to x = 8. The backward side
// meets it at c = 0, so t = 6, limit drops to 6, and the point is kind 3 at (0, 0) with length 8
// and both bounds 0.
Point FindCentralSnakeImpl(const std::uint8_t* a, std::uint32_t n_in, const std::uint8_t* b,
                           std::uint32_t m_in, std::uint32_t min_match, std::uint32_t bound) {
  const std::int64_t n = n_in, m = m_in, l = min_match, two_l = 2 * l;
  const std::int64_t s_total = n + m;
  const std::int64_t bound64 = bound;
  std::int64_t limit = std::min(HalfLimit((bound64 + 1) / 2, l), s_total);
  if (limit == 0) return {};
  // Every diagonal read lies within limit (+1 for neighbours) of diagonal N.
  const std::int64_t base = std::max<std::int64_t>(0, n - limit - 1);
  const std::int64_t top = std::min(s_total, n + limit + 1);
  const auto ring = static_cast<std::uint64_t>(two_l + 1);
  Frontier fwd(ring, base, top - base + 1), bwd(ring, base, top - base + 1);
  fwd.AddRow();
  bwd.AddRow();
  const View forward{a, n, b, m, false};
  const View backward{a, n, b, m, true};

  std::int64_t best = 0;
  Point point{};
  auto lo_of = [&](std::int64_t d) { return Abs(n - d); };
  auto hi_of = [&](std::int64_t d) { return d <= m ? n + d : n + 2 * m - d; };

  for (std::int64_t d = 1; d <= limit; ++d) {
    if (d < two_l + 1) {
      fwd.AddRow();
      bwd.AddRow();
    }
    const std::int64_t lo = lo_of(d), hi = hi_of(d);
    if (lo > hi) continue;
    for (std::int64_t i = lo; i <= hi; i += 2) {
      const Step step = Advance(forward, fwd, d, i, lo, hi, two_l);
      const std::int64_t x = step.x;
      const std::int64_t j = s_total - i;
      // Both frontiers share a diagonal only if d + c has the parity of n + m. Backward row d is
      // not written yet, hence d - 2 here, while the backward pass below can use c = d.
      const std::int64_t first = s_total % 2 == 0 ? d - 2 : d - 1;
      // The backward side needs at least |m - i| edits to get to this diagonal, and the ring
      // limits how far back c may go.
      const std::int64_t lower = std::max<std::int64_t>(Abs(m - i), d > two_l ? d - two_l : 0);
      auto meets = [&](std::int64_t c) {
        return Abs(n - c) <= j && j <= n + c && n - bwd.Get(c, j) <= x;
      };
      if (first >= 0 && lower <= first && meets(first)) {
        std::int64_t c = first;
        while (c - 2 >= lower && meets(c - 2)) c -= 2;
        const std::int64_t t = d + c;
        if (best == 0 || t < best) {
          best = t;
          const std::int64_t y = x + i - n;
          if (!(i == hi && d <= m) && x == fwd.Get(d - 1, i + 1) + 1) {
            point = {1, static_cast<unsigned>(x - 1), static_cast<unsigned>(y), 0,
                     static_cast<unsigned>(d - 1), static_cast<unsigned>(c)};
          } else if (!(i == lo && d <= n) && x == fwd.Get(d - 1, i - 1)) {
            point = {2, static_cast<unsigned>(x), static_cast<unsigned>(y - 1), 0,
                     static_cast<unsigned>(d - 1), static_cast<unsigned>(c)};
          } else {
            point = {3, static_cast<unsigned>(step.start),
                     static_cast<unsigned>(step.start + i - n),
                     static_cast<unsigned>(x - step.start),
                     static_cast<unsigned>(std::max<std::int64_t>(0, d - two_l)),
                     static_cast<unsigned>(c)};
          }
          limit = std::min(limit, HalfLimit(t / 2, l));
        }
      }
      fwd.Set(d, i, static_cast<std::uint32_t>(x));
    }
    for (std::int64_t j = lo; j <= hi; j += 2) {
      const Step step = Advance(backward, bwd, d, j, lo, hi, two_l);
      const std::int64_t x = step.x;
      const std::int64_t i = s_total - j;
      const std::int64_t first = s_total % 2 == 0 ? d : d - 1;
      const std::int64_t lower = std::max<std::int64_t>(Abs(m - j), d >= two_l ? d + 1 - two_l : 0);
      auto meets = [&](std::int64_t c) {
        return Abs(n - c) <= i && i <= n + c && n - fwd.Get(c, i) <= x;
      };
      if (first >= 0 && lower <= first && meets(first)) {
        std::int64_t c = first;
        while (c - 2 >= lower && meets(c - 2)) c -= 2;
        const std::int64_t t = d + c;
        if (best == 0 || t < best) {
          best = t;
          // Backward progress turned into forward coordinates. A backward step ends at the corner
          // nearer the start, so unlike above no 1 is subtracted.
          const auto px = static_cast<unsigned>(n - x);
          const auto py = static_cast<unsigned>(s_total - j - x);
          if (!(j == hi && d <= m) && x == bwd.Get(d - 1, j + 1) + 1) {
            point = {1, px, py, 0, static_cast<unsigned>(c), static_cast<unsigned>(d - 1)};
          } else if (!(j == lo && d <= n) && x == bwd.Get(d - 1, j - 1)) {
            point = {2, px, py, 0, static_cast<unsigned>(c), static_cast<unsigned>(d - 1)};
          } else {
            point = {3, px, py, static_cast<unsigned>(x - step.start), static_cast<unsigned>(c),
                     static_cast<unsigned>(std::max<std::int64_t>(0, d - two_l))};
          }
          limit = std::min(limit, HalfLimit((t - 1) / 2, l));
        }
      }
      bwd.Set(d, j, static_cast<std::uint32_t>(x));
    }
  }
  if (best != 0 && best <= bound64) return point;
  return {};
}

std::optional<SnakeList> ComputeSnakesImpl(const std::uint8_t* old, std::uint32_t n,
                                           const std::uint8_t* neu, std::uint32_t m,
                                           std::uint32_t min_match, std::uint32_t bound) {
  // With at most L bytes on one side a block saves at most 2L edits, which is its own price, so
  // none can pay. The empty list is a success; nullopt means that no path fits the bound.
  if (n <= min_match || m <= min_match || bound < 2 * min_match) return SnakeList{};
  Point p;
  if (n <= m) {
    p = FindCentralSnakeImpl(old, n, neu, m, min_match, bound);
  } else {
    // The search needs the shorter value first. Swapping the values turns deletions into
    // insertions, so x and y and kinds 1 and 2 change places, while the bounds stay.
    p = FindCentralSnakeImpl(neu, m, old, n, min_match, bound);
    std::swap(p.x, p.y);
    if (p.kind == 1) {
      p.kind = 2;
    } else if (p.kind == 2) {
      p.kind = 1;
    }
  }
  if (p.kind == 0) return std::nullopt;
  // g and f start the right part just past the central step, so a deleted or inserted byte falls
  // in neither part.
  std::uint32_t g = p.x, f = p.y;
  if (p.kind == 1) {
    g = p.x + 1;
  } else if (p.kind == 2) {
    f = p.y + 1;
  } else {
    g = p.x + p.length;
    f = p.y + p.length;
  }
  std::optional<SnakeList> left = ComputeSnakesImpl(old, p.x, neu, p.y, min_match, p.left_bound);
  std::optional<SnakeList> right =
      ComputeSnakesImpl(old + g, n - g, neu + f, m - f, min_match, p.right_bound);
  SnakeList out = left ? std::move(*left) : SnakeList{};
  const std::size_t extra = (p.kind == 3 ? 1 : 0) + (right ? right->size() : 0);
  out.reserve(out.size() + extra);
  if (p.kind == 3) out.push_back({p.x, p.y, p.length});
  if (right) {
    for (const Snake<unsigned int>& s : *right) {
      out.push_back({s.old_position + g, s.new_position + f, s.length});
    }
  }
  return out;
}

std::optional<SnakeList> ComputeSnakes(const std::uint8_t* old, std::uint32_t n,
                                       const std::uint8_t* neu, std::uint32_t m,
                                       std::uint32_t min_match, std::uint32_t budget) {
  // Saturate: a wrapped bound would both search too far and fail anyway.
  const std::uint64_t wide =
      (n > m ? std::uint64_t{n} - m : std::uint64_t{m} - n) + 2 * std::uint64_t{budget};
  const auto bound = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(wide, std::numeric_limits<std::uint32_t>::max()));
  return ComputeSnakesImpl(old, n, neu, m, min_match, bound);
}

}  // namespace detail::modified_myers_linear

}  // namespace quendalith::diff::binary_v1
