// heuristic_v1's block search as it was before it searched long matches
// first: one pass over every group at every split. Slow on values of many
// small repeated fields, but plainly the greedy search the output bytes
// were pinned from; the tests compare the faster search with it on pairs
// the pinned tables do not cover. Test-only.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_TESTING_GREEDY_BLOCKS_REFERENCE_H_
#define QUENDALITH_SHUNT_NEGOTIATION_TESTING_GREEDY_BLOCKS_REFERENCE_H_

#include <algorithm>
#include <cstdint>

#include "foundations/allocator.h"
#include "foundations/qsl_containers.h"
#include "shunt/negotiation/diff_snake.h"
#include "shunt/negotiation/induced_suffix_sort.h"
#include "shunt/negotiation/lcp_array.h"

namespace quendalith::diff::testing::reference {
namespace internal {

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
// As a record, before the search: its key is its index.
struct GroupRecord {
  std::uint32_t position;
  std::uint32_t other;
  std::uint32_t lcp;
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
  // Worth splitting further: a block longer than the minimum was found.
  bool Found(std::uint32_t min_match) const { return match_.best().length > min_match; }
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

// Uninitialised memory for `size` objects, returned on scope exit. The
// arrays are large and the next diff of the thread wants them again: they
// come from the scratch family, whose blocks the thread keeps (paging in
// fresh memory costs more than the search).
template <typename T>
class RawBlock {
 public:
  RawBlock() = default;
  explicit RawBlock(std::size_t size)
      : size_(size), data_(static_cast<T*>(Allocator::AllocateScratch(sizeof(T) * size))) {}
  ~RawBlock() { Reset(); }
  RawBlock(const RawBlock&) = delete;
  RawBlock& operator=(const RawBlock&) = delete;
  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  void Swap(RawBlock& other) {
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
  }
  void Reset() {
    if (data_ != nullptr) Allocator::DeallocateScratch(data_, sizeof(T) * size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  std::size_t size_ = 0;
  T* data_ = nullptr;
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
  if (size <= records.size()) return true;
  RawBlock<T> grown(std::max(size, records.size() + records.size() / 2));
  if (grown.data() == nullptr) return false;
  std::copy_n(records.data(), keep, grown.data());
  records.Swap(grown);
  return true;
}

// The greedy recursion (left region, block, right region) from an explicit
// stack. The records of pending regions sit on a stack of their own, the
// region on top of the other stack topmost. A split writes its left part
// over the region's records as it reads them and its right part above
// them, then moves the right part down behind the left one. Right parts are
// searched first; the blocks are put in order at the end.
//
// A pair (p, q) that follows a pair (p - 1, q - 1) of the same region
// reaches one byte less than it there, so it can never be the region's
// block: regions hold no such pair. A left part holds the follower exactly
// when it holds the pair before it; a right part loses the pair before it
// only when that pair ends the block on one side, so the follower starts at
// the first old or the first new position of the right part: at most two
// such pairs join each right part, in their place in suffix order.
class Search {
 public:
  // The root's `count` records are at the front of `records`.
  Search(std::uint32_t separator, std::uint32_t min_match, const PairTables& pairs,
         RawBlock<Record>& records, std::uint32_t count)
      : separator_(separator), min_match_(min_match), pairs_(pairs), records_(records),
        count_(count) {}

  // Fails (with part of the blocks in `out`) only when the stack cannot
  // grow.
  bool Run(const Snake<unsigned int>& root_block, Range old_range, Range new_range,
           SnakeList& out) {
    if (root_block.length <= min_match_) return true;
    stack_.push_back({root_block, old_range, new_range, 0, count_});
    while (!stack_.empty()) {
      const Pending work = stack_.back();
      stack_.pop_back();
      out.push_back(work.block);
      if (!Split(work)) return false;
    }
    // Blocks lie in the same order in old and in new.
    std::sort(out.begin(), out.end(),
              [](const Snake<unsigned int>& x, const Snake<unsigned int>& y) {
                return x.old_position < y.old_position;
              });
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

    const std::uint32_t left_count = left.Found(min_match_) ? left.count() : 0;
    const std::uint32_t right_count = right.Found(min_match_) ? right.count() : 0;
    const std::uint32_t right_begin = work.begin + left_count;
    std::reverse_copy(stack + top + 1 - right_count, stack + top + 1, stack + right_begin);
    if (left.Found(min_match_)) {
      stack_.push_back({left.best(), left_old, left_new, work.begin, right_begin});
    }
    if (right.Found(min_match_)) {
      stack_.push_back({right.best(), right_old, right_new, right_begin,
                        right_begin + right_count});
    }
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
  const PairTables pairs_;
  RawBlock<Record>& records_;
  const std::uint32_t count_;
  qsl::vector<Pending> stack_;
};

// Records of the groups that hold both sides, in suffix order (the
// separator's suffix, rank 0, belongs to none). A suffix of any other
// group matches nothing longer than the minimum in any region, and leaving
// it out changes no search. Also searches the whole region on the way.
// False without memory.
struct GroupRecordList {
  RawBlock<GroupRecord> block;
  std::uint32_t count = 0;

  bool Push(const GroupRecord& record) {
    if (__builtin_expect(count == block.size(), 0) &&
        !Reserve(block, static_cast<std::size_t>(count) + 1, count)) {
      return false;
    }
    block.data()[count++] = record;
    return true;
  }
};

inline bool GroupRecords(std::uint32_t separator, std::uint32_t min_match, std::uint32_t total,
                  const std::uint32_t* sa, const std::uint32_t* plcp, LongestMatch& match,
                  GroupRecordList& records) {
  // Mostly pairs (two suffixes, one record) where old and new are alike.
  if (!Reserve(records.block, total / 2 + 1, 0)) return false;
  // The LCPs are read in suffix order, scattered over the array: ask for
  // each well before it is needed.
  constexpr std::uint32_t kAhead = 32;
  auto joins = [&](std::uint32_t k) {
    if (k + kAhead < total) __builtin_prefetch(&plcp[sa[k + kAhead]]);
    return plcp[sa[k]] > min_match;
  };
  std::uint32_t begin = 1;
  while (begin < total) {
    std::uint32_t end = begin + 1;
    std::uint32_t olds = sa[begin] < separator ? 1 : 0;
    for (; end < total && joins(end); ++end) {
      olds += sa[end] < separator ? 1 : 0;
    }
    const std::uint32_t size = end - begin;
    if (olds == 0 || olds == size) {
      // One side only.
    } else if (size == 2) {
      const std::uint32_t first = sa[begin], second = sa[begin + 1];
      const std::uint32_t pair_lcp = plcp[second];
      const GroupRecord pair = first < separator ? GroupRecord{first, second, pair_lcp}
                                                 : GroupRecord{second, first, pair_lcp};
      if (!records.Push(pair)) return false;
      match.AddPair(pair.position, pair.other, pair.lcp);
    } else {
      for (std::uint32_t k = begin; k < end; ++k) {
        const bool opens = k == begin;
        const std::uint32_t r = sa[k];
        if (!records.Push({r, opens ? kOpensGroup : kInGroup, opens ? 0 : plcp[r]})) return false;
        match.AddSuffix(r, plcp[r], opens);
      }
    }
    begin = end;
  }
  return true;
}

// Words the pair tables take.
inline std::size_t PairTableWords(std::uint32_t n, std::uint32_t m) {
  return 3 * static_cast<std::size_t>(n) + m;
}

// The old side of the pair tables in `words` (PairTableWords of them), the
// new side left to FollowerBits.
inline PairTables BuildPairTables(const GroupRecordList& records, std::uint32_t* words, std::uint32_t n) {
  static_assert(sizeof(PairTables::OldEntry) == 3 * sizeof(std::uint32_t) &&
                alignof(PairTables::OldEntry) <= alignof(std::uint32_t));
  PairTables pairs{reinterpret_cast<PairTables::OldEntry*>(words),
                   words + 3 * static_cast<std::size_t>(n), n};
  for (std::uint32_t p = 0; p < n; ++p) pairs.old_side[p].other = PairTables::kNone;
  const GroupRecord* const list = records.block.data();
  for (std::uint32_t i = 0; i < records.count; ++i) {
    const GroupRecord& r = list[i];
    if (r.other >= kOpensGroup) continue;
    pairs.old_side[r.position] = {r.other, i, r.lcp};
  }
  return pairs;
}

// One bit per old position (`bits` holds (n + 63) / 64 words): set where a
// pair starts that follows a pair (see Search). Read in text order, so the
// scattered lookups that follow hit a table an eighth of a byte per
// position. Fills the new side of the tables on the way. Returns how many
// bits are set.
inline std::uint32_t FollowerBits(const PairTables& pairs, std::uint32_t n, std::uint32_t m,
                           std::uint64_t* bits) {
  std::fill_n(pairs.new_side, m, PairTables::kNone);
  std::fill_n(bits, (static_cast<std::size_t>(n) + 63) / 64, 0);
  std::uint32_t count = 0;
  std::uint32_t before = PairTables::kNone;  // old_side[p - 1].other
  for (std::uint32_t p = 0; p < n; ++p) {
    const std::uint32_t q = pairs.old_side[p].other;
    if (q != PairTables::kNone) pairs.new_side[q - n - 1] = p;
    const bool follows = q != PairTables::kNone && before == q - 1;
    bits[p >> 6] |= static_cast<std::uint64_t>(follows) << (p & 63);
    count += follows ? 1 : 0;
    before = q;
  }
  return count;
}

// The records with their keys, less the followers, written to `out`.
inline void DropFollowers(const GroupRecordList& records, const std::uint64_t* bits, Record* out) {
  const GroupRecord* const list = records.block.data();
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < records.count; ++i) {
    const GroupRecord r = list[i];
    const bool follower =
        r.other < kOpensGroup && ((bits[r.position >> 6] >> (r.position & 63)) & 1) != 0;
    out[kept] = {r.position, r.other, r.lcp, i};
    kept += follower ? 0 : 1;
  }
}

}  // namespace internal

inline SnakeList GreedyBlocks(const std::uint8_t* old, std::uint32_t n, const std::uint8_t* neu,
                       std::uint32_t m, std::uint32_t min_match) {
  SnakeList out;
  const std::uint32_t total = n + m + 1;
  const internal::Range old_range{0, n};
  const internal::Range new_range{n + 1, total};
  // One block serves in turn the suffix array with the permuted LCPs
  // behind it, then the pair tables. Every entry is written before it is
  // read: no zero fill.
  internal::RawBlock<std::uint32_t> block(2 * static_cast<std::size_t>(total));
  if (block.data() == nullptr) return out;
  std::uint32_t* const sa = block.data();
  std::uint32_t* const plcp = block.data() + total;
  if (divsufsort(old, n, neu, m, reinterpret_cast<std::int32_t*>(sa), &Allocator::AllocateScratch,
                 &Allocator::DeallocateScratch) != 0) {
    return out;
  }
  BuildPermutedLcpArray(old, n, neu, m, sa, plcp);
  internal::LongestMatch root(n, old_range.high, new_range.high);
  internal::GroupRecordList records;
  if (!internal::GroupRecords(n, min_match, total, sa, plcp, root, records)) return out;
  if (root.best().length <= min_match) return out;
  // The tables go in the words of the suffix and LCP arrays once those are
  // spent, unless old is much longer than new.
  internal::RawBlock<std::uint32_t> own_words;
  std::uint32_t* words = block.data();
  if (internal::PairTableWords(n, m) > block.size()) {
    internal::RawBlock<std::uint32_t>(internal::PairTableWords(n, m)).Swap(own_words);
    if (own_words.data() == nullptr) return out;
    words = own_words.data();
  }
  const internal::PairTables pairs = internal::BuildPairTables(records, words, n);
  internal::RawBlock<std::uint64_t> bits((static_cast<std::size_t>(n) + 63) / 64);
  if (bits.data() == nullptr) return out;
  const std::uint32_t followers = internal::FollowerBits(pairs, n, m, bits.data());
  const std::uint32_t count = records.count - followers;
  // Parts are written above their region before they move down over it:
  // room for twice the root's records, which grows only when right parts
  // take in more pairs than their splits leave out. The slot after the
  // last record takes the unkept write of the last one.
  internal::RawBlock<internal::Record> stack(2 * static_cast<std::size_t>(count) + 4);
  if (stack.data() == nullptr) return out;
  internal::DropFollowers(records, bits.data(), stack.data());
  records.block.Reset();
  bits.Reset();
  if (!internal::Search(n, min_match, pairs, stack, count).Run(root.best(), old_range, new_range, out)) {
    return {};
  }
  for (Snake<unsigned int>& s : out) s.new_position -= n + 1;
  return out;
}

}  // namespace quendalith::diff::testing::reference

#endif  // QUENDALITH_SHUNT_NEGOTIATION_TESTING_GREEDY_BLOCKS_REFERENCE_H_
