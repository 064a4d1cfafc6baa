#pragma once
// The runtime's one registry and lock; private to this folder.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/runtime/Class.h"
#include "platform/runtime/Runtime.h"

namespace platform::runtime {

struct Class::Key {};

class Registry {
 public:
  static Registry& shared();

  // Guards every method table, protocol set and registration flag, and the maps below.
  std::shared_mutex mutex;

  Class& registerClass(ClassDefinition definition);
  Class* lookUp(std::string_view name);

  // Under an exclusive lock: a class and its metaclass, not registered, the name reserved.
  Class& makePair(std::string name, Class& superclass);
  static void markRegistered(Class& cls);

  std::map<std::string, Class*, std::less<>> byName;  // registered classes and reserved pairs
  std::map<std::type_index, Class*> byNativeType;
  Class* root = nullptr;

 private:
  Registry();
  Class& keep(std::shared_ptr<Class> cls);
  std::vector<std::shared_ptr<Class>> all_;  // classes are never destroyed
};

}  // namespace platform::runtime
