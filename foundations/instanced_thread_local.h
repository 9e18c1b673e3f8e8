// concurrency::InstancedThreadLocalStorage<Owner, T>: thread-local data per
// owner object. Each owner (a base-class subobject of Owner) gets an id
// that is never handed out twice; each thread keeps a map from owner id to
// its own T, built value-initialised on first access.
//
// - The fast path (the calling thread already has an entry) is one lookup
//   in the thread's own map, without locks.
// - Destroying an owner does not touch other threads' maps: it records the
//   id as stale in every registered thread's record, and each thread drops
//   its stale entries on its next miss or when it exits.
// - A thread's entries are destroyed when the thread exits, by a
//   thread-specific key's destructor: a thread_local object with a
//   destructor would have glibc register it on first touch, and glibc ends
//   the process when that registration finds no memory. The record is made
//   on the thread's first access instead, where running out of memory
//   throws std::bad_alloc to the caller.
//
// Lock order: the global registry mutex, then a thread record's mutex
// (owner destruction only). Registration and thread exit take the global
// mutex alone; purging takes the record's mutex alone. A record's map is
// touched only by its own thread.
#ifndef QUENDALITH_FOUNDATIONS_INSTANCED_THREAD_LOCAL_H_
#define QUENDALITH_FOUNDATIONS_INSTANCED_THREAD_LOCAL_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include <pthread.h>

#include "foundations/qsl_containers.h"

namespace quendalith::concurrency {

template <typename Owner, typename T>
class InstancedThreadLocalStorage {
 public:
  InstancedThreadLocalStorage() : id_(TakeId()) {}
  ~InstancedThreadLocalStorage() { ReleaseId(id_); }
  InstancedThreadLocalStorage(const InstancedThreadLocalStorage&) = delete;
  InstancedThreadLocalStorage& operator=(const InstancedThreadLocalStorage&) = delete;

  std::uint64_t instance_id() const { return id_; }

  // The calling thread's data for this owner.
  T& local() const {
    ThreadLocalData& record = thread_data();
    if (auto it = record.data.find(id_); it != record.data.end()) return it->second;
    return SlowLocal(record);
  }

  // Threads whose records are registered (for tests and diagnostics).
  static std::size_t registered_thread_count() {
    GlobalData& global = get_global_data();
    std::lock_guard lock(global.mutex);
    return global.threads.size();
  }

 private:
  struct ThreadLocalData {
    ThreadLocalData() : stale_ids(1), data(1) {
      stale_ids.max_load_factor(1.0f);
      data.max_load_factor(1.0f);
    }
    ~ThreadLocalData() {
      if (!registered) return;
      GlobalData& global = get_global_data();
      std::lock_guard lock(global.mutex);
      global.threads.erase(this);
    }
    std::mutex mutex;                       // guards stale_ids
    qsl::unordered_set<std::uint64_t> stale_ids;
    qsl::unordered_map<std::uint64_t, T> data;  // own thread only
    bool registered = false;
  };

  struct GlobalData {
    GlobalData() : threads(1) {
      threads.max_load_factor(1.0f);
      key_made = pthread_key_create(&key, &CloseRecord) == 0;
    }
    std::mutex mutex;
    std::uint64_t next_id = 0;
    qsl::unordered_set<ThreadLocalData*> threads;
    pthread_key_t key{};
    bool key_made = false;
  };

  // Built on first use and deliberately never destroyed: threads may still
  // exit (and unregister) while static destructors run at process exit.
  static GlobalData& get_global_data() {
    alignas(GlobalData) static unsigned char storage[sizeof(GlobalData)];
    static GlobalData* global = ::new (storage) GlobalData();
    return *global;
  }

  // The thread's record, or null before its first access. Trivially
  // destructible, so touching it registers nothing with the C library.
  static constinit inline thread_local ThreadLocalData* record_ = nullptr;

  static ThreadLocalData& thread_data() {
    if (record_ != nullptr) return *record_;
    return NewRecord();
  }

  // Throws std::bad_alloc when the record or its key's slot cannot be made.
  static ThreadLocalData& NewRecord() {
    GlobalData& global = get_global_data();
    if (!global.key_made) throw std::bad_alloc();
    auto* record = new ThreadLocalData();
    // Keys past the first few have their slots allocated: that may fail.
    if (pthread_setspecific(global.key, record) != 0) {
      delete record;
      throw std::bad_alloc();
    }
    record_ = record;
    return *record;
  }

  // Runs on the exiting thread after its thread_local objects are gone. An
  // access from a later destructor makes a new record, which the C library
  // closes in its next round.
  static void CloseRecord(void* record) {
    record_ = nullptr;
    delete static_cast<ThreadLocalData*>(record);
  }

  static std::uint64_t TakeId() {
    GlobalData& global = get_global_data();
    std::lock_guard lock(global.mutex);
    return global.next_id++;
  }

  static void ReleaseId(std::uint64_t id) {
    GlobalData& global = get_global_data();
    std::lock_guard lock(global.mutex);
    for (ThreadLocalData* record : global.threads) {
      std::lock_guard record_lock(record->mutex);
      // Runs in destructors: out of memory, the thread keeps the entry
      // until it ends (ids are never reused, so it is never read again).
      try {
        record->stale_ids.insert(id);
      } catch (const std::bad_alloc&) {
      }
    }
  }

  T& SlowLocal(ThreadLocalData& record) const {
    if (!record.registered) {
      GlobalData& global = get_global_data();
      std::lock_guard lock(global.mutex);
      global.threads.insert(&record);
      record.registered = true;
    }
    {
      std::lock_guard lock(record.mutex);
      for (std::uint64_t stale : record.stale_ids) record.data.erase(stale);
      record.stale_ids.clear();
    }
    return record.data.try_emplace(id_).first->second;
  }

  const std::uint64_t id_;
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_INSTANCED_THREAD_LOCAL_H_
