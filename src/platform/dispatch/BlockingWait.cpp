/*
 * Blocks the calling thread until `ready` holds or the deadline passes, in one of three ways. On
 * the simulation's thread, the simulation's pump runs instead. An infinite deadline waits on the
 * condition variable with no timeout. A finite deadline waits against steady_clock, or, for a wall
 * deadline, against the wall clock read again each second.
 */
#include "platform/dispatch/BlockingWait.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/clock/Clock.h"
#include "platform/dispatch/SimulationState.h"

namespace platform::dispatch::detail {

bool blockUntil(std::mutex& mutex, std::condition_variable& changed, const Deadline& deadline,
                const std::function<bool()>& ready) {
  if (onSimulationThread()) {
    if (auto sim = activeSimulation()) {
      // The lock is taken only for each check, not across the pump, so tasks the simulation runs
      // can take `mutex` themselves.
      return sim->pump([&] {
        std::lock_guard lock(mutex);
        return ready();
      }, deadline);
    }
  }
  std::unique_lock lock(mutex);
  if (ready()) return true;
  if (deadline.at == HUGE_VAL) {
    changed.wait(lock, ready);
    return true;
  }
  using Duration = std::chrono::duration<double>;
  if (deadline.kind == Deadline::Kind::Monotonic) {
    const double remaining = deadline.at - clock::monotonicTime();
    // Written as !(remaining > 0) so that a NaN deadline also counts as passed.
    if (!(remaining > 0)) return false;
    // The 1e7-second cap keeps the conversion to steady_clock's integer ticks from overflowing for
    // very far finite deadlines.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           Duration(std::min(remaining, 1e7)));
    return changed.wait_until(lock, until, ready);
  }
  // A wall deadline follows changes of the wall clock: look at it again at least once a second.
  for (;;) {
    const double remaining = deadline.at - clock::wallTime();
    if (!(remaining > 0)) return false;
    if (changed.wait_for(lock, Duration(std::min(remaining, 1.0)), ready)) return true;
  }
}

}  // namespace platform::dispatch::detail
