/*
 * Applies the handled-signal list to masks: removes it from a set about to be blocked, or unblocks
 * it here.
 */
#include "crash-reporter/capture/fatal/DZRFaultSignals.h"

#include <pthread.h>

void DZRFaultSignalsRemove(sigset_t* set) {
  for (int signalNumber : kDZRHandledSignals) sigdelset(set, signalNumber);
}

void DZRFaultSignalsUnblockOnCurrentThread() {
  sigset_t faults;
  sigemptyset(&faults);
  for (int signalNumber : kDZRHandledSignals) sigaddset(&faults, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}
