#include "external/raknet/Source/rak_thread.h"

#include <pthread.h>

namespace RakNet {

int RakThread::Create(void* (*function)(void*), void* argument, std::int32_t priority) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  sched_param parameter{};
  parameter.sched_priority = priority;
  // Without an explicit policy the inherited scheduling applies; a priority
  // outside its range is then ignored by the system.
  pthread_attr_setschedparam(&attributes, &parameter);
  pthread_attr_setstacksize(&attributes, 2097152);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, function, argument);
  pthread_attr_destroy(&attributes);
  return result;
}

}  // namespace RakNet
