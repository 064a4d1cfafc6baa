// Every thread of the program gets an alternate signal stack as it starts, and the handled signals
// unblocked, whoever creates it and whatever mask it was born with: our dispatch workers, timers and HTTP
// thread, and the threads of GLib, GTK and WebKit (GLib starts its "gmain" worker from a thread that
// blocked every signal for the purpose). Defined in the executable, this pthread_create is the one every
// library's call binds to; it wraps the start routine and passes the call on to the C library's.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "crash-reporter/capture/fatal/DZRAltStack.h"
#include "crash-reporter/capture/fatal/DZRFaultSignals.h"

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* argument;
};

void* startReadyForFaults(void* data) {
  const Start start = *static_cast<Start*>(data);
  std::free(data);
  DZRAltStackInstallOnCurrentThread();
  DZRFaultSignalsUnblockOnCurrentThread();
  return start.routine(start.argument);
}

CreateFunction realCreate() {
  static CreateFunction function = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  return function;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) {
  const CreateFunction create = realCreate();
  if (create == nullptr) return EAGAIN;
  auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
  if (start == nullptr) return create(thread, attributes, routine, argument);
  *start = {routine, argument};
  const int result = create(thread, attributes, &startReadyForFaults, start);
  if (result != 0) std::free(start);
  return result;
}
