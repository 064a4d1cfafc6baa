/*
 * Runs method replacement and lookup one at a time on a single process-wide serial queue, checking
 * the arguments before entering it. swizzleClass and currentImplementationForClass both find the
 * method table through tableOwner, which is the metaclass for class selectors. Both throw
 * PreconditionFailure when the method is absent, and swizzleClass also requires a block of the
 * same signature before it replaces anything. selectorExistsInClass answers false instead of
 * throwing and does not go through the queue.
 */
#include "platform-utilities/DUUSwizzler.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"

using platform::PreconditionFailure;
using platform::format;

namespace {

platform::dispatch::Queue& swizzlerQueue() {
  // Created once and never freed, so the queue outlives other statics at exit.
  static auto* queue = new platform::dispatch::Queue(platform::dispatch::Queue::serial("com.duzeva.DUUSwizzler"));
  return *queue;
}

void requireClassAndSelector(const DUUSwizzler::Class* cls, std::string_view selector) {
  // The selector is checked first, so a call that lacks both reports the selector.
  if (selector.empty()) throw PreconditionFailure("The selector cannot be NULL");
  if (!cls) throw PreconditionFailure("The class cannot be Nil");
}

// The class whose method table holds the method: the metaclass for class methods.
DUUSwizzler::Class& tableOwner(DUUSwizzler::Class& cls, bool isClassSelector) {
  return isClassSelector ? cls.metaclass() : cls;
}

}  // namespace

DUUSwizzler::Imp DUUSwizzler::swizzleClass(Class* cls, std::string_view selector, bool isClassSelector, Imp block) {
  requireClassAndSelector(cls, selector);
  // Checked outside the queue, so a bad argument throws without waiting behind other swizzles.
  if (!block) throw PreconditionFailure("The block cannot be nil");
  return swizzlerQueue().syncResult([&]() -> Imp {
    Class& owner = tableOwner(*cls, isClassSelector);
    Imp found = owner.instanceMethod(selector);
    if (!found) {
      throw PreconditionFailure(format("You're attempting to swizzle a method that doesn't exist. (%@, %@)",
                                       cls->name(), selector));
    }
    // The replacement must take what senders send, or every later send would be refused.
    if (block->signature() != found->signature()) {
      throw PreconditionFailure(format("The block's signature %@ does not match the method's %@. (%@, %@)",
                                       block->signatureName(), found->signatureName(), cls->name(), selector));
    }
    return owner.replaceMethod(std::string(selector), std::move(block));
  });
}

DUUSwizzler::Imp DUUSwizzler::currentImplementationForClass(Class* cls, std::string_view selector,
                                                            bool isClassSelector) {
  requireClassAndSelector(cls, selector);
  return swizzlerQueue().syncResult([&]() -> Imp {
    // The same lookup swizzleClass does, run on the queue so that it waits for any replacement in
    // progress.
    Imp found = tableOwner(*cls, isClassSelector).instanceMethod(selector);
    if (!found) {
      throw PreconditionFailure(
          format("The Method for this class/selector combo doesn't exist (%@, %@).", cls->name(), selector));
    }
    return found;
  });
}

bool DUUSwizzler::selectorExistsInClass(std::string_view selector, Class* cls, bool isClassSelector) {
  if (!cls || selector.empty()) return false;
  return tableOwner(*cls, isClassSelector).instancesRespondTo(selector);
}

std::vector<std::shared_ptr<void>> DUUSwizzler::ivarObjectsForObject(const platform::runtime::Object& object) {
  std::vector<std::shared_ptr<void>> values;
  for (const auto& variable : object.getClass().instanceVariables()) {
    // Variables without a reader are skipped, and so are reads that come back empty.
    if (!variable.read) continue;
    if (auto value = variable.read(object)) values.push_back(std::move(value));
  }
  return values;
}
