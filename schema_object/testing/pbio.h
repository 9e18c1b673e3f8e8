// Helpers shared by the object model's unit tests.
#ifndef QUENDALITH_SCHEMA_OBJECT_TESTING_PBIO_H_
#define QUENDALITH_SCHEMA_OBJECT_TESTING_PBIO_H_

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "schema_object/pbio.h"

namespace pbio::testing {

// A root that dies with the scope.
class ScopedRoot {
 public:
  ScopedRoot() : root_(Pbio_Create()) {}
  ~ScopedRoot() { Pbio_Destroy(root_); }
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;
  Pbio_Root* root() const { return root_; }
  Pbio_Object* object() const { return Pbio_GetRootObject(root_); }

 private:
  Pbio_Root* root_;
};

// A root whose arena has no memory left: its first slab is full and its
// allocate function refuses every later slab, as when memory runs out.
class ExhaustedRoot {
 public:
  ExhaustedRoot() : root_(Pbio_Create2(&Allocate, &Free, &slabs_)) {
    if (root_ != nullptr) (void)root_->arena.AllocateBytes(root_->arena.bytes_left, 1);
  }
  ~ExhaustedRoot() {
    if (root_ != nullptr) Pbio_Destroy(root_);
  }
  ExhaustedRoot(const ExhaustedRoot&) = delete;
  ExhaustedRoot& operator=(const ExhaustedRoot&) = delete;
  Pbio_Root* root() const { return root_; }
  Pbio_Object* object() const { return Pbio_GetRootObject(root_); }

 private:
  static void* Allocate(std::uint64_t size, void* user) {
    int& slabs = *static_cast<int*>(user);
    if (slabs != 0) return nullptr;
    ++slabs;
    return ::operator new(size);
  }
  static void Free(void* block, std::uint64_t /*size*/, void* /*user*/) { ::operator delete(block); }

  int slabs_ = 0;
  Pbio_Root* root_;
};

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buffer[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += buffer;
  }
  return out;
}

inline std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size() + 1;) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Measures and writes; an empty vector with `ok` false when either fails.
inline std::vector<std::uint8_t> Serialize(const Pbio_Object* object, bool* ok = nullptr) {
  const std::uint32_t length = Pbio_GetWriteBufferLength(object);
  std::vector<std::uint8_t> out(length >= kMaxObjectLength ? 0 : length);
  const bool written =
      length < kMaxObjectLength && Pbio_WriteToBuffer(object, out.data(), length) == 1;
  if (ok != nullptr) *ok = written;
  if (!written) out.clear();
  return out;
}

// Nests objects below `top` until the deepest lies `depth` levels down (at
// most kMaxDepth + 10). Past kMaxDepth no add makes that: a chain is shared
// (shallow copy) below a deep object of the same root and then grown where
// it was made, higher up, as far as adds there allow.
inline void NestTo(Pbio_Object* top, int depth) {
  Pbio_Object* level = top;
  if (depth <= kMaxDepth) {
    for (int i = 0; i < depth; ++i) level = Pbio_AddNewObject(level, 1);
    return;
  }
  constexpr int kAbove = 10;
  for (int i = 0; i < kAbove; ++i) level = Pbio_AddNewObject(level, 1);
  Pbio_Object* side = Pbio_AddNewObject(top, 2);
  Pbio_Object* shared = Pbio_AddNewObject(side, 1);  // two levels below top
  Pbio_ShallowCopy(side, level);                      // and kAbove + 1 below it
  for (int i = kAbove + 1; i < depth; ++i) shared = Pbio_AddNewObject(shared, 1);
}

}  // namespace pbio::testing

#endif  // QUENDALITH_SCHEMA_OBJECT_TESTING_PBIO_H_
