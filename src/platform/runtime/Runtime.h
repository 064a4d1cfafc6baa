#pragma once
// The object runtime: a registry of classes by name, message sends that dispatch through the receiver's
// current class, and classes made at run time.
//
// Registration is explicit (registerAllComponents() at the top of main() and the set-up of tests); a
// class that was never registered simply looks up as absent. All functions may be called from any
// thread; no user code (factories, implementations) runs under the runtime's lock.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Class.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Object.h"

namespace platform::runtime {

// The root class every class descends from. Its one method, "description" (signature
// std::string()), answers "<ClassName: 0x…>" for an instance and the name for a class.
inline constexpr const char* kRootClassName = "Object";
inline constexpr const char* kDescriptionSelector = "description";

struct ClassDefinition {
  std::string name;
  Class* superclass = nullptr;  // empty: the root class
  Factory factory;              // empty: instances come from a superclass's factory, if any
  std::size_t instanceSize = 0;  // 0: the superclass's
  // The C++ type whose objects start out as instances of this class (Object's default constructor).
  std::optional<std::type_index> nativeType;
  std::vector<std::string> protocols;
  std::vector<std::pair<std::string, Imp>> instanceMethods;
  std::vector<std::pair<std::string, Imp>> classMethods;
  std::vector<InstanceVariable> instanceVariables;
  Value::Dict info;
};

// A definition for the C++ type T (a subclass of Object): its size, its native type and, when T can be
// made without arguments, a factory.
template <class T>
ClassDefinition classDefinition(std::string name, Class* superclass = nullptr) {
  static_assert(std::is_base_of_v<Object, T>, "runtime classes describe subclasses of Object");
  ClassDefinition definition;
  definition.name = std::move(name);
  definition.superclass = superclass;
  definition.instanceSize = sizeof(T);
  definition.nativeType = std::type_index(typeid(T));
  if constexpr (std::is_default_constructible_v<T>) {
    definition.factory = [] { return std::static_pointer_cast<Object>(std::make_shared<T>()); };
  }
  return definition;
}

// Throws PreconditionFailure when the name is taken or the native type already has a class.
Class& registerClass(ClassDefinition definition);
// Empty when no registered class has the name (class pairs count once registered).
Class* lookUpClass(std::string_view name);
Class& rootClass();
Class* classForNativeType(const std::type_info& type);

// A new subclass of superclass, not yet visible to lookUpClass; empty when the name is taken (by a
// registered class or another pair). Methods may be added before or after registerClassPair.
Class* allocateClassPair(Class& superclass, std::string name);
void registerClassPair(Class& cls);

[[noreturn]] void throwUnrecognizedSelector(const Object& receiver, std::string_view selector);

// Sends a message: runs the implementation the receiver's class dispatches the selector to. Throws
// NamedException "NSInvalidArgumentException" when no class in the chain has the selector, and
// PreconditionFailure when Sig is not the implementation's signature.
//   send<void(Notification)>(*delegate, "applicationDidFinishLaunching:", note);
//   send<std::string()>(object, "description");
template <class Sig, class... Args>
auto send(Object& receiver, std::string_view selector, Args&&... args) {
  Imp imp = receiver.getClass().instanceMethod(selector);
  if (!imp) throwUnrecognizedSelector(receiver, selector);
  return imp->call<Sig>(receiver, std::forward<Args>(args)...);
}

}  // namespace platform::runtime
