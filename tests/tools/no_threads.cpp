// Test helper, preloaded into the program under test: no thread can be made,
// as when the pids limit of the program's cgroup is reached.
#include <errno.h>
#include <pthread.h>

extern "C" int pthread_create(pthread_t* /*thread*/, const pthread_attr_t* /*attributes*/,
                              void* (* /*start*/)(void*), void* /*argument*/) {
  return EAGAIN;
}
