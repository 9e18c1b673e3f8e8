// DictionaryStore: the newest trained zstd dictionary.
//
// SetDictionary takes shared ownership under the mutex and publishes the
// address in `current` (sequentially consistent) for readers that do not
// lock; such a reader must not use the pointer across a later SetDictionary.
// GetDictionary hands out shared ownership instead, safe on any thread.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_STORE_H_
#define QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_STORE_H_

#include <atomic>
#include <memory>
#include <mutex>

#include "shunt/protocols/zstd_compression.h"

namespace quendalith::shunt {

class DictionaryStore {
 public:
  void SetDictionary(std::shared_ptr<compression::ZstdDictionary> dictionary) {
    std::lock_guard<std::mutex> lock(mutex_);
    dictionary_ = std::move(dictionary);
    current_.store(dictionary_.get());
  }
  const compression::ZstdDictionary* current() const { return current_.load(); }
  std::shared_ptr<compression::ZstdDictionary> GetDictionary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dictionary_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<const compression::ZstdDictionary*> current_{nullptr};
  std::shared_ptr<compression::ZstdDictionary> dictionary_;
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_PROTOCOLS_DICTIONARY_STORE_H_
