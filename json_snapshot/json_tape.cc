/*
 * Turns JSON text into a flat list of nodes in one forward scan. Parse resets the state and Value
 * picks a branch by the first byte, recursing for containers and leaving scalars to StringNode,
 * Number and Literal, which append one node each. While a container is open its children's indices
 * wait in scratch_; when it closes they move to index_ as one contiguous run, though the child
 * nodes themselves are spaced apart by their subtrees. Any step other than kOk is passed straight
 * up to Parse, and the half-built state it leaves is cleared by the next Parse. String and Find
 * read the finished nodes.
 */
#include "json_snapshot/json_tape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include <utf8.h>

namespace quendalith::schema {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough because the caller passes the value of four hex digits, at most 0xFFFF,
// with surrogates already refused. For example 0xE9 becomes 0xC3 0xA9.
void AppendUtf8(qsl::string& out, std::uint32_t codepoint) {
  if (codepoint < 0x80) {
    out += static_cast<char>(codepoint);
  } else if (codepoint < 0x800) {
    out += static_cast<char>(0xC0 | (codepoint >> 6));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (codepoint >> 12));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  }
}

}  // namespace

// The index must be that of a string node. Nodes hold offsets rather than pointers because
// decoded_ may move as it grows during a parse; a view into it lasts only until the next Parse.
std::string_view JsonTape::String(std::uint32_t index) const {
  const Node& n = nodes_[index];
  const char* base = n.decoded ? decoded_.data() : begin_;
  return std::string_view(base + n.s.offset, n.s.length);
}

std::uint32_t JsonTape::Find(std::uint32_t object, std::string_view name) const {
  // Members are in name order: a binary search.
  std::uint32_t low = 0;
  std::uint32_t high = nodes_[object].count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const std::uint32_t key = Child(object, mid);
    const std::string_view k = String(key);
    // A key is a single node, so its value comes right after it.
    if (k == name) return key + 1;
    if (k < name) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return 0;
}

void JsonTape::SkipWhitespace() {
  while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
}

// Sets consumed only when it returns kParsed. After kTruncated the caller can parse again from the
// start with more text.
JsonTape::Status JsonTape::Parse(std::string_view text, bool whole, std::size_t& consumed) {
  begin_ = text.data();
  at_ = begin_;
  end_ = begin_ + text.size();
  nodes_.clear();
  index_.clear();
  scratch_.clear();
  decoded_.clear();
  // Offsets are 32 bits wide.
  if (text.size() >= UINT32_MAX) return Status::kDeclined;
  if (whole) SkipWhitespace();
  const Step step = Value(0);
  // A whole text has no more bytes to come, so truncation is final. This also covers a bare
  // number: "42" is declined because Number wants a byte after it, while "42 " parses.
  if (step == Step::kTruncated) return whole ? Status::kDeclined : Status::kTruncated;
  if (step == Step::kDeclined) return Status::kDeclined;
  if (whole) {
    SkipWhitespace();
    if (at_ != end_) return Status::kDeclined;
  }
  consumed = static_cast<std::size_t>(at_ - begin_);
  return Status::kParsed;
}

// Sorts only the key indices; the nodes stay in text order. For {"b":1,"a":2} at the root the keys
// are nodes 1 and 3, and the list 1, 3 becomes 3, 1. Returns false when a name occurs twice.
bool JsonTape::SortMembers(std::size_t scratch_start, std::uint32_t object) {
  auto first = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_start);
  auto less = [this](std::uint32_t a, std::uint32_t b) { return String(a) < String(b); };
  // Text written by this library is in order already.
  if (!std::is_sorted(first, scratch_.end(), less)) std::sort(first, scratch_.end(), less);
  // Once sorted, equal names are neighbours, so comparing each key with the next finds every
  // duplicate.
  for (auto it = first; it != scratch_.end() && it + 1 != scratch_.end(); ++it) {
    if (String(*it) == String(*(it + 1))) return false;
  }
  nodes_[object].first = static_cast<std::uint32_t>(index_.size());
  for (auto it = first; it != scratch_.end(); ++it) index_.push_back(*it);
  scratch_.erase(first, scratch_.end());
  return true;
}

// Expects at_ on the value's first byte, as white space is not skipped here.
JsonTape::Step JsonTape::Value(std::uint32_t depth) {
  if (at_ == end_) return Step::kTruncated;
  switch (*at_) {
    case '"': return StringNode();
    case 't': return Literal("true", Kind::kTrue);
    case 'f': return Literal("false", Kind::kFalse);
    case 'n': return Literal("null", Kind::kNull);
    case '{':
    case '[': break;
    default:
      if (*at_ == '-' || IsDigit(*at_)) return Number();
      return Step::kDeclined;
  }
  // Bounds the recursion, and so the stack, whatever the text holds.
  if (depth >= kMaxTapeDepth) return Step::kDeclined;
  const bool is_object = *at_ == '{';
  const char close = is_object ? '}' : ']';
  // The container takes its slot before its children, so its subtree is the range from self + 1 up
  // to end. The count, end and first fields are filled in when it closes.
  const auto self = static_cast<std::uint32_t>(nodes_.size());
  Node container{};
  container.kind = is_object ? Kind::kObject : Kind::kArray;
  nodes_.push_back(container);
  const std::size_t scratch_start = scratch_.size();
  ++at_;
  SkipWhitespace();
  if (at_ == end_) return Step::kTruncated;
  if (*at_ != close) {
    for (;;) {
      // The index that the next node will get: the key in an object, the element in an array.
      scratch_.push_back(static_cast<std::uint32_t>(nodes_.size()));
      if (is_object) {
        if (at_ == end_) return Step::kTruncated;
        if (*at_ != '"') return Step::kDeclined;
        if (Step s = StringNode(); s != Step::kOk) return s;
        SkipWhitespace();
        if (at_ == end_) return Step::kTruncated;
        if (*at_ != ':') return Step::kDeclined;
        ++at_;
        SkipWhitespace();
      }
      if (Step s = Value(depth + 1); s != Step::kOk) return s;
      SkipWhitespace();
      if (at_ == end_) return Step::kTruncated;
      if (*at_ == close) break;
      if (*at_ != ',') return Step::kDeclined;
      // After a comma the loop demands another child, so a trailing comma is declined: by the
      // quote test in an object, by Value in an array.
      ++at_;
      SkipWhitespace();
    }
  }
  ++at_;  // the closing bracket
  // Nested containers have already removed their own entries, so what lies past scratch_start
  // belongs to this one.
  nodes_[self].count = static_cast<std::uint32_t>(scratch_.size() - scratch_start);
  nodes_[self].end = static_cast<std::uint32_t>(nodes_.size());
  if (is_object) {
    if (!SortMembers(scratch_start, self)) return Step::kDeclined;
  } else {
    nodes_[self].first = static_cast<std::uint32_t>(index_.size());
    for (std::size_t i = scratch_start; i < scratch_.size(); ++i) index_.push_back(scratch_[i]);
    scratch_.resize(scratch_start);
  }
  return Step::kOk;
}

// Compares only the bytes present: "tr" at the end of the text is truncated, "tx" is declined.
JsonTape::Step JsonTape::Literal(std::string_view word, Kind kind) {
  const std::size_t left = static_cast<std::size_t>(end_ - at_);
  const std::size_t n = std::min(left, word.size());
  if (std::memcmp(at_, word.data(), n) != 0) return Step::kDeclined;
  if (n < word.size()) return Step::kTruncated;
  at_ += word.size();
  Node node{};
  node.kind = kind;
  node.end = static_cast<std::uint32_t>(nodes_.size() + 1);
  nodes_.push_back(node);
  return Step::kOk;
}

// Works in two passes: the first finds the closing quote and notes escapes and non-ASCII bytes,
// the second decodes and runs only if there was an escape. Other strings are left in the text and
// referred to by offset.
JsonTape::Step JsonTape::StringNode() {
  const char* const start = ++at_;  // after the opening quote
  bool escaped = false;
  bool ascii = true;
  for (;;) {
    // Plain bytes first, 16 at a time: the common case has no escape.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // The unsigned maximum with 0x1F equals 0x1F just for control bytes: 0x0A gives 0x1F, 0x41
    // stays 0x41. Bytes from 0x80 up do not stop the scan.
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end_ - at_ >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
          _mm_cmpeq_epi8(_mm_max_epu8(bytes, control), control));  // bytes <= 0x1F
      const int stops = _mm_movemask_epi8(stop);
      const int high = _mm_movemask_epi8(bytes);  // bytes >= 0x80
      if (stops == 0) {
        ascii = ascii && high == 0;
        at_ += 16;
        continue;
      }
      const int n = __builtin_ctz(static_cast<unsigned>(stops));
      // Only bytes before the first stop count here; with n = 3 the mask is 0b111. Later bytes may
      // lie outside the string.
      ascii = ascii && (high & ((1 << n) - 1)) == 0;
      at_ += n;
      break;
    }
    // Handles the last bytes, fewer than 16; after a stop found above it ends at once.
    while (at_ != end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) {
      ascii = ascii && static_cast<unsigned char>(*at_) < 0x80;
      ++at_;
    }
    if (at_ == end_) return Step::kTruncated;
    if (*at_ == '"') break;
    if (*at_ != '\\') return Step::kDeclined;  // a control character
    escaped = true;
    if (end_ - at_ < 2) return Step::kTruncated;
    // Steps over the escaped byte too, so that \" does not end the string.
    at_ += 2;
    if (at_[-1] == 'u') {
      if (end_ - at_ < 4) return Step::kTruncated;
      at_ += 4;
    }
  }
  const char* const stop = at_++;
  // Checked on the raw text, where escapes are plain ASCII and cannot affect the result.
  if (!ascii && !utf8::is_valid(start, stop)) return Step::kDeclined;
  Node node{};
  node.kind = Kind::kString;
  node.end = static_cast<std::uint32_t>(nodes_.size() + 1);
  if (!escaped) {
    node.s.offset = static_cast<std::uint32_t>(start - begin_);
    node.s.length = static_cast<std::uint32_t>(stop - start);
    nodes_.push_back(node);
    return Step::kOk;
  }
  const std::size_t offset = decoded_.size();
  for (const char* p = start; p != stop;) {
    if (*p != '\\') {
      const char* run = p;
      while (p != stop && *p != '\\') ++p;
      decoded_.append(run, static_cast<std::size_t>(p - run));
      continue;
    }
    const char e = p[1];
    p += 2;
    switch (e) {
      case '"': decoded_ += '"'; break;
      case '\\': decoded_ += '\\'; break;
      case '/': decoded_ += '/'; break;
      case 'b': decoded_ += '\b'; break;
      case 'f': decoded_ += '\f'; break;
      case 'n': decoded_ += '\n'; break;
      case 'r': decoded_ += '\r'; break;
      case 't': decoded_ += '\t'; break;
      case 'u': {
        std::uint32_t codepoint = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = HexValue(p[i]);
          if (h < 0) return Step::kDeclined;
          codepoint = codepoint * 16 + static_cast<std::uint32_t>(h);
        }
        p += 4;
        // Surrogate pairs and their faults are left to the library.
        if (codepoint >= 0xD800 && codepoint <= 0xDFFF) return Step::kDeclined;
        AppendUtf8(decoded_, codepoint);
        break;
      }
      default: return Step::kDeclined;
    }
  }
  if (decoded_.size() >= UINT32_MAX) return Step::kDeclined;
  node.decoded = true;
  node.s.offset = static_cast<std::uint32_t>(offset);
  node.s.length = static_cast<std::uint32_t>(decoded_.size() - offset);
  nodes_.push_back(node);
  return Step::kOk;
}

// Checks the JSON grammar by hand before converting, and moves at_ only on success.
JsonTape::Step JsonTape::Number() {
  const char* const start = at_;
  const char* p = at_;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return Step::kTruncated;
  // A leading zero ends the integer part: in [01] the number is 0, and the array then declines at
  // the 1.
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (p != end_ && IsDigit(*p)) ++p;
  } else {
    return Step::kDeclined;
  }
  bool integer = true;
  if (p != end_ && *p == '.') {
    integer = false;
    ++p;
    if (p == end_) return Step::kTruncated;
    if (!IsDigit(*p)) return Step::kDeclined;
    while (p != end_ && IsDigit(*p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return Step::kTruncated;
    if (!IsDigit(*p)) return Step::kDeclined;
    while (p != end_ && IsDigit(*p)) ++p;
  }
  // The library reads one byte past a number to see it end; a number at
  // the very end of the text may still go on.
  if (p == end_) return Step::kTruncated;
  Node node{};
  node.end = static_cast<std::uint32_t>(nodes_.size() + 1);
  if (integer && negative) {
    auto [ptr, ec] = std::from_chars(start, p, node.i);
    // Out of range is an error here: -9223372036854775809 is declined, not clamped.
    if (ec != std::errc() || ptr != p) return Step::kDeclined;
    node.kind = Kind::kInt;
  } else if (integer) {
    auto [ptr, ec] = std::from_chars(start, p, node.u);
    if (ec != std::errc() || ptr != p) return Step::kDeclined;
    node.kind = Kind::kUint;
  } else {
    auto [ptr, ec] = std::from_chars(start, p, node.d);
    // A value too large for a double, such as 1e400, is declined.
    if (ec != std::errc() || ptr != p || !std::isfinite(node.d)) return Step::kDeclined;
    node.kind = Kind::kDouble;
  }
  at_ = p;
  nodes_.push_back(node);
  return Step::kOk;
}

}  // namespace quendalith::schema
