#pragma once
// A library that offers components (a component registrant), and an instance that wants to hear that
// its app is being deleted.
#include <memory>
#include <vector>

#include "app-configuration/DZOComponent.h"

class DZOApp;

class DZOLibrary {
 public:
  virtual ~DZOLibrary() = default;
  // Asked once per app, when the app's container is built.
  virtual std::vector<std::shared_ptr<DZOComponent>> componentsToRegister() = 0;
  // A library that answers true has configureWithApp called after every app is configured.
  virtual bool respondsToConfigureWithApp() const { return false; }
  virtual void configureWithApp(const std::shared_ptr<DZOApp>& app) { (void)app; }
};

class DZOComponentLifecycleMaintainer {
 public:
  virtual ~DZOComponentLifecycleMaintainer() = default;
  virtual void appWillBeDeleted(const std::shared_ptr<DZOApp>& app) = 0;
};
