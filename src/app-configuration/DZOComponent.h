#pragma once
// What a library offers other libraries through an app's component container: for one protocol, when
// the instance is made (instantiation timing), what it depends on and the block that makes it.
//
// A protocol is an abstract C++ class that names itself:
//   class DZOInstallationsInterop {
//    public:
//     static constexpr const char* kProtocolName = "DZOInstallationsInterop";
//     virtual ~DZOInstallationsInterop() = default;
//     ...
//   };
// and instances are runtime objects that implement it (class X : public platform::runtime::Object,
// public DZOInstallationsInterop).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/Object.h"

class DZOComponentContainer;

class DZOProtocol {
 public:
  using ConformanceTest = std::function<bool(const platform::runtime::Object&)>;

  template <class Interface>
  static DZOProtocol of() {
    return DZOProtocol(Interface::kProtocolName, [](const platform::runtime::Object& instance) {
      return dynamic_cast<const Interface*>(&instance) != nullptr;
    });
  }

  DZOProtocol(std::string name, ConformanceTest conforms) : name_(std::move(name)), conforms_(std::move(conforms)) {}

  const std::string& name() const { return name_; }
  bool isConformedToBy(const platform::runtime::Object& instance) const { return conforms_ && conforms_(instance); }

 private:
  std::string name_;
  ConformanceTest conforms_;
};

enum class DZOInstantiationTiming : std::int64_t {
  Lazy = 0,               // on first request
  AlwaysEager = 1,        // right after the app is configured
  EagerInDefaultApp = 2,  // right after configuration of the default app, on first request in others
};

// Kept with the component for its readers; the container does not check dependencies: a missing one
// shows only when the creation block asks the container for it and gets nothing.
class DZODependency {
 public:
  static std::shared_ptr<DZODependency> dependencyWithProtocol(DZOProtocol protocol, bool isRequired = true) {
    return std::make_shared<DZODependency>(std::move(protocol), isRequired);
  }
  DZODependency(DZOProtocol protocol, bool isRequired) : protocol_(std::move(protocol)), isRequired_(isRequired) {}

  const DZOProtocol& protocol() const { return protocol_; }
  bool isRequired() const { return isRequired_; }

 private:
  DZOProtocol protocol_;
  bool isRequired_;
};

class DZOComponent {
 public:
  // Makes the instance (or answers nullptr); setting isCacheable keeps the instance in the container,
  // otherwise every request makes a new one.
  using CreationBlock =
      std::function<std::shared_ptr<platform::runtime::Object>(DZOComponentContainer& container, bool& isCacheable)>;

  static std::shared_ptr<DZOComponent> componentWithProtocol(DZOProtocol protocol, CreationBlock creationBlock) {
    return componentWithProtocol(std::move(protocol), DZOInstantiationTiming::Lazy, {}, std::move(creationBlock));
  }
  static std::shared_ptr<DZOComponent> componentWithProtocol(DZOProtocol protocol, DZOInstantiationTiming timing,
                                                             std::vector<std::shared_ptr<DZODependency>> dependencies,
                                                             CreationBlock creationBlock) {
    return std::make_shared<DZOComponent>(std::move(protocol), timing, std::move(dependencies),
                                          std::move(creationBlock));
  }
  DZOComponent(DZOProtocol protocol, DZOInstantiationTiming timing,
               std::vector<std::shared_ptr<DZODependency>> dependencies, CreationBlock creationBlock)
      : protocol_(std::move(protocol)),
        instantiationTiming_(timing),
        dependencies_(std::move(dependencies)),
        creationBlock_(std::move(creationBlock)) {}

  const DZOProtocol& protocol() const { return protocol_; }
  DZOInstantiationTiming instantiationTiming() const { return instantiationTiming_; }
  const std::vector<std::shared_ptr<DZODependency>>& dependencies() const { return dependencies_; }
  const CreationBlock& creationBlock() const { return creationBlock_; }

 private:
  DZOProtocol protocol_;
  DZOInstantiationTiming instantiationTiming_;
  std::vector<std::shared_ptr<DZODependency>> dependencies_;
  CreationBlock creationBlock_;
};
