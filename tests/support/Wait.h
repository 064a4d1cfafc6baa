#pragma once
// Waiting in tests: poll a condition with a generous safety time-out. Between polls the idle hook runs;
// GUI test binaries set it to iterate the GLib main context so that windows map and main-queue work
// runs while a test waits.
#include <functional>

namespace testsupport {

// True as soon as the predicate holds; false when the time-out passed first.
bool waitUntil(const std::function<bool()>& predicate, double timeoutSeconds = 30);
// Keeps the idle hook running for the given time.
void pumpFor(double seconds);
// Called between polls; the default sleeps for a few milliseconds.
void setIdleHook(std::function<void()> hook);
void idleOnce();

}  // namespace testsupport
