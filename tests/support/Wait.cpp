/*
 * Polls a condition until a time limit, running a replaceable idle hook between polls (by default
 * a 5 ms sleep). Time is measured on the steady clock, so changes to the wall clock do not matter.
 */
#include "support/Wait.h"

#include <chrono>
#include <thread>

namespace testsupport {
namespace {

std::function<void()>& idleHook() {
  // Never deleted, so the hook stays callable during static destruction.
  static auto* hook = new std::function<void()>();
  return *hook;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void setIdleHook(std::function<void()> hook) { idleHook() = std::move(hook); }

void idleOnce() {
  if (idleHook()) {
    idleHook()();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool waitUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  const auto start = std::chrono::steady_clock::now();
  while (!predicate()) {
    // One last check after the time limit, so a condition met during the final idle still counts.
    if (secondsSince(start) >= timeoutSeconds) return predicate();
    idleOnce();
  }
  return true;
}

void pumpFor(double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < seconds) idleOnce();
}

}  // namespace testsupport
