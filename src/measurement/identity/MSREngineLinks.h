#pragma once
// What consent and identity ask of the engine (its remote configuration and its identity). The engine
// installs these when it starts; until then the default configuration answers every setting with its
// default and there is no engine identity.
#include <functional>
#include <memory>

class MSRIdentity;
class MSRRemoteConfig;

struct MSREngineLinks {
  std::function<std::shared_ptr<MSRRemoteConfig>()> remoteConfig;  // empty: the default configuration
  std::function<std::shared_ptr<MSRIdentity>()> engineIdentity;    // empty or answering empty: no engine
};

// Replaces the links; an empty MSREngineLinks restores the state before start.
void MSRSetEngineLinks(MSREngineLinks links);
// Never empty.
std::shared_ptr<MSRRemoteConfig> MSREngineRemoteConfig();
// Empty while no engine exists or the engine has no identity.
std::shared_ptr<MSRIdentity> MSREngineIdentity();
