#include "shunt/negotiation/diff_greedy_blocks.h"

#include <algorithm>
#include <memory>

#include <emmintrin.h>

#include "shunt/negotiation/induced_suffix_sort.h"
#include "shunt/negotiation/lcp_array.h"

namespace quendalith::diff::heuristic_v1::detail {
namespace {

constexpr std::uint32_t kUnbounded = UINT32_MAX;

// A half-open range [low, high) of positions in old + separator + new.
struct Range {
  std::uint32_t low;
  std::uint32_t high;
};

// What a region keeps of one group (a run of suffixes joined by LCPs above
// the minimum): the group's two suffixes, old first, with their LCP; or, for
// a larger group, one record per suffix with its LCP to the group's previous
// suffix in the region. Positions are below 2^31, so `other` can mark a
// record of the second kind.
struct Record {
  std::uint32_t position;
  std::uint32_t other;  // new position of a pair, or one of the marks below
  std::uint32_t lcp;
  std::uint32_t key;  // rises in suffix order
};
constexpr std::uint32_t kInGroup = UINT32_MAX;  // a suffix after its group's first
constexpr std::uint32_t kOpensGroup = UINT32_MAX - 1;

// The longest common substring of one region, fed its records in suffix
// order. Within a group it keeps, per side, the suffix seen so far that
// reaches furthest into a later suffix of the other side (on equal reach the
// later one); the first match of the greatest length wins. Groups are
// independent: no match longer than the minimum spans two of them.
class LongestMatch {
 public:
  LongestMatch(std::uint32_t separator, std::uint32_t old_high, std::uint32_t new_high)
      : separator_(separator), old_high_(old_high), new_high_(new_high) {}

  void AddPair(std::uint32_t old_pos, std::uint32_t new_pos, std::uint32_t lcp) {
    const std::uint32_t w = std::min({lcp, old_high_ - old_pos, new_high_ - new_pos});
    if (w > best_.length) best_ = {old_pos, new_pos, w};
  }
  // As AddPair for a pair that may lie outside the region: a zero `lcp`
  // makes it count for nothing (its bounds are not read then).
  void OfferPair(std::uint32_t old_pos, std::uint32_t new_pos, std::uint32_t lcp) {
    const std::uint32_t w = std::min(lcp, std::min(old_high_ - old_pos, new_high_ - new_pos));
    if (__builtin_expect(w > best_.length, 0)) best_ = {old_pos, new_pos, w};
  }

  // `lcp`: with the group's previous suffix here (ignored when `opens`).
  void AddSuffix(std::uint32_t r, std::uint32_t lcp, bool opens) {
    old_reach_ = opens ? 0 : std::min(old_reach_, lcp);
    new_reach_ = opens ? 0 : std::min(new_reach_, lcp);
    if (r < separator_) {
      const std::uint32_t t = old_high_ - r;
      const std::uint32_t w = std::min(t, new_reach_);
      if (w > best_.length) best_ = {r, new_pos_, w};
      if (t >= old_reach_) {
        old_pos_ = r;
        old_reach_ = t;
      }
    } else {
      const std::uint32_t t = new_high_ - r;
      const std::uint32_t w = std::min(t, old_reach_);
      if (w > best_.length) best_ = {old_pos_, r, w};
      if (t >= new_reach_) {
        new_pos_ = r;
        new_reach_ = t;
      }
    }
  }

  void Add(const Record& record) {
    if (record.other < kOpensGroup) {
      AddPair(record.position, record.other, record.lcp);
    } else {
      AddSuffix(record.position, record.lcp, record.other == kOpensGroup);
    }
  }

  const Snake<unsigned int>& best() const { return best_; }

 private:
  std::uint32_t separator_, old_high_, new_high_;
  std::uint32_t old_pos_ = 0, old_reach_ = 0, new_pos_ = 0, new_reach_ = 0;
  Snake<unsigned int> best_{0, 0, 0};
};

// One part of a region being split, left or right of its block: takes its
// records in suffix order, searching them on the way, and writes them from
// `to` upward, or (with `step` -1) downward.
class Part {
 public:
  Part(std::uint32_t separator, Range old_range, Range new_range, Record* to, std::ptrdiff_t step)
      : old_range_(old_range),
        new_range_(new_range),
        wanted_(old_range.low < old_range.high && new_range.low < new_range.high),
        match_(separator, old_range.high, new_range.high),
        to_(to),
        step_(step) {}

  // Takes `record` when `take`, without a branch on it: a pair goes left or
  // right as the suffix order happens to fall, which no predictor follows.
  // The record is written to the next slot either way (the caller leaves
  // one spare) and kept only when taken.
  void OfferPair(const Record& record, bool take) {
    const std::uint32_t kept = static_cast<std::uint32_t>(take) & static_cast<std::uint32_t>(wanted_);
    to_[step_ * at_] = record;
    at_ += kept;
    match_.OfferPair(record.position, record.other, record.lcp & (0 - kept));
  }
  // Each group opens afresh in the part, its LCPs the smallest since the
  // part's previous suffix of the group.
  void TakeSuffix(const Record& record) {
    if (!wanted_) return;
    const std::uint32_t r = record.position;
    Put({r, opens_ ? kOpensGroup : kInGroup, lcp_, record.key});
    match_.AddSuffix(r, lcp_, opens_);
    opens_ = false;
    lcp_ = kUnbounded;
  }
  // Every suffix record of the region passes here first.
  void See(const Record& record) {
    if (record.other == kOpensGroup) {
      opens_ = true;
      lcp_ = kUnbounded;
    } else {
      lcp_ = std::min(lcp_, record.lcp);
    }
  }

  Range old_range() const { return old_range_; }
  Range new_range() const { return new_range_; }
  std::uint32_t count() const { return static_cast<std::uint32_t>(at_); }
  const Snake<unsigned int>& best() const { return match_.best(); }

 private:
  void Put(const Record& record) { to_[step_ * at_++] = record; }

  const Range old_range_, new_range_;
  const bool wanted_;
  LongestMatch match_;
  Record* const to_;
  const std::ptrdiff_t step_;
  std::ptrdiff_t at_ = 0;
  bool opens_ = false;
  std::uint32_t lcp_ = kUnbounded;
};

// A region whose best block is known, its records at [begin, end) of the
// search's stack in suffix order.
struct Pending {
  Snake<unsigned int> block;
  Range old_range;
  Range new_range;
  std::uint32_t begin;
  std::uint32_t end;
};

// Uninitialised memory for objects of one kind: a slot of the diff's
// scratch holder, which keeps its block for the next diff (paging in fresh
// memory costs more than the search). Its contents are whatever the last
// user left: every reader here reads only what it wrote.
template <typename T>
class RawBlock {
 public:
  RawBlock(DiffScratch& scratch, DiffScratch::Slot slot) : scratch_(scratch), slot_(slot) {}
  RawBlock(const RawBlock&) = delete;
  RawBlock& operator=(const RawBlock&) = delete;
  T* data() const { return static_cast<T*>(scratch_.data(slot_)); }
  std::size_t size() const { return scratch_.capacity(slot_) / sizeof(T); }
  // Room for `size` objects, the first `keep` as they were; false without
  // memory.
  bool Reserve(std::size_t size, std::size_t keep) {
    if (size <= this->size() && data() != nullptr) return true;
    return scratch_.Reserve(slot_, sizeof(T) * size, sizeof(T) * keep) != nullptr;
  }

 private:
  DiffScratch& scratch_;
  const DiffScratch::Slot slot_;
};

// Pairs by position, for the pairs a region leaves out (see Search): for
// each old position its pair's new position (or kNone), key and LCP, for
// each new position its pair's old position (or kNone). Pairs come in
// suffix order, scattered over the positions: only the old side is
// written from them, the new side then in old-position order, which is
// nearly new-position order where old and new are alike.
struct PairTables {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct OldEntry {
    std::uint32_t other;
    std::uint32_t key;
    std::uint32_t lcp;
  };
  OldEntry* old_side;     // by old position
  std::uint32_t* new_side;  // by new position - separator - 1
  std::uint32_t separator;

  // Whether (p - 1, q - 1) is a pair, for a pair (p, q) with p > 0.
  bool Follows(std::uint32_t p, std::uint32_t q) const {
    return old_side[p - 1].other == q - 1;
  }
  Record PairAt(std::uint32_t p, std::uint32_t q) const {
    return {p, q, old_side[p].lcp, old_side[p].key};
  }
};

// Room for `size` records in `records`, keeping the first `keep`; false
// without memory.
template <typename T>
bool Reserve(RawBlock<T>& records, std::size_t size, std::uint32_t keep) {
  return records.Reserve(size, keep);
}

// A region: an old range and a new range, searched together.
struct Region {
  Range old_range;
  Range new_range;
};

// The greedy recursion (left region, block, right region) from an explicit
// stack. The records of pending regions sit on a stack of their own, the
// region on top of the other stack topmost. A split writes its left part
// over the region's records as it reads them and its right part above
// them, then moves the right part down behind the left one. Right parts are
// searched first; the caller puts the blocks in order.
//
// A pair (p, q) that follows a pair (p - 1, q - 1) of the same region
// reaches one byte less than it there, so it can never be the region's
// block: regions hold no such pair. A left part holds the follower exactly
// when it holds the pair before it; a right part loses the pair before it
// only when that pair ends the block on one side, so the follower starts at
// the first old or the first new position of the right part: at most two
// such pairs join each right part, in their place in suffix order.
//
// A search runs at one level (see GreedyBlocks): a region's block is final
// once it is at least `accept` long; a region whose best is shorter is left
// to the next level (`unresolved`), or dropped at the last one, where
// `accept` is min_match + 1.
class Search {
 public:
  Search(std::uint32_t separator, std::uint32_t min_match, std::uint32_t accept,
         const PairTables& pairs, RawBlock<Record>& records, qsl::vector<Region>* unresolved)
      : separator_(separator), min_match_(min_match), accept_(accept), pairs_(pairs),
        records_(records), unresolved_(unresolved) {}

  // A region whose best block over its records [begin, end) is known; the
  // regions of one level are settled in the order of their records, the
  // last one topmost.
  void Settle(const Snake<unsigned int>& best, Range old_range, Range new_range,
              std::uint32_t begin, std::uint32_t end) {
    if (best.length >= accept_) {
      stack_.push_back({best, old_range, new_range, begin, end});
    } else if (unresolved_ != nullptr && Size(old_range) > min_match_ &&
               Size(new_range) > min_match_) {
      unresolved_->push_back({old_range, new_range});
    }
  }

  // Adds the blocks of every settled region to `out`. Fails (with part of
  // the blocks in `out`) only when the stack cannot grow.
  bool Run(SnakeList& out) {
    while (!stack_.empty()) {
      const Pending work = stack_.back();
      stack_.pop_back();
      out.push_back(work.block);
      if (!Split(work)) return false;
    }
    return true;
  }

 private:
  bool Split(const Pending& work) {
    const Snake<unsigned int>& b = work.block;
    const std::uint32_t old_end = b.old_position + b.length;
    const std::uint32_t new_end = b.new_position + b.length;
    const std::uint32_t count = work.end - work.begin;
    // The left part goes over the records already read (the unkept record
    // written to its next slot too), the right part downward from `top`:
    // it holds at most two records more than the region, and `top` keeps
    // it clear of where it moves to.
    const std::uint32_t top = work.end + count + 3;
    if (!Reserve(records_, static_cast<std::size_t>(top) + 1, work.end)) return false;
    Record* const stack = records_.data();
    const Range left_old{work.old_range.low, b.old_position};
    const Range left_new{work.new_range.low, b.new_position};
    const Range right_old{old_end, work.old_range.high};
    const Range right_new{new_end, work.new_range.high};
    Part left(separator_, left_old, left_new, stack + work.begin, 1);
    Part right(separator_, right_old, right_new, stack + top, -1);
    Record joining[2];
    const std::uint32_t joins = Joining(right_old, right_new, joining);
    std::uint32_t joined = 0;
    std::uint32_t waiting_key = joins > 0 ? joining[0].key : kUnbounded;
    for (std::uint32_t j = work.begin; j < work.end; ++j) {
      const Record record = stack[j];
      while (__builtin_expect(waiting_key < record.key, 0)) {
        right.OfferPair(joining[joined++], true);
        waiting_key = joined < joins ? joining[joined].key : kUnbounded;
      }
      if (record.other < kOpensGroup) {
        // A pair lives on only where both of its suffixes are.
        left.OfferPair(record, (record.position < b.old_position) & (record.other < b.new_position));
        right.OfferPair(record, (record.position >= old_end) & (record.other >= new_end));
        continue;
      }
      left.See(record);
      right.See(record);
      const std::uint32_t r = record.position;
      const bool old_side = r < separator_;
      if (r < (old_side ? b.old_position : b.new_position)) {
        left.TakeSuffix(record);
      } else if (r >= (old_side ? old_end : new_end)) {
        right.TakeSuffix(record);
      }
    }
    while (joined < joins) right.OfferPair(joining[joined++], true);

    const bool left_kept = left.best().length >= accept_;
    const bool right_kept = right.best().length >= accept_;
    const std::uint32_t left_count = left_kept ? left.count() : 0;
    const std::uint32_t right_count = right_kept ? right.count() : 0;
    const std::uint32_t right_begin = work.begin + left_count;
    std::reverse_copy(stack + top + 1 - right_count, stack + top + 1, stack + right_begin);
    Settle(left.best(), left_old, left_new, work.begin, right_begin);
    Settle(right.best(), right_old, right_new, right_begin, right_begin + right_count);
    return true;
  }

  static std::uint32_t Size(Range range) {
    return range.high > range.low ? range.high - range.low : 0;
  }

  // The pairs that join the right part (old range `o`, new range `n`): those
  // at its first old or first new position that follow a pair. Written to
  // `out` in suffix order; returns how many.
  std::uint32_t Joining(Range o, Range n, Record* out) const {
    if (o.low >= o.high || n.low >= n.high) return 0;
    std::uint32_t found = 0;
    const std::uint32_t q = pairs_.old_side[o.low].other;
    if (q != PairTables::kNone && q >= n.low && q < n.high && pairs_.Follows(o.low, q)) {
      out[found++] = pairs_.PairAt(o.low, q);
    }
    const std::uint32_t p = pairs_.new_side[n.low - separator_ - 1];
    if (p != PairTables::kNone && p > o.low && p < o.high && pairs_.Follows(p, n.low)) {
      out[found++] = pairs_.PairAt(p, n.low);
    }
    if (found == 2 && out[1].key < out[0].key) std::swap(out[0], out[1]);
    return found;
  }

  const std::uint32_t separator_;
  const std::uint32_t min_match_;
  const std::uint32_t accept_;
  const PairTables pairs_;
  RawBlock<Record>& records_;
  qsl::vector<Region>* const unresolved_;
  qsl::vector<Pending> stack_;
};

// A growing list in a scratch block.
template <typename T>
struct ScratchList {
  ScratchList(DiffScratch& scratch, DiffScratch::Slot slot) : block(scratch, slot) {}
  RawBlock<T> block;
  std::uint32_t count = 0;

  bool Push(const T& item) {
    if (__builtin_expect(count == block.size(), 0) &&
        !Reserve(block, std::max<std::size_t>(64, static_cast<std::size_t>(count) + 1), count)) {
      return false;
    }
    block.data()[count++] = item;
    return true;
  }
  T* begin() const { return block.data(); }
  T* end() const { return block.data() + count; }
};

// A record and the index of the region it belongs to.
struct Placed {
  Record record;
  std::uint32_t region;
};

// The records of one level: for each of its regions (disjoint, in position
// order), the records of the groups at the level (runs of suffixes joined
// by LCPs of at least `level`) with suffixes in the region, in suffix
// order, laid out region after region.
class Level {
 public:
  // `lcp` in suffix order: entry k the LCP of the suffixes ranked k - 1
  // and k.
  Level(const std::uint32_t* sa, const std::uint32_t* lcp, std::uint32_t n, std::uint32_t total,
        std::uint32_t level, const qsl::vector<Region>& regions, const PairTables& pairs)
      : sa_(sa), lcp_(lcp), n_(n), total_(total), level_(level), regions_(regions),
        pairs_(pairs) {}

  // Writes the records to `stack`, sized for the search, fills the pair
  // tables at the regions' positions and settles every region in `search`.
  // False without memory.
  bool Build(DiffScratch& scratch, RawBlock<Record>& stack, Search& search) {
    // The first level's one region holds every position.
    everywhere_ = regions_.size() == 1 && regions_[0].old_range.low == 0 &&
                  regions_[0].new_range.low == n_ + 1 && regions_[0].old_range.high == n_ &&
                  regions_[0].new_range.high == total_;
    RawBlock<std::uint64_t> inside(scratch, DiffScratch::kInside);
    inside_ = nullptr;
    if (!everywhere_) {
      const std::size_t words = (static_cast<std::size_t>(total_) + 63) / 64;
      if (!inside.Reserve(words, 0)) return false;
      inside_ = inside.data();
      std::fill_n(inside_, words, 0);
    }
    for (const Region& region : regions_) {
      if (!everywhere_) {
        Mark(region.old_range);
        Mark(region.new_range);
      }
      for (std::uint32_t p = region.old_range.low; p < region.old_range.high; ++p) {
        pairs_.old_side[p].other = PairTables::kNone;
      }
      std::fill(pairs_.new_side + (region.new_range.low - n_ - 1),
                pairs_.new_side + (region.new_range.high - n_ - 1), PairTables::kNone);
    }
    ScratchList<Placed> suffixes(scratch, DiffScratch::kSuffixRecords);
    if (!Groups(suffixes)) return false;
    ScratchList<Placed> pairs(scratch, DiffScratch::kPairRecords);
    if (!Pairs(pairs)) return false;
    std::sort(pairs.begin(), pairs.end(),
              [](const Placed& x, const Placed& y) { return x.record.key < y.record.key; });
    return Place(suffixes, pairs, stack, search);
  }

 private:
  static constexpr std::uint32_t kNoRegion = UINT32_MAX;

  void Mark(Range range) {
    for (std::uint32_t p = range.low; p < range.high;) {
      if ((p & 63) == 0 && range.high - p >= 64) {
        inside_[p >> 6] = ~std::uint64_t{0};
        p += 64;
      } else {
        inside_[p >> 6] |= std::uint64_t{1} << (p & 63);
        ++p;
      }
    }
  }
  bool Inside(std::uint32_t r) const {
    return everywhere_ || ((inside_[r >> 6] >> (r & 63)) & 1) != 0;
  }

  // The region holding position r, which is inside one.
  std::uint32_t RegionOf(std::uint32_t r) const {
    if (regions_.size() == 1) return 0;
    const bool old_side = r < n_;
    const auto after = std::upper_bound(
        regions_.begin(), regions_.end(), r, [old_side](std::uint32_t x, const Region& region) {
          return x < (old_side ? region.old_range.low : region.new_range.low);
        });
    return static_cast<std::uint32_t>(after - regions_.begin()) - 1;
  }

  // Bit i: whether rank base + i joins the rank before it in a group (an
  // LCP of at least the level); ranks past the end join nothing.
  std::uint64_t Joins(std::uint32_t base) const {
    std::uint64_t bits = 0;
    if (base + 64 <= total_) {
      // LCPs stay below 2^31: a signed compare holds.
      const __m128i below = _mm_set1_epi32(static_cast<std::int32_t>(level_ - 1));
      for (int i = 0; i < 64; i += 16) {
        __m128i joined[4];
        for (int q = 0; q < 4; ++q) {
          const __m128i v =
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(lcp_ + base + i + 4 * q));
          joined[q] = _mm_cmpgt_epi32(v, below);
        }
        const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(joined[0], joined[1]),
                                               _mm_packs_epi32(joined[2], joined[3]));
        bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(packed)))
                << i;
      }
      return bits;
    }
    for (std::uint32_t k = base; k < total_; ++k) {
      bits |= static_cast<std::uint64_t>(lcp_[k] >= level_) << (k - base);
    }
    return bits;
  }

  // One pass over the suffix array: the pairs (groups of one old and one new
  // suffix) of each region go into the tables, the suffixes of larger
  // groups holding both sides into `out` with their LCP to the group's
  // previous suffix in their region. Groups of one side only can reach no
  // block. The groups are found 64 ranks at a time from bit masks of the
  // LCPs: single suffixes, most ranks at the first level, are never
  // visited, and the sizes of the others cost no mispredicted branch.
  bool Groups(ScratchList<Placed>& out) {
    qsl::vector<std::uint32_t> last_group(regions_.size(), kNoRegion);
    qsl::vector<std::uint32_t> last_rank(regions_.size(), 0);
    // Within a group, suffixes in a region whose LCP since the one before
    // in any region is below that of every later one so far: the smallest
    // LCP since rank k' (in a region) is that of the first one past k'.
    qsl::vector<std::pair<std::uint32_t, std::uint32_t>> minima;
    std::uint64_t joins = Joins(0);
    for (std::uint32_t base = 0; base < total_; base += 64) {
      const std::uint64_t next = base + 64 < total_ ? Joins(base + 64) : 0;
      // A group opens at a rank that does not join the one before and is
      // joined by the one after; a pair's third rank joins nothing.
      std::uint64_t opens = ~joins & ((joins >> 1) | (next << 63));
      if (base == 0) opens &= ~std::uint64_t{1};  // rank 0 is the separator's suffix
      const std::uint64_t pairs = opens & ~((joins >> 2) | (next << 62));
      if (everywhere_ && base + 64 < total_) PrefetchPairs(base + 64, next);
      while (opens != 0) {
        const int bit = __builtin_ctzll(opens);
        opens &= opens - 1;
        const std::uint32_t begin = base + static_cast<std::uint32_t>(bit);
        if ((pairs >> bit) & 1) {
          Pair(begin);
        } else if (!Group(begin, out, last_group, last_rank, minima)) {
          return false;
        }
      }
      joins = next;
    }
    return true;
  }

  // A pair's table entry is written at random: asked for one block ahead
  // (at the first level, where nearly every old suffix has one). The mask
  // may be wrong at its last two ranks, which costs a wasted prefetch.
  void PrefetchPairs(std::uint32_t base, std::uint64_t joins) const {
    for (std::uint64_t ahead = ~joins & (joins >> 1) & ~(joins >> 2); ahead != 0;
         ahead &= ahead - 1) {
      const std::uint32_t k = base + static_cast<std::uint32_t>(__builtin_ctzll(ahead));
      const std::uint32_t p = Smaller(Smaller(sa_[k], sa_[k + 1]), n_ - 1);
      __builtin_prefetch(&pairs_.old_side[p], 1);
    }
  }

  // Without a branch: which of two positions is old comes in no pattern.
  static std::uint32_t Smaller(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t mask = 0 - static_cast<std::uint32_t>(y < x);
    return x ^ ((x ^ y) & mask);
  }

  // The group of two suffixes at ranks k and k + 1.
  void Pair(std::uint32_t k) {
    const std::uint32_t first = sa_[k], second = sa_[k + 1];
    // Old positions lie below the separator, new ones above.
    const std::uint32_t p = Smaller(first, second);
    const std::uint32_t q = first ^ second ^ p;
    if (p >= n_ || q < n_) return;
    if (!everywhere_ && !(Inside(p) && Inside(q))) return;
    const Region& region = regions_[RegionOf(p)];
    if (q >= region.new_range.low && q < region.new_range.high) {
      pairs_.old_side[p] = {q, k, lcp_[k + 1]};
    }
  }

  // The group of three or more suffixes opening at rank `begin`.
  bool Group(std::uint32_t begin, ScratchList<Placed>& out, qsl::vector<std::uint32_t>& last_group,
             qsl::vector<std::uint32_t>& last_rank,
             qsl::vector<std::pair<std::uint32_t, std::uint32_t>>& minima) const {
    // Its suffixes' table entries, when old, may be written by later pairs.
    constexpr std::uint32_t kAhead = 32;
    auto see = [&](std::uint32_t k) {
      if (everywhere_ && k + kAhead < total_) {
        const std::uint32_t r = sa_[k + kAhead];
        if (r < n_) __builtin_prefetch(&pairs_.old_side[r], 1);
      }
      return sa_[k];
    };
    std::uint32_t end = begin + 1;
    const std::uint32_t first_position = see(begin);
    std::uint32_t olds = first_position < n_ ? 1 : 0;
    std::uint32_t in = Inside(first_position) ? 1 : 0;
    for (; end < total_ && lcp_[end] >= level_; ++end) {
      const std::uint32_t r = see(end);
      olds += r < n_ ? 1 : 0;
      in += Inside(r) ? 1 : 0;
    }
    const std::uint32_t size = end - begin;
    if (olds == 0 || olds == size || in < 2) return true;  // one side only, or outside
    minima.clear();
    std::uint32_t since = kUnbounded;  // smallest LCP since the previous suffix in a region
    for (std::uint32_t k = begin; k < end; ++k) {
      const std::uint32_t r = sa_[k];
      if (k > begin) since = std::min(since, lcp_[k]);
      if (!Inside(r)) continue;
      if (!everywhere_) {
        while (!minima.empty() && minima.back().second >= since) minima.pop_back();
        minima.push_back({k, since});
        since = kUnbounded;
      }
      const std::uint32_t g = RegionOf(r);
      const bool opens = last_group[g] != begin;
      std::uint32_t lcp = 0;
      if (!opens) {
        lcp = last_rank[g] + 1 == k
                  ? lcp_[k]
                  : std::upper_bound(minima.begin(), minima.end(), last_rank[g],
                                     [](std::uint32_t x, const auto& entry) {
                                       return x < entry.first;
                                     })->second;
      }
      last_group[g] = begin;
      last_rank[g] = k;
      if (!out.Push({{r, opens ? kOpensGroup : kInGroup, lcp, k}, g})) return false;
    }
    return true;
  }

  // Fills the new side of the tables and lists each region's pairs, less
  // those that follow a pair of the region (see Search), in position order.
  bool Pairs(ScratchList<Placed>& out) {
    for (std::uint32_t g = 0; g < regions_.size(); ++g) {
      const Range o = regions_[g].old_range;
      std::uint32_t before = PairTables::kNone;  // old_side[p - 1].other within the region
      for (std::uint32_t p = o.low; p < o.high; ++p) {
        const PairTables::OldEntry entry = pairs_.old_side[p];
        const std::uint32_t q = entry.other;
        const bool follows = q != PairTables::kNone && before == q - 1;
        before = q;
        if (q == PairTables::kNone) continue;
        pairs_.new_side[q - n_ - 1] = p;
        if (!follows && !out.Push({{p, q, entry.lcp, entry.key}, g})) return false;
      }
    }
    return true;
  }

  // Both lists, merged in suffix order, counted out region by region onto
  // the stack; each region's best found on the way.
  bool Place(const ScratchList<Placed>& suffixes, const ScratchList<Placed>& pairs,
             RawBlock<Record>& stack, Search& search) {
    const std::size_t regions = regions_.size();
    qsl::vector<std::uint32_t> at(regions + 1, 0);
    for (const Placed& x : suffixes) ++at[x.region + 1];
    for (const Placed& x : pairs) ++at[x.region + 1];
    for (std::size_t g = 1; g <= regions; ++g) at[g] += at[g - 1];
    const std::uint32_t count = at[regions];
    // Parts are written above their region before they move down over it:
    // room for twice the records, which grows only when right parts take
    // in more pairs than their splits leave out. The slot after the last
    // record takes the unkept write of the last one.
    if (!Reserve(stack, 2 * static_cast<std::size_t>(count) + 4, 0)) return false;
    qsl::vector<LongestMatch> matches;
    matches.reserve(regions);
    for (const Region& region : regions_) {
      matches.emplace_back(n_, region.old_range.high, region.new_range.high);
    }
    qsl::vector<std::uint32_t> begins(at.begin(), at.end() - 1);
    Record* const records = stack.data();
    const Placed* s = suffixes.begin();
    const Placed* p = pairs.begin();
    while (s != suffixes.end() || p != pairs.end()) {
      const bool take_pair =
          s == suffixes.end() || (p != pairs.end() && p->record.key < s->record.key);
      const Placed& x = take_pair ? *p++ : *s++;
      records[at[x.region]++] = x.record;
      matches[x.region].Add(x.record);
    }
    for (std::size_t g = 0; g < regions; ++g) {
      search.Settle(matches[g].best(), regions_[g].old_range, regions_[g].new_range, begins[g],
                    at[g]);
    }
    return true;
  }

  const std::uint32_t* const sa_;
  const std::uint32_t* const lcp_;
  const std::uint32_t n_;
  const std::uint32_t total_;
  const std::uint32_t level_;
  const qsl::vector<Region>& regions_;
  const PairTables pairs_;
  std::uint64_t* inside_ = nullptr;
  bool everywhere_ = false;
};

// Matches this long are searched first, among far fewer records: where
// old and new are alike nearly every suffix has just one partner this far,
// and runs of such pairs shrink to their first, while many share any
// shorter prefix (records of small fields repeat their tags and values).
constexpr std::uint32_t kSieve = 32;
// Text repeats longer runs (JSON repeats its keys and punctuation, some 30
// to 60 bytes, in every object), which fill the groups of kSieve with
// suffixes that every split passes along: where they are many, a level of
// kLongSieve first settles the long blocks among pairs alone, and only the
// regions left go through the groups of kSieve. Elsewhere (random bytes,
// records) that level would be an extra pass for nothing.
constexpr std::uint32_t kLongSieve = 128;

// Whether more than one suffix in 32 lies inside a group at `level` (its
// LCPs with both neighbours reach it); `lcp` in suffix order.
bool Crowded(const std::uint32_t* lcp, std::uint32_t total, std::uint32_t level) {
  std::uint32_t inside = 0;
  for (std::uint32_t k = 1; k + 1 < total; ++k) {
    inside += static_cast<std::uint32_t>(lcp[k] >= level) &
              static_cast<std::uint32_t>(lcp[k + 1] >= level);
  }
  return inside > total / 32;
}

}  // namespace

SnakeList GreedyBlocks(const std::uint8_t* old, std::uint32_t n, const std::uint8_t* neu,
                       std::uint32_t m, std::uint32_t min_match) {
  DiffScratch scratch;
  return GreedyBlocks(old, n, neu, m, min_match, scratch);
}

SnakeList GreedyBlocks(const std::uint8_t* old, std::uint32_t n, const std::uint8_t* neu,
                       std::uint32_t m, std::uint32_t min_match, DiffScratch& scratch) {
  SnakeList out;
  const std::uint32_t total = n + m + 1;
  // Every entry of these arrays is written before it is read: no zero
  // fill, and what an earlier diff left in them is never read.
  RawBlock<std::uint32_t> sa_block(scratch, DiffScratch::kSuffixArray);
  if (!sa_block.Reserve(total, 0)) return out;
  std::uint32_t* const sa = sa_block.data();
  const SuffixSortMemory memory{&DiffScratch::TakeHook, &DiffScratch::GiveHook, &scratch};
  if (divsufsort(old, n, neu, m, reinterpret_cast<std::int32_t*>(sa), memory) != 0) return out;
  // The LCPs in suffix order: each level reads them in one sweep, where
  // the permuted array would be read at random. The permuted array goes in
  // the words of the pair tables (n + m + 1 of 3n + m), not yet in use.
  RawBlock<std::uint32_t> lcp_block(scratch, DiffScratch::kLcp);
  if (!lcp_block.Reserve(total, 0)) return out;
  std::uint32_t* const lcp = lcp_block.data();
  static_assert(sizeof(PairTables::OldEntry) == 3 * sizeof(std::uint32_t) &&
                alignof(PairTables::OldEntry) <= alignof(std::uint32_t));
  RawBlock<std::uint32_t> words(scratch, DiffScratch::kPairWords);
  if (!words.Reserve(3 * static_cast<std::size_t>(n) + m, 0)) return out;
  const std::uint32_t* const plcp = words.data();
  BuildPermutedLcpArray(old, n, neu, m, sa, words.data());
  constexpr std::uint32_t kAhead = 32;
  for (std::uint32_t k = 0; k < total; ++k) {
    if (k + kAhead < total) __builtin_prefetch(&plcp[sa[k + kAhead]]);
    lcp[k] = plcp[sa[k]];
  }
  const PairTables pairs{reinterpret_cast<PairTables::OldEntry*>(words.data()),
                         words.data() + 3 * static_cast<std::size_t>(n), n};

  // The greedy search in levels: a region's longest match, when at least
  // the level long, is the same among the groups at that level (runs of
  // LCPs at least that long) as among the groups of the last level, ties
  // included: within a group the search keeps, per side, the suffix that
  // reaches furthest, and a suffix reaching less than the level is never
  // the partner of a match that long. Regions whose best is shorter go to
  // the next level, alone.
  qsl::vector<Region> regions{{{0, n}, {n + 1, total}}};
  const std::uint32_t last = min_match + 1;
  std::uint32_t levels[3];
  std::size_t level_count = 0;
  if (kSieve > last && Crowded(lcp, total, kSieve)) levels[level_count++] = kLongSieve;
  if (kSieve > last) levels[level_count++] = kSieve;
  levels[level_count++] = last;
  for (std::size_t li = 0; li < level_count; ++li) {
    const std::uint32_t level = levels[li];
    qsl::vector<Region> next;
    RawBlock<Record> stack(scratch, DiffScratch::kRecords);
    Search search(n, min_match, level, pairs, stack, level == last ? nullptr : &next);
    if (!Level(sa, lcp, n, total, level, regions, pairs).Build(scratch, stack, search) ||
        !search.Run(out)) {
      return {};
    }
    if (level == last || next.empty()) break;
    std::sort(next.begin(), next.end(), [](const Region& x, const Region& y) {
      return x.old_range.low < y.old_range.low;
    });
    regions = std::move(next);
  }
  // Blocks lie in the same order in old and in new.
  std::sort(out.begin(), out.end(), [](const Snake<unsigned int>& x, const Snake<unsigned int>& y) {
    return x.old_position < y.old_position;
  });
  for (Snake<unsigned int>& s : out) s.new_position -= n + 1;
  return out;
}

}  // namespace quendalith::diff::heuristic_v1::detail
