#pragma once
// A class of the object runtime: a name, a superclass, a method table keyed by selector, the protocols
// it adopts and a factory. A class is itself an object; its class is its metaclass, whose method table
// holds the class methods. Classes are made by the registry (Runtime.h) and never destroyed.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Object.h"

namespace platform::runtime {

using Factory = std::function<std::shared_ptr<Object>()>;

// An object-typed instance variable, read from outside by name.
struct InstanceVariable {
  std::string name;
  std::function<std::shared_ptr<void>(const Object&)> read;  // empty pointer: the variable holds nothing
};

class Class final : public Object {
 public:
  const std::string& name() const { return name_; }
  Class* superclass() const { return superclass_; }
  // The class of this class object; its instance methods are this class's class methods.
  Class& metaclass() const { return getClass(); }
  bool isMetaclass() const { return isMetaclass_; }
  bool isRegistered() const;
  // True for this class and its subclasses.
  bool isSubclassOf(const Class& other) const;
  std::size_t instanceSize() const { return instanceSize_; }

  // The implementation a send to an instance dispatches to: this class's own, else the nearest
  // superclass's. Empty when no class in the chain has the selector.
  Imp instanceMethod(std::string_view selector) const;
  Imp ownMethod(std::string_view selector) const;
  bool instancesRespondTo(std::string_view selector) const { return instanceMethod(selector) != nullptr; }
  Imp classMethod(std::string_view selector) const { return metaclass().instanceMethod(selector); }

  // Adds an own method; false (and nothing changes) when this class already has its own method of
  // that name. An inherited method is overridden.
  bool addMethod(std::string selector, Imp imp);
  // Makes imp this class's own implementation of the selector and answers the implementation the class
  // dispatched to before (its own or an inherited one; empty when there was none), so that the new
  // implementation can call through. Superclasses keep theirs.
  Imp replaceMethod(std::string selector, Imp imp);

  void addProtocol(std::string protocol);
  // True when this class or a superclass adopts the protocol.
  bool conformsTo(std::string_view protocol) const;

  // A new instance from the nearest factory in the chain, with this class as its class; empty when no
  // class in the chain has a factory.
  std::shared_ptr<Object> createInstance() const;

  // This class's own object-typed instance variables, in declaration order.
  const std::vector<InstanceVariable>& instanceVariables() const { return instanceVariables_; }
  // Free-form metadata given at registration.
  const Value::Dict& info() const { return info_; }

  struct Key;  // only the registry makes classes
  Class(const Key&, std::string name, Class* superclass, Class* metaclass, bool isMetaclass);

 private:
  friend class Registry;
  void setMetaclass(Class& metaclass) { class_.store(&metaclass, std::memory_order_release); }
  std::string name_;
  Class* superclass_;
  bool isMetaclass_;
  std::size_t instanceSize_ = sizeof(Object);
  Factory factory_;
  std::vector<InstanceVariable> instanceVariables_;
  Value::Dict info_;
  // Guarded by the registry's lock.
  std::map<std::string, Imp, std::less<>> methods_;
  std::set<std::string, std::less<>> protocols_;
  bool registered_ = false;
};

}  // namespace platform::runtime
