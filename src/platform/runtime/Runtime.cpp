/*
 * Implements the one class registry and the free functions over it. The registry is made once,
 * never deleted, and starts with the root class and its metaclass. registerClass and
 * allocateClassPair both build a class and its metaclass through makePair under the exclusive
 * lock. A pair becomes visible to lookUpClass only once markRegistered flags both halves. Lookups
 * take the shared lock.
 */
#include "platform/runtime/Runtime.h"

#include <mutex>
#include <shared_mutex>

#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"
#include "platform/runtime/Registry.h"

namespace platform::runtime {

Registry& Registry::shared() {
  // Never deleted, so references to classes stay valid until the process ends.
  static auto* registry = new Registry;
  return *registry;
}

Registry::Registry() {
  // The root metaclass descends from the root class, so classes answer the root's instance methods.
  Class& rootClass = keep(std::make_shared<Class>(Class::Key{}, kRootClassName, nullptr, nullptr, false));
  Class& rootMeta = keep(std::make_shared<Class>(Class::Key{}, kRootClassName, &rootClass, nullptr, true));
  rootClass.setMetaclass(rootMeta);
  // The one root method answers the name when the receiver is a class object, and the address form
  // otherwise.
  rootClass.methods_.emplace(kDescriptionSelector, implementation([](Object& self) -> std::string {
                               if (auto* cls = dynamic_cast<Class*>(&self)) return cls->name();
                               return format("<%@: %p>", self.getClass().name(), static_cast<const void*>(&self));
                             }));
  markRegistered(rootClass);
  byName.emplace(kRootClassName, &rootClass);
  root = &rootClass;
}

Class& Registry::keep(std::shared_ptr<Class> cls) {
  all_.push_back(std::move(cls));
  return *all_.back();
}

Class& Registry::makePair(std::string name, Class& superclass) {
  Class& rootMeta = root->metaclass();
  // The new metaclass descends from the superclass's metaclass, and its own class is the root
  // metaclass. For example, meta(Foo) under Object descends from meta(Object), which in turn
  // descends from Object.
  Class& meta = keep(std::make_shared<Class>(Class::Key{}, name, &superclass.metaclass(), &rootMeta, true));
  Class& cls = keep(std::make_shared<Class>(Class::Key{}, name, &superclass, &meta, false));
  // The size starts as the superclass's; registerClass replaces it when the definition gives a
  // nonzero size.
  cls.instanceSize_ = superclass.instanceSize_;
  // The name is taken from this point on, even before registration.
  byName.emplace(std::move(name), &cls);
  return cls;
}

void Registry::markRegistered(Class& cls) {
  cls.registered_ = true;
  cls.metaclass().registered_ = true;
}

Class& Registry::registerClass(ClassDefinition definition) {
  auto& registry = *this;
  std::unique_lock lock(registry.mutex);
  // Both checks run before makePair, so a definition refused for its name or native type leaves
  // the registry unchanged.
  PLATFORM_PRECONDITION(!registry.byName.count(definition.name),
                        "A class named " + definition.name + " already exists");
  PLATFORM_PRECONDITION(!definition.nativeType || !registry.byNativeType.count(*definition.nativeType),
                        "The C++ type of " + definition.name + " already has a class");
  Class* superclass = definition.superclass ? definition.superclass : registry.root;
  PLATFORM_PRECONDITION(!superclass->isMetaclass(), "A superclass cannot be a metaclass");
  Class& cls = registry.makePair(definition.name, *superclass);
  if (definition.instanceSize) cls.instanceSize_ = definition.instanceSize;
  cls.factory_ = std::move(definition.factory);
  cls.instanceVariables_ = std::move(definition.instanceVariables);
  cls.info_ = std::move(definition.info);
  for (auto& protocol : definition.protocols) cls.protocols_.insert(std::move(protocol));
  for (auto& [selector, imp] : definition.instanceMethods) {
    PLATFORM_PRECONDITION(imp != nullptr, "A method needs an implementation");
    // Because insert_or_assign is used, a later entry with the same selector in the definition
    // replaces an earlier one.
    cls.methods_.insert_or_assign(std::move(selector), std::move(imp));
  }
  Class& meta = cls.metaclass();
  for (auto& [selector, imp] : definition.classMethods) {
    PLATFORM_PRECONDITION(imp != nullptr, "A method needs an implementation");
    meta.methods_.insert_or_assign(std::move(selector), std::move(imp));
  }
  // The native type and the registered flags are set under the same exclusive lock, so a reader
  // holding the shared lock never sees one without the other.
  if (definition.nativeType) registry.byNativeType.emplace(*definition.nativeType, &cls);
  Registry::markRegistered(cls);
  return cls;
}

Class* Registry::lookUp(std::string_view name) {
  std::shared_lock lock(mutex);
  auto it = byName.find(name);
  // A name reserved by an unregistered pair answers null, as if absent.
  return it != byName.end() && it->second->registered_ ? it->second : nullptr;
}

Class& registerClass(ClassDefinition definition) { return Registry::shared().registerClass(std::move(definition)); }

Class* lookUpClass(std::string_view name) { return Registry::shared().lookUp(name); }

Class& rootClass() { return *Registry::shared().root; }

Class* classForNativeType(const std::type_info& type) {
  auto& registry = Registry::shared();
  std::shared_lock lock(registry.mutex);
  auto it = registry.byNativeType.find(std::type_index(type));
  return it == registry.byNativeType.end() ? nullptr : it->second;
}

Class* allocateClassPair(Class& superclass, std::string name) {
  PLATFORM_PRECONDITION(!superclass.isMetaclass(), "A superclass cannot be a metaclass");
  auto& registry = Registry::shared();
  std::unique_lock lock(registry.mutex);
  // An empty name, or one already in byName (registered or only reserved), answers null rather
  // than throwing.
  if (name.empty() || registry.byName.count(name)) return nullptr;
  return &registry.makePair(std::move(name), superclass);
}

void registerClassPair(Class& cls) {
  PLATFORM_PRECONDITION(!cls.isMetaclass(), "A metaclass is registered with its class");
  std::unique_lock lock(Registry::shared().mutex);
  // Only the flags change here; byName has held the pair since allocateClassPair.
  Registry::markRegistered(cls);
}

void throwUnrecognizedSelector(const Object& receiver, std::string_view selector) {
  // The sign and wording depend on whether the receiver is a class object, giving "+[Foo bar] …
  // sent to class" or "-[Foo bar] … sent to instance". For a class, getClass() is its metaclass,
  // which carries the same name.
  bool isClass = dynamic_cast<const Class*>(&receiver) != nullptr;
  throw NamedException("NSInvalidArgumentException",
                       format("%@[%@ %@]: unrecognized selector sent to %@ %p", isClass ? "+" : "-",
                              receiver.getClass().name(), selector, isClass ? "class" : "instance",
                              static_cast<const void*>(&receiver)));
}

}  // namespace platform::runtime
