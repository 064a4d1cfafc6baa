#pragma once
// Synchronous work on a reporter's own serial queue. Called from that queue itself it runs in place, where a
// plain sync would wait for itself forever.
#include <utility>

#include "platform/dispatch/Dispatch.h"

template <class F>
void MSRRunSyncOnQueue(const platform::dispatch::Queue& queue, F&& block) {
  if (queue.isCurrent()) {
    block();
    return;
  }
  queue.sync(std::forward<F>(block));
}
