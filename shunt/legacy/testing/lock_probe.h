// Test access to the legacy transports' locks, and a log sink that checks,
// for each record whose text it watches for, that a given lock is free.
#ifndef QUENDALITH_SHUNT_LEGACY_TESTING_LOCK_PROBE_H_
#define QUENDALITH_SHUNT_LEGACY_TESTING_LOCK_PROBE_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "foundations/logger.h"
#include "foundations/logsink.h"
#include "shunt/legacy/raknet.h"
#include "shunt/legacy/tcp.h"

namespace quendalith::shunt::transport {

// A friend of the transports.
class LockProbe {
 public:
  static std::mutex& TcpMutex(Tcp& tcp) { return tcp.mutex_; }
  // Only once `tcp` is connected.
  static std::mutex& TcpWriterMutex(Tcp& tcp) { return tcp.writer_->mutex_; }
  static std::mutex& RakNetPeerMutex(RakNet& raknet) { return raknet.peer_mutex_; }

  // Whether another thread can take `mutex` now; never while the calling
  // thread holds it. It tries a number of times, so that another thread's
  // short hold is not taken for the caller's.
  static bool FreeForOthers(std::mutex& mutex) {
    bool taken = false;
    std::thread([&] {
      for (int i = 0; i < 1000 && !taken; ++i) {
        if (mutex.try_lock()) {
          mutex.unlock();
          taken = true;
        } else {
          std::this_thread::yield();
        }
      }
    }).join();
    return taken;
  }
};

// For every record whose text contains the watched fragment: counts it
// (`seen`), and counts it again (`held`) when the watched lock cannot be
// taken by another thread while the sink runs, i.e. when the thread that
// logged holds it. A logger calls its sinks one at a time.
class LockProbingSink : public logging::Logsink {
 public:
  // `mutex` must outlive the records logged from now on.
  void Watch(std::string fragment, std::mutex& mutex) {
    std::lock_guard lock(watch_mutex_);
    fragment_ = std::move(fragment);
    watched_ = &mutex;
  }

  void Write(const logging::LogData& record) override {
    std::mutex* watched = nullptr;
    {
      std::lock_guard lock(watch_mutex_);
      if (fragment_.empty() || std::string_view(record.message).find(fragment_) == std::string::npos) {
        return;
      }
      watched = watched_;
    }
    seen.fetch_add(1);
    if (!LockProbe::FreeForOthers(*watched)) held.fetch_add(1);
  }

  std::atomic<int> seen{0};
  std::atomic<int> held{0};

 private:
  std::mutex watch_mutex_;
  std::string fragment_;
  std::mutex* watched_ = nullptr;
};

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_TESTING_LOCK_PROBE_H_
