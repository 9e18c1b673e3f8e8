#include "shunt/negotiation/diff_greedy_blocks.h"

#include <algorithm>
#include <memory>

#include "foundations/allocator.h"
#include "shunt/negotiation/divsufsort.h"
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
// `at` forward, or backward (to be read back from the end).
class Part {
 public:
  Part(std::uint32_t separator, Range old_range, Range new_range, Record* to, std::uint32_t at,
       bool forward)
      : old_range_(old_range),
        new_range_(new_range),
        wanted_(old_range.low < old_range.high && new_range.low < new_range.high),
        match_(separator, old_range.high, new_range.high),
        to_(to),
        at_(at),
        forward_(forward),
        back_(forward ? 0 : 1) {}

  // Takes `record` when `take`, without a branch on it: a pair goes left or
  // right as the suffix order happens to fall, which no predictor follows.
  // The record is written to the next free slot either way (the slots
  // between the two parts are free while records remain to be read) and
  // kept only when taken.
  void OfferPair(const Record& record, bool take) {
    const std::uint32_t step = static_cast<std::uint32_t>(take) & static_cast<std::uint32_t>(wanted_);
    to_[at_ - back_] = record;
    at_ += forward_ ? step : 0 - step;
    match_.OfferPair(record.position, record.other, record.lcp & (0 - step));
  }
  // Each group opens afresh in the part, its LCPs the smallest since the
  // part's previous suffix of the group.
  void TakeSuffix(std::uint32_t r) {
    if (!wanted_) return;
    Put({r, opens_ ? kOpensGroup : kInGroup, lcp_});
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
  std::uint32_t at() const { return at_; }
  // Worth splitting further: a block longer than the minimum was found.
  bool Found(std::uint32_t min_match) const { return match_.best().length > min_match; }
  const Snake<unsigned int>& best() const { return match_.best(); }

 private:
  void Put(const Record& record) {
    if (forward_) {
      to_[at_++] = record;
    } else {
      to_[--at_] = record;
    }
  }

  const Range old_range_, new_range_;
  const bool wanted_;
  LongestMatch match_;
  Record* const to_;
  std::uint32_t at_;
  const bool forward_;
  const std::uint32_t back_;  // where the next record goes, from at_
  bool opens_ = false;
  std::uint32_t lcp_ = kUnbounded;
};

// A region whose best block is known, its records at [begin, end) of
// arrays[side] in suffix order (from `end` down when `backward`); or, with
// `emit`, a block to output.
struct Pending {
  bool emit;
  Snake<unsigned int> block;
  Range old_range;
  Range new_range;
  std::uint32_t begin;
  std::uint32_t end;
  std::uint8_t side;
  bool backward;
};

// The greedy recursion (left region, block, right region) from an explicit
// stack. Pending regions own disjoint slices [begin, end); a region's parts
// are written into the same slice of the other array (left part from the
// front, right part from the back, each kept in the order written), so two
// arrays serve every region and nothing is copied twice.
class Search {
 public:
  // Both arrays hold `count` records; the search starts from `first`.
  Search(std::uint32_t separator, std::uint32_t min_match, Record* first, Record* second,
         std::uint32_t count)
      : separator_(separator), min_match_(min_match), arrays_{first, second}, count_(count) {}

  void Run(const Snake<unsigned int>& root_block, Range old_range, Range new_range,
           SnakeList& out) {
    if (root_block.length <= min_match_) return;
    stack_.push_back({false, root_block, old_range, new_range, 0, count_, 0, false});
    while (!stack_.empty()) {
      const Pending work = stack_.back();
      stack_.pop_back();
      if (work.emit) {
        out.push_back(work.block);
      } else {
        Split(work);
      }
    }
  }

 private:
  void Split(const Pending& work) {
    const Snake<unsigned int>& b = work.block;
    const std::uint32_t old_end = b.old_position + b.length;
    const std::uint32_t new_end = b.new_position + b.length;
    const Record* from = arrays_[work.side];
    Record* to = arrays_[work.side ^ 1];
    Part left(separator_, {work.old_range.low, b.old_position},
              {work.new_range.low, b.new_position}, to, work.begin, true);
    Part right(separator_, {old_end, work.old_range.high}, {new_end, work.new_range.high}, to,
               work.end, false);
    const std::uint32_t count = work.end - work.begin;
    for (std::uint32_t j = 0; j < count; ++j) {
      const Record& record = from[work.backward ? work.end - 1 - j : work.begin + j];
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
        left.TakeSuffix(r);
      } else if (r >= (old_side ? old_end : new_end)) {
        right.TakeSuffix(r);
      }
    }

    const auto side = static_cast<std::uint8_t>(work.side ^ 1);
    if (right.Found(min_match_)) {
      stack_.push_back({false, right.best(), right.old_range(), right.new_range(), right.at(),
                        work.end, side, true});
    }
    stack_.push_back({true, b, {}, {}, 0, 0, 0, false});
    if (left.Found(min_match_)) {
      stack_.push_back({false, left.best(), left.old_range(), left.new_range(), work.begin,
                        left.at(), side, false});
    }
  }

  const std::uint32_t separator_;
  const std::uint32_t min_match_;
  Record* const arrays_[2];
  const std::uint32_t count_;
  qsl::vector<Pending> stack_;
};

// Records of the groups that hold both sides, in suffix order (the
// separator's suffix, rank 0, belongs to none). A suffix of any other
// group matches nothing longer than the minimum in any region, and leaving
// it out changes no search. Also searches the whole region on the way.
qsl::vector<Record> GroupRecords(std::uint32_t separator, std::uint32_t min_match,
                                 std::uint32_t total, const std::uint32_t* sa,
                                 const std::uint32_t* plcp, LongestMatch& match) {
  qsl::vector<Record> records;
  records.reserve(total / 2 + 1);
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
      const Record pair =
          first < separator ? Record{first, second, pair_lcp} : Record{second, first, pair_lcp};
      records.push_back(pair);
      match.AddPair(pair.position, pair.other, pair.lcp);
    } else {
      for (std::uint32_t k = begin; k < end; ++k) {
        const bool opens = k == begin;
        const std::uint32_t r = sa[k];
        records.push_back({r, opens ? kOpensGroup : kInGroup, opens ? 0 : plcp[r]});
        match.AddSuffix(r, plcp[r], opens);
      }
    }
    begin = end;
  }
  return records;
}

// Uninitialised words from the library's allocator, returned on scope exit.
class WordBlock {
 public:
  explicit WordBlock(std::size_t size)
      : size_(size),
        data_(static_cast<std::uint32_t*>(Allocator::Allocate(sizeof(std::uint32_t) * size))) {}
  ~WordBlock() {
    if (data_ != nullptr) Allocator::Deallocate(data_, sizeof(std::uint32_t) * size_);
  }
  WordBlock(const WordBlock&) = delete;
  WordBlock& operator=(const WordBlock&) = delete;
  std::uint32_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::uint32_t* data_;
};

}  // namespace

SnakeList GreedyBlocks(const std::uint8_t* old, std::uint32_t n, const std::uint8_t* neu,
                       std::uint32_t m, std::uint32_t min_match) {
  SnakeList out;
  const std::uint32_t total = n + m + 1;
  const Range old_range{0, n};
  const Range new_range{n + 1, total};
  // Fresh memory is costly to page in, so one block serves three arrays in
  // turn: the suffix array, the permuted LCPs behind it, then the second
  // record array when the records fit (pairs, most of them, take 12 bytes
  // for two suffixes).
  // Every entry is written before it is read: no zero fill.
  WordBlock block(2 * static_cast<std::size_t>(total));
  if (block.data() == nullptr) return out;
  std::uint32_t* const sa = block.data();
  std::uint32_t* const plcp = block.data() + total;
  if (divsufsort(old, n, neu, m, reinterpret_cast<std::int32_t*>(sa), &Allocator::Allocate,
                 &Allocator::Deallocate) != 0) {
    return out;
  }
  BuildPermutedLcpArray(old, n, neu, m, sa, plcp);
  LongestMatch root(n, old_range.high, new_range.high);
  qsl::vector<Record> first = GroupRecords(n, min_match, total, sa, plcp, root);
  const auto count = static_cast<std::uint32_t>(first.size());
  qsl::vector<Record> own;
  Record* second;
  if (sizeof(Record) * count <= sizeof(std::uint32_t) * block.size()) {
    static_assert(alignof(Record) <= alignof(std::uint32_t));
    second = reinterpret_cast<Record*>(block.data());
    std::uninitialized_default_construct_n(second, count);
  } else {
    own.resize(count);
    second = own.data();
  }
  Search(n, min_match, first.data(), second, count).Run(root.best(), old_range, new_range, out);
  for (Snake<unsigned int>& s : out) s.new_position -= n + 1;
  return out;
}

}  // namespace quendalith::diff::heuristic_v1::detail
