#pragma once
// Replaces one method of a class of the object runtime (an instance method, or a class method on the
// metaclass), reads a method's current implementation, tests whether a class has a method, and lists
// the objects an object's instance variables hold. Replacements and lookups run one at a time on the
// serial queue "com.duzeva.DUUSwizzler", so two components never swap the same method at once.
//
// A violated precondition (no class, no selector, no such method, a block of another signature) throws
// platform::PreconditionFailure with its message. None of these may be called from a task already
// running on the swizzler's queue.
#include <memory>
#include <string_view>
#include <vector>

#include "platform/runtime/Runtime.h"

class DUUSwizzler {
 public:
  using Class = platform::runtime::Class;
  using Imp = platform::runtime::Imp;

  // The block is an implementation (platform::runtime::implementation) that takes the receiver first,
  // then the method's arguments. It becomes the class's own implementation (a method the class only
  // inherited becomes its own; the superclass keeps its). Answers the implementation the class
  // dispatched to before, so that the block can call through to it.
  static Imp swizzleClass(Class* cls, std::string_view selector, bool isClassSelector, Imp block);
  static Imp currentImplementationForClass(Class* cls, std::string_view selector, bool isClassSelector);
  // Inherited methods count.
  static bool selectorExistsInClass(std::string_view selector, Class* cls, bool isClassSelector);
  // The non-empty values of the object-typed instance variables of the object's own class, in
  // declaration order.
  static std::vector<std::shared_ptr<void>> ivarObjectsForObject(const platform::runtime::Object& object);
};
