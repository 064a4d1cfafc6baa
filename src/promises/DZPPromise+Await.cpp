#include <atomic>

#include "platform/dispatch/Simulation.h"
#include "promises/DZPPromiseCore.h"

using platform::dispatch::Queue;
using platform::dispatch::Semaphore;

void DZPPromiseCore::await(const Ptr& promise) {
  dzp::detail::requireParameter(promise != nullptr, "promise");
  static const auto* awaitQueue = new Queue(Queue::concurrent("com.duzeva.DZPPromises.Await"));
  // On the main thread the awaited work often needs the main queue itself; blocking it would wait for
  // ever, so the main queue keeps running until the promise has settled (not inside a task that holds a
  // serial queue on the main thread, where main-queue work could need that queue).
  const bool pumpMainQueue = Queue::canRunMainQueue() && platform::dispatch::Simulation::current() == nullptr;
  auto settled = std::make_shared<std::atomic<bool>>(false);
  Semaphore signal(0);
  auto done = [settled, signal, pumpMainQueue] {
    settled->store(true);
    signal.signal();
    if (pumpMainQueue) Queue::main().async([] {});  // wakes the main loop so that it sees the flag
  };
  promise->chain(
      *awaitQueue,
      [done](const Box& value) {
        done();
        return Resolution(value);
      },
      [done](const platform::Error& error) {
        done();
        return Resolution(error);
      });
  if (!pumpMainQueue) {
    signal.wait();
    return;
  }
  while (!settled->load()) {
    platform::dispatch::runMainQueueUntil([&] { return settled->load(); }, 1.0);
  }
}
