// Two process-wide singletons a peer holds a reference on for its life:
// the string compressor (one Huffman tree per language, language 0 built
// from englishCharacterFrequencies) and the string table (a sorted list of
// strings). No message uses either. Reference counts are not
// synchronised: peers are created and destroyed on the caller's thread.
#ifndef QUENDALITH_RAKNET_STRING_COMPRESSOR_H_
#define QUENDALITH_RAKNET_STRING_COMPRESSOR_H_

#include <string>

#include "external/raknet/Source/ds_map.h"
#include "external/raknet/Source/ds_ordered_list.h"
#include "external/raknet/Source/huffman_encoding_tree.h"

namespace RakNet {

class StringCompressor {
 public:
  // The first reference creates the instance.
  static void AddReference();
  // Nothing at a count of 0; the last reference frees every tree.
  static void RemoveReference();
  // Null while no reference is held.
  static StringCompressor* Instance();
  static int ReferenceCount();

  // Null for a language without a tree.
  const HuffmanEncodingTree* Tree(int language);

 private:
  StringCompressor();
  ~StringCompressor();

  DataStructures::Map<int, HuffmanEncodingTree*> trees_;
};

class StringTable {
 public:
  static void AddReference();
  static void RemoveReference();
  static StringTable* Instance();
  static int ReferenceCount();

  // Adds a copy of `text` in sorted position; false when present.
  bool AddString(const char* text);
  unsigned int Size() const { return strings_.Size(); }

 private:
  StringTable() = default;

  DataStructures::OrderedList<std::string, std::string> strings_;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_STRING_COMPRESSOR_H_
