// DataStructures::ThreadsafeAllocatingQueue: a pool of T plus a queue of
// pointers, each under its own mutex, so one thread can fill an element
// while another pops. Clear must not overlap Push or Pop.
#ifndef QUENDALITH_RAKNET_DS_THREADSAFE_ALLOCATING_QUEUE_H_
#define QUENDALITH_RAKNET_DS_THREADSAFE_ALLOCATING_QUEUE_H_

#include <new>

#include "external/raknet/Source/ds_memory_pool.h"
#include "external/raknet/Source/ds_queue.h"
#include "external/raknet/Source/simple_mutex.h"

namespace DataStructures {

template <typename T>
class ThreadsafeAllocatingQueue {
 public:
  ~ThreadsafeAllocatingQueue() { Clear("", 0); }

  void SetPageSize(int bytes) { memoryPool_.SetPageSize(bytes); }

  // A default-constructed element, or null when the pool fails.
  T* Allocate(const char* file, unsigned int line) {
    poolMutex_.Lock();
    T* element = memoryPool_.Allocate(file, line);
    poolMutex_.Unlock();
    if (element != nullptr) new (element) T();
    return element;
  }
  void Deallocate(T* element, const char* file, unsigned int line) {
    element->~T();
    poolMutex_.Lock();
    memoryPool_.Release(element, file, line);
    poolMutex_.Unlock();
  }
  void Push(T* element) {
    queueMutex_.Lock();
    queue_.Push(element);
    queueMutex_.Unlock();
  }
  // Null when empty.
  T* Pop() {
    queueMutex_.Lock();
    T* element = queue_.IsEmpty() ? nullptr : queue_.Pop();
    queueMutex_.Unlock();
    return element;
  }
  void Clear(const char* file, unsigned int line) {
    poolMutex_.Lock();
    while (!queue_.IsEmpty()) {
      T* element = queue_.Pop();
      element->~T();
      memoryPool_.Release(element, file, line);
    }
    queue_.Clear();
    poolMutex_.Unlock();
    poolMutex_.Lock();
    memoryPool_.Clear(file, line);
    poolMutex_.Unlock();
  }

 private:
  MemoryPool<T> memoryPool_;
  RakNet::SimpleMutex poolMutex_;
  Queue<T*> queue_;
  RakNet::SimpleMutex queueMutex_;
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_THREADSAFE_ALLOCATING_QUEUE_H_
