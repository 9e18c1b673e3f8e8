// Replaceable allocation hooks for the library's raw buffers (packet data,
// pool pages, message copies). They are separate from the library-wide
// allocator; objects and container arrays use the global new and delete.
// The hooks are read without synchronisation: change them, if at all,
// before any peer exists.
#ifndef QUENDALITH_RAKNET_RAK_MEMORY_OVERRIDE_H_
#define QUENDALITH_RAKNET_RAK_MEMORY_OVERRIDE_H_

#include <cstddef>

namespace RakNet {

using MallocHook = void* (*)(std::size_t size, const char* file, unsigned int line);
using ReallocHook = void* (*)(void* p, std::size_t size, const char* file, unsigned int line);
using FreeHook = void (*)(void* p, const char* file, unsigned int line);
using OutOfMemoryHook = void (*)(const char* file, unsigned int line);

extern MallocHook rakMalloc_Ex;
extern ReallocHook rakRealloc_Ex;
extern FreeHook rakFree_Ex;
extern OutOfMemoryHook notifyOutOfMemory;

// The defaults: the C library's malloc, realloc and free; file and line are
// ignored. The out-of-memory default does nothing.
void* _RakMalloc_Ex(std::size_t size, const char* file, unsigned int line);
void* _RakRealloc_Ex(void* p, std::size_t size, const char* file, unsigned int line);
void _RakFree_Ex(void* p, const char* file, unsigned int line);
void DefaultOutOfMemoryHandler(const char* file, unsigned int line);

// A raw hook that returned null: told to notifyOutOfMemory, then thrown as
// std::bad_alloc, so that it counts as the global new running out (the
// cycle marks the peer, a caller's call fails) instead of a step that
// quietly did nothing.
[[noreturn]] void ThrowOutOfMemory(const char* file, unsigned int line);

// new / delete wrappers that take (and ignore) a source position. An array
// of 0 elements is null.
template <typename T, typename... Args>
T* OP_NEW(const char* /*file*/, unsigned int /*line*/, Args&&... args) {
  return new T(static_cast<Args&&>(args)...);
}
template <typename T>
T* OP_NEW_ARRAY(std::size_t count, const char* /*file*/, unsigned int /*line*/) {
  return count == 0 ? nullptr : new T[count];
}
template <typename T>
void OP_DELETE(T* p, const char* /*file*/, unsigned int /*line*/) {
  delete p;
}
template <typename T>
void OP_DELETE_ARRAY(T* p, const char* /*file*/, unsigned int /*line*/) {
  delete[] p;
}

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_MEMORY_OVERRIDE_H_
