// A JSON text parsed into one flat array of nodes (a "tape"), for reading
// schema values fast. It accepts only what the JSON library's parser
// accepts, and gives the same values: object members are looked up and
// walked in ascending byte order of their names, integers without a
// fraction or exponent are signed when negative and unsigned otherwise,
// other numbers doubles.
//
// It declines rather than decide anything rare or faulty itself: a syntax
// error, a byte order mark, a \u escape of a surrogate, an integer beyond
// 64 bits, a number that does not convert exactly as a finite double, an
// object naming a member twice, nesting deeper than kMaxTapeDepth. The
// caller then parses the same text with the JSON library, which reports.
//
// Storage is kept from parse to parse. One thread at a time.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_TAPE_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_TAPE_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "json_snapshot/json_context.h"

namespace quendalith::schema {

// Deeper than any value the reader converts (objects nest at most
// kMaxJsonNesting deep, with an array between two at most): deeper text is
// refused by the conversion anyway, after the library has parsed it.
inline constexpr std::uint32_t kMaxTapeDepth = 2 * kMaxJsonNesting + 8;

// Grows in blocks of kBlock elements that never move: large tapes are made
// of many small blocks, which the heap hands out again after a parse,
// rather than of one large block that is mapped, touched page by page and
// unmapped every time. Blocks are kept across clear().
template <typename T, std::size_t kBlock = 1024>
class BlockVector {
 public:
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  void push_back(const T& value) {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(qsl::make_unique<Block>());
    if (blocks_.back() == nullptr) throw std::bad_alloc();
    (*this)[size_++] = value;
  }
  T& operator[](std::size_t i) { return blocks_[i / kBlock]->items[i % kBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock]->items[i % kBlock]; }

 private:
  struct Block {
    T items[kBlock];
  };
  qsl::vector<qsl::unique_ptr<Block>> blocks_;
  std::size_t size_ = 0;
};

class JsonTape {
 public:
  enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kString, kInt, kUint, kDouble, kArray, kObject };

  enum class Status {
    kParsed,     // one value, `consumed` bytes
    kDeclined,   // left to the JSON library
    kTruncated,  // the text ends inside the value
  };

  // Parses the value at the start of `text`. With `whole`, white space may
  // surround it and nothing else may follow; without, the value must start
  // the text and parsing stops right after it. The text must stay alive and
  // unchanged while the tape is read.
  Status Parse(std::string_view text, bool whole, std::size_t& consumed);

  struct Node {
    Kind kind;
    std::uint32_t end;    // index after the node's subtree
    std::uint32_t count;  // members or elements
    std::uint32_t first;  // containers: start in the index list
    union {
      std::int64_t i;
      std::uint64_t u;
      double d;
      struct {
        std::uint32_t offset;  // in the text, or in decoded_ when escaped
        std::uint32_t length;
      } s;
    };
    bool decoded;  // strings: held in decoded_
  };

  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::string_view String(std::uint32_t index) const;
  // Containers: the i-th element node, or the i-th member's key node (its
  // value node follows it), members in name order.
  std::uint32_t Child(std::uint32_t container, std::uint32_t i) const {
    return index_[nodes_[container].first + i];
  }
  // The value node of the member named `name`, or 0 (never a value index).
  std::uint32_t Find(std::uint32_t object, std::string_view name) const;

 private:
  enum class Step { kOk, kDeclined, kTruncated };

  Step Value(std::uint32_t depth);
  Step StringNode();
  Step Number();
  Step Literal(std::string_view word, Kind kind);
  void SkipWhitespace();
  bool SortMembers(std::size_t scratch_start, std::uint32_t object);

  const char* begin_ = nullptr;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  BlockVector<Node> nodes_;
  BlockVector<std::uint32_t, 4096> index_;
  qsl::vector<std::uint32_t> scratch_;  // children of the open containers
  qsl::string decoded_;
};

// One value on a tape, with the few queries the schema reader makes.
struct TapeValue {
  const JsonTape* tape;
  std::uint32_t index;

  const JsonTape::Node& node() const { return tape->node(index); }
  JsonTape::Kind kind() const { return node().kind; }
  bool is_object() const { return kind() == JsonTape::Kind::kObject; }
  bool is_array() const { return kind() == JsonTape::Kind::kArray; }
  bool is_string() const { return kind() == JsonTape::Kind::kString; }
  bool is_null() const { return kind() == JsonTape::Kind::kNull; }
  bool is_boolean() const {
    return kind() == JsonTape::Kind::kFalse || kind() == JsonTape::Kind::kTrue;
  }
  bool is_number() const {
    return kind() == JsonTape::Kind::kInt || kind() == JsonTape::Kind::kUint ||
           kind() == JsonTape::Kind::kDouble;
  }
  bool is_number_unsigned() const { return kind() == JsonTape::Kind::kUint; }
  bool is_number_integer() const {
    return kind() == JsonTape::Kind::kInt || kind() == JsonTape::Kind::kUint;
  }
  std::size_t size() const {
    return is_object() || is_array() ? node().count : (is_null() ? 0 : 1);
  }
  bool empty() const { return size() == 0; }
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_TAPE_H_
