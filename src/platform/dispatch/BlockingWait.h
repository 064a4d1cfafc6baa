#pragma once
// The one way this layer blocks a thread: until ready() (called with `mutex` held) answers true or the
// deadline passes. On the simulation's thread the simulation runs instead, in virtual time.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/dispatch/Dispatch.h"

namespace platform::dispatch::detail {

bool blockUntil(std::mutex& mutex, std::condition_variable& changed, const Deadline& deadline,
                const std::function<bool()>& ready);

}  // namespace platform::dispatch::detail
