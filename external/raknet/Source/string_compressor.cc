/*
 * Keeps a string compressor and a string table alive by plain counts: the step from 0 to 1 creates
 * the instance and the step back to 0 deletes it. Callers pair AddReference with RemoveReference
 * and fetch the object through Instance in between.
 */
#include "external/raknet/Source/string_compressor.h"

namespace RakNet {
namespace {

StringCompressor* compressor_instance = nullptr;
int compressor_references = 0;
StringTable* table_instance = nullptr;
int table_references = 0;

}  // namespace

StringCompressor::StringCompressor() {
  auto* english = new HuffmanEncodingTree;
  english->GenerateFromFrequencyTable(englishCharacterFrequencies.data());
  trees_.Set(0, english);
}

StringCompressor::~StringCompressor() {
  // The map holds raw pointers, so the trees set in the constructor are freed here.
  for (std::uint32_t i = 0; i < trees_.Size(); ++i) delete trees_[i].mapNodeData;
}

void StringCompressor::AddReference() {
  if (++compressor_references == 1) compressor_instance = new StringCompressor;
}

void StringCompressor::RemoveReference() {
  // Without this guard an unmatched release would leave -1, and the next AddReference would reach
  // 0, not 1, and create nothing.
  if (compressor_references <= 0) return;
  if (--compressor_references == 0) {
    delete compressor_instance;
    compressor_instance = nullptr;
  }
}

StringCompressor* StringCompressor::Instance() { return compressor_instance; }
int StringCompressor::ReferenceCount() { return compressor_references; }

const HuffmanEncodingTree* StringCompressor::Tree(int language) {
  HuffmanEncodingTree** tree = trees_.Get(language);
  return tree == nullptr ? nullptr : *tree;
}

void StringTable::AddReference() {
  if (++table_references == 1) table_instance = new StringTable;
}

void StringTable::RemoveReference() {
  if (table_references <= 0) return;
  if (--table_references == 0) {
    delete table_instance;
    table_instance = nullptr;
  }
}

StringTable* StringTable::Instance() { return table_instance; }
int StringTable::ReferenceCount() { return table_references; }

bool StringTable::AddString(const char* text) {
  const std::string copy(text);
  // The text is both key and data, so a duplicate is refused by its content.
  return strings_.Insert(copy, copy) != decltype(strings_)::kNotInserted;
}

}  // namespace RakNet
