/*
 * Keeps the process-wide list of component registrants and builds, per container, a map from
 * protocol name to component, a queue of components to create eagerly, and a cache of made
 * instances. The registrant list has its own mutex; each container's maps are guarded by its
 * recursive mutex. The expected order is construction (which fills the maps), one
 * instantiateEagerComponents call, any number of instanceForProtocol calls, then
 * removeAllCachedInstances and removeAllComponents when the app is deleted.
 */
#include "app-configuration/DZOComponentContainer.h"

#include <algorithm>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOComponentType.h"
#include "app-configuration/DZOLogger.h"

namespace {

struct Registrants {
  std::mutex mutex;
  std::vector<std::shared_ptr<DZOLibrary>> libraries;
};

Registrants& registrants() {
  // Allocated once and never freed, so registration stays usable while static objects are
  // destroyed at exit.
  static auto* state = new Registrants;
  return *state;
}

}  // namespace

void DZOLogInstanceDoesNotConform(const std::string& protocolName) {
  DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000030",
                     "An instance conforming to %@ was requested, but the instance provided does not conform to the "
                     "protocol",
                     protocolName);
}

void DZOComponentContainer::registerAsComponentRegistrant(std::shared_ptr<DZOLibrary> library) {
  auto& state = registrants();
  std::lock_guard lock(state.mutex);
  registerAsComponentRegistrant(std::move(library), state.libraries);
}

void DZOComponentContainer::registerAsComponentRegistrant(std::shared_ptr<DZOLibrary> library,
                                                          std::vector<std::shared_ptr<DZOLibrary>>& libraries) {
  // Null registrants and a second registration of the same pointer are ignored, so the first
  // position is kept.
  if (!library || std::find(libraries.begin(), libraries.end(), library) != libraries.end()) return;
  libraries.push_back(std::move(library));
}

std::vector<std::shared_ptr<DZOLibrary>> DZOComponentContainer::registeredRegistrants() {
  auto& state = registrants();
  std::lock_guard lock(state.mutex);
  // Returns a copy taken under the lock, so callers iterate without holding it.
  return state.libraries;
}

DZOComponentContainer::DZOComponentContainer(const std::shared_ptr<DZOApp>& app)
    : DZOComponentContainer(app, registeredRegistrants()) {}

DZOComponentContainer::DZOComponentContainer(const std::shared_ptr<DZOApp>& app,
                                             const std::vector<std::shared_ptr<DZOLibrary>>& registrants)
    : app_(app) {
  // With no app the container counts as non-default, so EagerInDefaultApp components become lazy.
  populateComponentsFromRegisteredClasses(registrants, app && app->isDefaultApp());
}

void DZOComponentContainer::populateComponentsFromRegisteredClasses(
    const std::vector<std::shared_ptr<DZOLibrary>>& registrants, bool isDefaultApp) {
  std::lock_guard lock(mutex_);
  // A present list, even an empty one, marks eager creation as still pending for
  // instantiateEagerComponents.
  eagerProtocolsToInstantiate_.emplace();
  for (const auto& library : registrants) {
    // Each container asks every registrant afresh, so containers of different apps hold their own
    // component objects.
    for (const auto& component : library->componentsToRegister()) {
      if (!component) continue;
      const std::string& key = component->protocol().name();
      // The first registrant to offer a protocol name wins; later ones are logged and skipped, and
      // are not queued as eager either.
      if (components_.count(key)) {
        DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000029",
                           "Attempted to register protocol %@, but it already has an implementation.", key);
        continue;
      }
      components_.emplace(key, component);
      const auto timing = component->instantiationTiming();
      // AlwaysEager is always queued, EagerInDefaultApp only for the default app, and Lazy never.
      if (timing == DZOInstantiationTiming::AlwaysEager ||
          (timing == DZOInstantiationTiming::EagerInDefaultApp && isDefaultApp)) {
        eagerProtocolsToInstantiate_->push_back(component->protocol());
      }
    }
  }
}

std::shared_ptr<platform::runtime::Object> DZOComponentContainer::instanceForProtocol(const DZOProtocol& protocol) {
  std::lock_guard lock(mutex_);
  const std::string& name = protocol.name();
  // A cached instance is returned without running the creation block again.
  if (auto cached = cachedInstances_.find(name); cached != cachedInstances_.end()) return cached->second;
  auto component = components_.find(name);
  if (component == components_.end()) return nullptr;
  // The block may reach back into this container (the lock is recursive) and even remove components,
  // so it runs on its own reference.
  const std::shared_ptr<DZOComponent> keep = component->second;
  return instantiateInstanceForProtocol(name, *keep);
}

std::shared_ptr<platform::runtime::Object> DZOComponentContainer::instantiateInstanceForProtocol(
    const std::string& name, const DZOComponent& component) {
  // A component without a creation block answers nothing.
  if (!component.creationBlock()) return nullptr;
  bool isCacheable = false;
  // isCacheable starts false, so a block must set it to have its instance kept.
  auto instance = component.creationBlock()(*this, isCacheable);
  if (!instance) return nullptr;
  // Handing out an instance as a type it does not have would be undefined behaviour for the caller.
  if (!component.protocol().isConformedToBy(*instance)) {
    DZOLogInstanceDoesNotConform(name);
    return nullptr;
  }
  // Only a non-null, conforming instance is cached; after a failure the next request runs the
  // block again.
  if (isCacheable) cachedInstances_[name] = instance;
  return instance;
}

void DZOComponentContainer::instantiateEagerComponents() {
  std::lock_guard lock(mutex_);
  // After the first call the list is gone, so eager components are made at most once per
  // container.
  if (!eagerProtocolsToInstantiate_) return;
  // Taken out and cleared before any block runs, so a block that calls back into this method finds
  // nothing to do.
  const std::vector<DZOProtocol> eager = std::move(*eagerProtocolsToInstantiate_);
  eagerProtocolsToInstantiate_.reset();
  // Non-cacheable eager instances are made and then dropped here.
  for (const DZOProtocol& protocol : eager) (void)instanceForProtocol(protocol);
}

void DZOComponentContainer::removeAllCachedInstances() {
  std::lock_guard lock(mutex_);
  // The app may already be destroyed, in which case maintainers hear an empty app.
  const auto app = app_.lock();
  // A copy: the instances may reach back into this container while they hear the news.
  const auto cached = cachedInstances_;
  for (const auto& [name, instance] : cached) {
    if (auto maintainer = std::dynamic_pointer_cast<DZOComponentLifecycleMaintainer>(instance)) {
      maintainer->appWillBeDeleted(app);
    }
  }
  // Components remain, so a later request makes a new instance unless removeAllComponents has also
  // run.
  cachedInstances_.clear();
}

void DZOComponentContainer::removeAllComponents() {
  std::lock_guard lock(mutex_);
  // Leaves cached instances in place; instanceForProtocol still returns them until
  // removeAllCachedInstances runs.
  components_.clear();
}
