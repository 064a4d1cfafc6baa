#pragma once
// The main queue's binding: a GLib main context, a manual loop, or none yet.
namespace platform::dispatch::detail {

// Wakes the bound GLib context so that its source sees new main-queue work; nothing otherwise.
void wakeMainBinding();

}  // namespace platform::dispatch::detail
