/*
 * Builds deadlines on the monotonic or wall clock. Negative or NaN delays become zero, so in(-5)
 * equals now(), and forever() is infinity on the monotonic clock.
 */
#include <cmath>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"

namespace platform::dispatch {
namespace {
Seconds notNegative(Seconds delay) { return delay > 0 ? delay : 0; }  // NaN too
}  // namespace

Deadline Deadline::now() { return Deadline{Kind::Monotonic, clock::monotonicTime()}; }

Deadline Deadline::in(Seconds delay) { return Deadline{Kind::Monotonic, clock::monotonicTime() + notNegative(delay)}; }

Deadline Deadline::wallIn(Seconds delay) { return Deadline{Kind::Wall, clock::wallTime() + notNegative(delay)}; }

Deadline Deadline::forever() { return Deadline{Kind::Monotonic, HUGE_VAL}; }

}  // namespace platform::dispatch
