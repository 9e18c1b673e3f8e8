// The per-thread state the library keeps with a clean-up at thread end is
// set up without the C library's registration of thread_local destructors:
// glibc ends the process ("failed to register TLS destructor") when that
// registration finds no memory, and it may run on any thread at any first
// touch. Counted here through the registration call the compiler emits,
// which this program replaces with a counting one.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "foundations/instanced_thread_local.h"
#include "foundations/slab_cache.h"

namespace {

std::atomic<int> registrations{0};

}  // namespace

// What the compiler calls at the first touch of a thread_local object with
// a destructor; the C runtime's registration follows from it.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object,
                                   void* dso_symbol) noexcept {
  using Real = int (*)(void (*)(void*), void*, void*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
  registrations.fetch_add(1);
  return real(destructor, object, dso_symbol);
}

namespace quendalith {
namespace {

struct Entry {
  int value = 0;
};

class Owner : public concurrency::InstancedThreadLocalStorage<Owner, Entry> {
 public:
  int& value() const { return local().value; }
};

void Release(void* block, std::size_t, void*) { std::free(block); }

// Each first touch of one kind of state on a fresh thread.
struct Touch {
  const char* name;
  void (*touch)();
};

const Owner owner;

const Touch kTouches[] = {
    {"instanced thread-local storage", [] { owner.value() = 1; }},
    {"slab cache, small block",
     [] {
       void* block = std::malloc(4096);
       if (!slab_cache::Keep(block, 4096, &Release)) std::free(block);
     }},
    {"slab cache, large block",
     [] {
       const std::size_t size = slab_cache::kMinLargeBlockSize;
       slab_cache::Made(size);
       void* block = std::malloc(size);
       if (!slab_cache::Keep(block, size, &Release)) std::free(block);
     }},
};

TEST(ThreadExitRegistration, FirstTouchOnAThreadRegistersNoThreadLocalDestructor) {
  for (const Touch& touch : kTouches) {
    int counted = -1;
    std::thread([&] {
      const int before = registrations.load();
      touch.touch();
      counted = registrations.load() - before;
    }).join();
    EXPECT_EQ(counted, 0) << touch.name;
  }
}

}  // namespace
}  // namespace quendalith
