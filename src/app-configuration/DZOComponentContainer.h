#pragma once
// The components of one app: built from every registrant when the app is created, eager ones made once
// after configuration, the others on first request, cacheable ones kept. All operations hold the
// container's lock, which the same thread may take again, so a creation block may ask the container
// for another component.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app-configuration/DZOComponent.h"
#include "app-configuration/DZOLibrary.h"
#include "platform/runtime/Object.h"

class DZOApp;

class DZOComponentContainer {
 public:
  // Registrants are kept in the order they came, each once. Registration happens before any app is
  // configured; a container built earlier does not see later registrants.
  static void registerAsComponentRegistrant(std::shared_ptr<DZOLibrary> library);
  static void registerAsComponentRegistrant(std::shared_ptr<DZOLibrary> library,
                                            std::vector<std::shared_ptr<DZOLibrary>>& registrants);
  static std::vector<std::shared_ptr<DZOLibrary>> registeredRegistrants();

  // The app is held weakly; it may be empty (no app: not the default app).
  explicit DZOComponentContainer(const std::shared_ptr<DZOApp>& app);
  DZOComponentContainer(const std::shared_ptr<DZOApp>& app,
                        const std::vector<std::shared_ptr<DZOLibrary>>& registrants);

  // The cached instance, else a new one from the protocol's creation block. Empty when no component
  // has the protocol, when the block answers nothing, or when the instance does not implement the
  // protocol (logged "I-COR000030").
  std::shared_ptr<platform::runtime::Object> instanceForProtocol(const DZOProtocol& protocol);
  void instantiateEagerComponents();
  // Cached instances that maintain their life cycle hear appWillBeDeleted first.
  void removeAllCachedInstances();
  void removeAllComponents();
  std::shared_ptr<DZOApp> app() const { return app_.lock(); }

 private:
  void populateComponentsFromRegisteredClasses(const std::vector<std::shared_ptr<DZOLibrary>>& registrants,
                                               bool isDefaultApp);
  std::shared_ptr<platform::runtime::Object> instantiateInstanceForProtocol(const std::string& name,
                                                                            const DZOComponent& component);

  std::weak_ptr<DZOApp> app_;
  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<DZOComponent>, std::less<>> components_;
  std::map<std::string, std::shared_ptr<platform::runtime::Object>, std::less<>> cachedInstances_;
  std::optional<std::vector<DZOProtocol>> eagerProtocolsToInstantiate_;
};
