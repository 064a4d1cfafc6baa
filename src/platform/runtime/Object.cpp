/*
 * Resolves an object's class on first use and lets it be swapped later, and forwards respondsTo,
 * isKindOf, conformsTo and description to whatever class is current. Attachments live in one map
 * guarded by attachedMutex_. Every write goes through replaceAttached. Reads hold the same mutex
 * while they copy a Value out or lock a weak pointer.
 */
#include "platform/runtime/Object.h"

#include "platform/foundation/Exceptions.h"
#include "platform/runtime/Runtime.h"

namespace platform::runtime {

Object::~Object() = default;

Class& Object::getClass() const {
  // A null pointer means no class was given at construction and none has been resolved yet.
  Class* cls = class_.load(std::memory_order_acquire);
  if (cls) return *cls;
  // The lookup uses the object's dynamic C++ type; a type with no registered class gets the root
  // class.
  Class* resolved = classForNativeType(typeid(*this));
  if (!resolved) resolved = &rootClass();
  // Another thread may have resolved or set the class meanwhile; its answer stands.
  if (class_.compare_exchange_strong(cls, resolved, std::memory_order_acq_rel)) return *resolved;
  // When the exchange fails, compare_exchange_strong has already loaded the other thread's class
  // into cls.
  return *cls;
}

Class& Object::setClass(Class& cls) {
  PLATFORM_PRECONDITION(!cls.isMetaclass(), "An object's class cannot be a metaclass");
  PLATFORM_PRECONDITION(dynamic_cast<const Class*>(this) == nullptr, "The class of a class cannot be changed");
  // Resolving first ensures the exchange below answers the class the object had before, and never
  // null when no class had been set yet.
  getClass();
  return *class_.exchange(&cls, std::memory_order_acq_rel);
}

bool Object::respondsTo(std::string_view selector) const { return getClass().instancesRespondTo(selector); }

bool Object::isKindOf(const Class& cls) const { return getClass().isSubclassOf(cls); }

bool Object::conformsTo(std::string_view protocol) const { return getClass().conformsTo(protocol); }

std::string Object::description() { return send<std::string()>(*this, kDescriptionSelector); }

void Object::setAssociatedValue(std::string_view key, Value value) {
  replaceAttached(key, Attached{std::move(value), nullptr});
}

std::optional<Value> Object::associatedValue(std::string_view key) const {
  std::lock_guard lock(attachedMutex_);
  auto it = attached_.find(key);
  if (it == attached_.end()) return std::nullopt;
  // A key that holds an attached object rather than a Value reads as absent here.
  if (auto* value = std::get_if<Value>(&it->second.held)) return *value;
  return std::nullopt;
}

void Object::setAssociatedErased(std::string_view key, std::shared_ptr<void> object, const std::type_info& type,
                                 Association association) {
  // An empty pointer clears the key, the same as removeAssociated.
  if (!object) {
    replaceAttached(key, std::nullopt);
    return;
  }
  Attached attached;
  attached.type = &type;
  if (association == Association::Strong) {
    attached.held = std::move(object);
  } else {
    // Only a weak_ptr is kept, so the object may die; reading the key then answers empty.
    attached.held = std::weak_ptr<void>(object);
  }
  replaceAttached(key, std::move(attached));
}

std::shared_ptr<void> Object::associatedErased(std::string_view key, const std::type_info& type) const {
  std::lock_guard lock(attachedMutex_);
  auto it = attached_.find(key);
  // The type must equal the one recorded when the key was set, so asking for a base of the stored
  // type answers empty. A key holding a Value has no recorded type and also answers empty.
  if (it == attached_.end() || !it->second.type || *it->second.type != type) return nullptr;
  if (auto* strong = std::get_if<std::shared_ptr<void>>(&it->second.held)) return *strong;
  if (auto* weak = std::get_if<std::weak_ptr<void>>(&it->second.held)) return weak->lock();
  return nullptr;
}

void Object::removeAssociated(std::string_view key) { replaceAttached(key, std::nullopt); }

void Object::replaceAttached(std::string_view key, std::optional<Attached> attached) {
  // What the key held is released after the lock, so that its destructor may touch this object.
  std::optional<Attached> previous;
  {
    std::lock_guard lock(attachedMutex_);
    auto it = attached_.find(key);
    if (it != attached_.end()) {
      previous = std::move(it->second);
      if (attached) {
        it->second = std::move(*attached);
      } else {
        attached_.erase(it);
      }
    } else if (attached) {
      attached_.emplace(std::string(key), std::move(*attached));
    }
  }
}

}  // namespace platform::runtime
