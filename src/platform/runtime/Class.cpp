/*
 * Implements runtime classes: per-class method tables, protocol sets, superclass chains and
 * instance creation. Lookups walk superclass_ from this class upward, so a subclass's entry
 * shadows its ancestors'. Every method and protocol table is guarded by the single mutex of
 * Registry::shared(). Reads take it shared and changes take it exclusively, so changes to any
 * class serialize with lookups on all of them.
 */
#include "platform/runtime/Class.h"

#include <mutex>
#include <shared_mutex>

#include "platform/foundation/Exceptions.h"
#include "platform/runtime/Registry.h"

namespace platform::runtime {

Class::Class(const Key&, std::string name, Class* superclass, Class* metaclass, bool isMetaclass)
    : name_(std::move(name)), superclass_(superclass), isMetaclass_(isMetaclass) {
  // The root metaclass is its own class.
  class_.store(metaclass ? metaclass : this, std::memory_order_release);
}

bool Class::isRegistered() const {
  std::shared_lock lock(Registry::shared().mutex);
  return registered_;
}

// Reflexive: a class counts as a subclass of itself.
bool Class::isSubclassOf(const Class& other) const {
  for (const Class* c = this; c; c = c->superclass_) {
    if (c == &other) return true;
  }
  return false;
}

// The first match up the chain wins; nullptr when no class in the chain has the selector.
Imp Class::instanceMethod(std::string_view selector) const {
  std::shared_lock lock(Registry::shared().mutex);
  for (const Class* c = this; c; c = c->superclass_) {
    auto it = c->methods_.find(selector);
    if (it != c->methods_.end()) return it->second;
  }
  return nullptr;
}

// Looks only at this class's own table, ignoring superclasses.
Imp Class::ownMethod(std::string_view selector) const {
  std::shared_lock lock(Registry::shared().mutex);
  auto it = methods_.find(selector);
  return it == methods_.end() ? nullptr : it->second;
}

// Returns false and keeps the existing entry when this class already has the selector. An
// inherited method of that name doesn't block the add; the new entry then shadows it.
bool Class::addMethod(std::string selector, Imp imp) {
  PLATFORM_PRECONDITION(imp != nullptr, "A method needs an implementation");
  std::unique_lock lock(Registry::shared().mutex);
  return methods_.emplace(std::move(selector), std::move(imp)).second;
}

// Returns what the selector resolved to before the change (this class's own entry, else the
// nearest ancestor's, else nullptr), then sets this class's own entry. Ancestors' tables are
// untouched, and both steps run under one exclusive lock.
Imp Class::replaceMethod(std::string selector, Imp imp) {
  PLATFORM_PRECONDITION(imp != nullptr, "A method needs an implementation");
  std::unique_lock lock(Registry::shared().mutex);
  Imp previous;
  for (const Class* c = this; c && !previous; c = c->superclass_) {
    auto it = c->methods_.find(selector);
    if (it != c->methods_.end()) previous = it->second;
  }
  methods_.insert_or_assign(std::move(selector), std::move(imp));
  return previous;
}

void Class::addProtocol(std::string protocol) {
  std::unique_lock lock(Registry::shared().mutex);
  protocols_.insert(std::move(protocol));
}

// Protocols are inherited: a protocol added to any superclass counts.
bool Class::conformsTo(std::string_view protocol) const {
  std::shared_lock lock(Registry::shared().mutex);
  for (const Class* c = this; c; c = c->superclass_) {
    if (c->protocols_.count(protocol)) return true;
  }
  return false;
}

// Uses the nearest factory_ up the chain, so a class without one is built by an ancestor's factory
// and then given this class through setClass. Returns nullptr for a metaclass, when no class in
// the chain has a factory, or when the factory itself returns null.
std::shared_ptr<Object> Class::createInstance() const {
  Factory factory;
  for (const Class* c = this; c && !factory; c = c->superclass_) factory = c->factory_;  // set once, before use
  if (!factory || isMetaclass_) return nullptr;
  auto object = factory();
  if (object) object->setClass(const_cast<Class&>(*this));
  return object;
}

}  // namespace platform::runtime
