/*
 * Builds a prefix code for the 256 byte values, and the table of English weights that can feed it.
 * Generation keeps the unjoined nodes in a list ordered by weight, joins pairs until one root
 * remains, then reads each code off the parent links. The nodes are owned through root_, so a
 * rebuild first calls FreeMemory, which also empties the codes.
 */
#include "external/raknet/Source/huffman_encoding_tree.h"

#include "external/raknet/Source/ds_linked_list.h"
#include "external/raknet/Source/ds_queue.h"

namespace RakNet {
namespace {

constexpr std::array<std::uint32_t, 256> MakeEnglishFrequencies() {
  std::array<std::uint32_t, 256> table{};
  for (auto& f : table) f = 1;
  const char kByUse[] = "etaoinshrdlcumwfgypbvkjxqz";
  for (int i = 0; i < 26; ++i) {
    // The weight falls by 35 per place: 'e' gets 1000 and 'z', at index 25, gets 125. Capitals get
    // a tenth, rounded down, so 'Z' gets 12.
    const std::uint32_t weight = 1000u - static_cast<std::uint32_t>(i) * 35u;
    table[static_cast<unsigned char>(kByUse[i])] = weight;
    table[static_cast<unsigned char>(kByUse[i] - 'a' + 'A')] = weight / 10;
  }
  table[' '] = 1800;
  table['.'] = 120;
  table[','] = 110;
  for (int d = '0'; d <= '9'; ++d) table[d] = 60;
  table[0] = 0;  // counts as 1
  return table;
}

bool LighterNode(HuffmanEncodingTreeNode* const& a, HuffmanEncodingTreeNode* const& b) {
  return a->weight < b->weight;
}

}  // namespace

const std::array<std::uint32_t, 256> englishCharacterFrequencies = MakeEnglishFrequencies();

void HuffmanEncodingTree::GenerateFromFrequencyTable(const std::uint32_t frequency_table[256]) {
  FreeMemory();
  DataStructures::LinkedList<HuffmanEncodingTreeNode*> sorted;
  HuffmanEncodingTreeNode* leaves[256];
  for (int i = 0; i < 256; ++i) {
    auto* leaf = new HuffmanEncodingTreeNode;
    leaf->value = static_cast<unsigned char>(i);
    leaf->weight = frequency_table[i] == 0 ? 1 : frequency_table[i];
    leaves[i] = leaf;
    sorted.Add(leaf, LighterNode);
  }
  while (sorted.Size() > 1) {
    sorted.Beginning();
    HuffmanEncodingTreeNode* lighter = sorted.Del();
    // Beginning is called again because the next Del must also take the front node, now the second
    // lightest.
    sorted.Beginning();
    HuffmanEncodingTreeNode* heavier = sorted.Del();
    auto* joined = new HuffmanEncodingTreeNode;
    joined->weight = lighter->weight + heavier->weight;
    joined->left = lighter;
    joined->right = heavier;
    lighter->parent = heavier->parent = joined;
    sorted.Add(joined, LighterNode);
  }
  sorted.Beginning();
  root_ = sorted.Del();
  for (int i = 0; i < 256; ++i) {
    std::string reversed;
    for (const HuffmanEncodingTreeNode* n = leaves[i]; n->parent != nullptr; n = n->parent) {
      reversed.push_back(n->parent->left == n ? '0' : '1');
    }
    // The walk from the leaf meets the last bit first: a right child of the root's left child
    // collects "10" and gets code "01".
    codes_[i].assign(reversed.rbegin(), reversed.rend());
  }
}

void HuffmanEncodingTree::FreeMemory() {
  if (root_ == nullptr) return;
  DataStructures::Queue<HuffmanEncodingTreeNode*> pending;
  pending.Push(root_);
  while (!pending.IsEmpty()) {
    HuffmanEncodingTreeNode* node = pending.Pop();
    // The children are queued before the delete, as the node holds the only links used to reach
    // them.
    if (node->left != nullptr) pending.Push(node->left);
    if (node->right != nullptr) pending.Push(node->right);
    delete node;
  }
  root_ = nullptr;
  for (auto& code : codes_) code.clear();
}

}  // namespace RakNet
