/*
 * Checks the Huffman codes against an independently computed optimum, then the life cycle of both
 * singletons, and last the linked lists. The singleton test expects both counts to start at 0 and
 * returns them to 0, since that state is shared by the whole process.
 */
#include "external/raknet/Source/string_compressor.h"

#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <vector>

#include "external/raknet/Source/ds_linked_list.h"

namespace RakNet {
namespace {

// The optimal total code length, computed the textbook way.
std::uint64_t OptimalCost(const std::uint32_t* frequencies) {
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> heap;
  // A byte that never occurs weighs 1, so all 256 values take part; the cost summed in the test
  // below uses the same rule.
  for (int i = 0; i < 256; ++i) heap.push(frequencies[i] == 0 ? 1 : frequencies[i]);
  std::uint64_t cost = 0;
  while (heap.size() > 1) {
    const std::uint64_t a = heap.top();
    heap.pop();
    const std::uint64_t b = heap.top();
    heap.pop();
    // Each merge puts one more bit on every leaf beneath it, so the merged weights add up to
    // weight times code length. Weights 1, 1, 2 merge to 2, then 4: cost 6, the same as 1*2 + 1*2
    // + 2*1.
    cost += a + b;
    heap.push(a + b);
  }
  return cost;
}

TEST(HuffmanEncodingTree, CodesArePrefixFreeAndOptimal) {
  HuffmanEncodingTree tree;
  tree.GenerateFromFrequencyTable(englishCharacterFrequencies.data());
  std::uint64_t cost = 0;
  for (int i = 0; i < 256; ++i) {
    const std::string& code = tree.Code(static_cast<unsigned char>(i));
    ASSERT_FALSE(code.empty());
    // Walking the code from the root reaches this byte's leaf.
    const HuffmanEncodingTreeNode* node = tree.Root();
    for (char bit : code) node = bit == '0' ? node->left : node->right;
    ASSERT_NE(node, nullptr);
    // Each code ends on a node without a left child, taken as a leaf, so no code can be the
    // beginning of another.
    EXPECT_EQ(node->left, nullptr);
    EXPECT_EQ(node->value, i);
    const std::uint32_t f = englishCharacterFrequencies[i];
    cost += static_cast<std::uint64_t>(f == 0 ? 1 : f) * code.size();
  }
  // Totals are compared, not codes, because equal weights can be merged in a different order and
  // still give an optimal tree.
  EXPECT_EQ(cost, OptimalCost(englishCharacterFrequencies.data()));
  EXPECT_LT(tree.Code('e').size(), tree.Code('z').size());
}

TEST(StringCompressor, ReferenceCountedSingletons) {
  EXPECT_EQ(StringCompressor::Instance(), nullptr);
  StringCompressor::RemoveReference();  // at 0: nothing
  EXPECT_EQ(StringCompressor::ReferenceCount(), 0);
  StringCompressor::AddReference();
  StringCompressor::AddReference();
  ASSERT_NE(StringCompressor::Instance(), nullptr);
  EXPECT_NE(StringCompressor::Instance()->Tree(0), nullptr);
  EXPECT_EQ(StringCompressor::Instance()->Tree(1), nullptr);
  // The count goes from 2 to 1, so the instance must survive until the second release.
  StringCompressor::RemoveReference();
  EXPECT_NE(StringCompressor::Instance(), nullptr);
  StringCompressor::RemoveReference();
  EXPECT_EQ(StringCompressor::Instance(), nullptr);

  StringTable::AddReference();
  ASSERT_NE(StringTable::Instance(), nullptr);
  EXPECT_TRUE(StringTable::Instance()->AddString("b"));
  EXPECT_TRUE(StringTable::Instance()->AddString("a"));
  EXPECT_FALSE(StringTable::Instance()->AddString("a"));
  EXPECT_EQ(StringTable::Instance()->Size(), 2u);
  StringTable::RemoveReference();
  EXPECT_EQ(StringTable::Instance(), nullptr);
}

TEST(LinkedList, SortedAddAndCursorDeletion) {
  DataStructures::LinkedList<int> list;
  auto less = [](const int& a, const int& b) { return a < b; };
  // The unary plus turns the captureless lambda into a plain function pointer. The value 1 appears
  // twice to show that duplicates are kept.
  for (int v : {5, 1, 4, 1, 9, 2}) list.Add(v, +less);
  std::vector<int> order;
  list.Beginning();
  while (list.Size() > 0) order.push_back(list.Del());
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 4, 5, 9}));
  DataStructures::CircularLinkedList<int> ring;
  ring.Insert(1);
  ring.Insert(2);  // before the cursor: 2 1
  ring.Beginning();
  EXPECT_EQ(ring.Peek(), 2);
  ring.Next();
  EXPECT_EQ(ring.Peek(), 1);
  ring.Clear();
  EXPECT_EQ(ring.Size(), 0u);
}

}  // namespace
}  // namespace RakNet
