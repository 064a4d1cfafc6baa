/*
 * Holds the process-wide hot-key service and the time of the event being delivered. defaultService
 * creates the X11 service on its first call, unless setDefaultService installed one first.
 */
#include "platform/hotkeys/HotKeys.h"

namespace platform::hotkeys {
namespace {

struct State {
  std::shared_ptr<HotKeyService> service;
  std::uint32_t eventTime = 0;
};

State& state() {
  // Allocated once and never deleted, so no destructor runs at exit.
  static auto* s = new State;
  return *s;
}

}  // namespace

std::shared_ptr<HotKeyService> defaultService() {
  State& s = state();
  if (!s.service) s.service = makeX11HotKeyService();
  return s.service;
}

void setDefaultService(std::shared_ptr<HotKeyService> service) { state().service = std::move(service); }

std::uint32_t currentEventTime() { return state().eventTime; }
void setCurrentEventTime(std::uint32_t time) { state().eventTime = time; }

}  // namespace platform::hotkeys
