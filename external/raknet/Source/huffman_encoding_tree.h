// RakNet::HuffmanEncodingTree: a Huffman code over the 256 byte values,
// built from a frequency table (a zero frequency counts as 1). The string
// compressor builds one at start-up; no message uses it.
#ifndef QUENDALITH_RAKNET_HUFFMAN_ENCODING_TREE_H_
#define QUENDALITH_RAKNET_HUFFMAN_ENCODING_TREE_H_

#include <array>
#include <cstdint>
#include <string>

namespace RakNet {

struct HuffmanEncodingTreeNode {
  unsigned char value = 0;
  std::uint32_t weight = 0;
  HuffmanEncodingTreeNode* left = nullptr;
  HuffmanEncodingTreeNode* right = nullptr;
  HuffmanEncodingTreeNode* parent = nullptr;
};

class HuffmanEncodingTree {
 public:
  HuffmanEncodingTree() = default;
  ~HuffmanEncodingTree() { FreeMemory(); }
  HuffmanEncodingTree(const HuffmanEncodingTree&) = delete;
  HuffmanEncodingTree& operator=(const HuffmanEncodingTree&) = delete;

  // The two lightest nodes are joined (lighter on the left) until one is
  // left; each byte's code is its path from the root (left 0, right 1).
  void GenerateFromFrequencyTable(const std::uint32_t frequency_table[256]);
  void FreeMemory();
  // The code of `byte` as '0' and '1' characters; empty before generation.
  const std::string& Code(unsigned char byte) const { return codes_[byte]; }
  const HuffmanEncodingTreeNode* Root() const { return root_; }

 private:
  HuffmanEncodingTreeNode* root_ = nullptr;
  std::string codes_[256];
};

// A fixed table of positive byte frequencies, weighted towards English text.
extern const std::array<std::uint32_t, 256> englishCharacterFrequencies;

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_HUFFMAN_ENCODING_TREE_H_
