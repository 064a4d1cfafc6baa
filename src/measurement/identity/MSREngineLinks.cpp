/*
 * Keeps the engine's two link callbacks in one process-wide slot guarded by a mutex.
 * MSRSetEngineLinks replaces the slot, and each getter copies its callback under the lock and then
 * runs it unlocked.
 */
#include "measurement/identity/MSREngineLinks.h"

#include <mutex>

#include "measurement/core/MSRRemoteConfig.h"

namespace {

struct LinkState {
  std::mutex mutex;
  MSREngineLinks links;
};

LinkState& state() {
  static auto* linkState = new LinkState;
  return *linkState;
}

}  // namespace

void MSRSetEngineLinks(MSREngineLinks links) {
  std::lock_guard lock(state().mutex);
  state().links = std::move(links);
}

std::shared_ptr<MSRRemoteConfig> MSREngineRemoteConfig() {
  std::function<std::shared_ptr<MSRRemoteConfig>()> source;
  {
    std::lock_guard lock(state().mutex);
    source = state().links.remoteConfig;
  }
  // Called outside the lock: the engine's answer may itself take locks of its own.
  std::shared_ptr<MSRRemoteConfig> config = source ? source() : nullptr;
  // Both a missing callback and one that answers empty fall back to the default instance.
  return config ? config : MSRRemoteConfig::defaultInstance();
}

std::shared_ptr<MSRIdentity> MSREngineIdentity() {
  std::function<std::shared_ptr<MSRIdentity>()> source;
  {
    std::lock_guard lock(state().mutex);
    source = state().links.engineIdentity;
  }
  return source ? source() : nullptr;
}
