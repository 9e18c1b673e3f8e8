/*
 * Supplies the default hooks on top of the C library, and the one path that turns a null
 * allocation into an exception.
 */
#include "external/raknet/Source/rak_memory_override.h"

#include <cstdlib>
#include <new>

namespace RakNet {

void* _RakMalloc_Ex(std::size_t size, const char*, unsigned int) { return std::malloc(size); }
void* _RakRealloc_Ex(void* p, std::size_t size, const char*, unsigned int) {
  return std::realloc(p, size);
}
void _RakFree_Ex(void* p, const char*, unsigned int) { std::free(p); }
void DefaultOutOfMemoryHandler(const char*, unsigned int) {}

void ThrowOutOfMemory(const char* file, unsigned int line) {
  // Called through the pointer, so a replaced handler runs; if it returns, the throw still
  // follows.
  notifyOutOfMemory(file, line);
  throw std::bad_alloc();
}

// Function addresses are constant initialisers, so the hooks are set before any static constructor
// runs.
MallocHook rakMalloc_Ex = _RakMalloc_Ex;
ReallocHook rakRealloc_Ex = _RakRealloc_Ex;
FreeHook rakFree_Ex = _RakFree_Ex;
OutOfMemoryHook notifyOutOfMemory = DefaultOutOfMemoryHandler;

}  // namespace RakNet
