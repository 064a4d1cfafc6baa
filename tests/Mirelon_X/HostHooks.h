#pragma once
// How the test programs around the whole application watch GTK: an emission hook sees a signal of every
// instance of a class, and the hooks are added once the application runs, before its first window exists.
#include <glib-object.h>

#include <memory>
#include <string>

#include "Mirelon_X/Application.h"
#include "platform/notifications/NotificationCenter.h"

namespace hosthooks {

// Calls the hook on every emission of the signal by an instance of the type. The class is loaded first:
// its signals exist only once it is.
inline void hookSignal(GType type, const char* signal, GSignalEmissionHook hook) {
  g_type_class_unref(g_type_class_ref(type));
  g_signal_add_emission_hook(g_signal_lookup(signal, type), 0, hook, nullptr, nullptr);
}

// Runs `install` once, when GTK runs (the application's start), before the chat window exists.
inline void onceTheApplicationRuns(void (*install)()) {
  auto done = std::make_shared<bool>(false);
  platform::notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(Mirelon_X::kApplicationDidFinishLaunchingNotification), nullptr,
      [install, done](const platform::notifications::Notification&) {
        if (*done) return;
        *done = true;
        install();
      });
}

}  // namespace hosthooks
