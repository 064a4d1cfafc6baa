#pragma once
// The base of every object that takes part in the object runtime: it carries its current class (which
// decides how messages sent to it are dispatched and may change while it lives) and the values other
// components attach to it.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

#include "platform/foundation/Value.h"

namespace platform::runtime {

class Class;

// How an attached object is held. Attached Values are always copies.
enum class Association { Strong, Weak };

class Object : public std::enable_shared_from_this<Object> {
 public:
  // The class is the one registered for the object's C++ type (see ClassDefinition::nativeType),
  // else the root class; it is resolved on first use, after construction.
  Object() = default;
  explicit Object(Class& cls) : class_(&cls) {}
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Class& getClass() const;
  // Answers the previous class. Throws PreconditionFailure for a metaclass or when this is a class.
  Class& setClass(Class& cls);

  bool respondsTo(std::string_view selector) const;
  bool isKindOf(const Class& cls) const;
  bool conformsTo(std::string_view protocol) const;
  // What the "description" message answers.
  std::string description();

  // One key holds one thing: setting a value or an object replaces what the key held.
  void setAssociatedValue(std::string_view key, Value value);
  std::optional<Value> associatedValue(std::string_view key) const;
  template <class T>
  void setAssociatedObject(std::string_view key, std::shared_ptr<T> object,
                           Association association = Association::Strong) {
    setAssociatedErased(key, std::shared_ptr<void>(std::const_pointer_cast<std::remove_const_t<T>>(object)), typeid(T),
                        association);
  }
  // Empty when the key holds nothing, a weakly held object that is gone, or something other than a T.
  template <class T>
  std::shared_ptr<T> associatedObject(std::string_view key) const {
    return std::static_pointer_cast<T>(associatedErased(key, typeid(T)));
  }
  void removeAssociated(std::string_view key);

 private:
  friend class Class;
  struct Attached {
    std::variant<Value, std::shared_ptr<void>, std::weak_ptr<void>> held;
    const std::type_info* type = nullptr;
  };
  void setAssociatedErased(std::string_view key, std::shared_ptr<void> object, const std::type_info& type,
                           Association association);
  std::shared_ptr<void> associatedErased(std::string_view key, const std::type_info& type) const;
  void replaceAttached(std::string_view key, std::optional<Attached> attached);

  mutable std::atomic<Class*> class_{nullptr};
  mutable std::mutex attachedMutex_;
  std::map<std::string, Attached, std::less<>> attached_;
};

}  // namespace platform::runtime
