// The method swizzler on the object runtime.
#include "platform-utilities/DUUSwizzler.h"

#include <gtest/gtest.h>

#include "platform/foundation/Exceptions.h"

namespace {

using platform::PreconditionFailure;
using namespace platform::runtime;

// The two fields are exposed to the runtime as instance variables by greeterClass.
class Greeter : public Object {
 public:
  std::shared_ptr<std::string> first;
  std::shared_ptr<std::string> second;
};

// The static reference is bound once by the lambda, so TestGreeter is registered on first use
// only: greet answers "base", make answers "made", and each instance-variable getter hands its
// field out as a shared_ptr<void>.
Class& greeterClass() {
  static Class& cls = []() -> Class& {
    auto definition = classDefinition<Greeter>("TestGreeter");
    definition.instanceMethods = {{"greet", implementation([](Object&) { return std::string("base"); })}};
    definition.classMethods = {{"make", implementation([](Object&) { return std::string("made"); })}};
    definition.instanceVariables = {
        {"first", [](const Object& o) { return std::static_pointer_cast<void>(dynamic_cast<const Greeter&>(o).first); }},
        {"second", [](const Object& o) { return std::static_pointer_cast<void>(dynamic_cast<const Greeter&>(o).second); }},
    };
    return registerClass(std::move(definition));
  }();
  return cls;
}

// Calling greeterClass() while defining the subclass registers the base first; the subclass
// defines no methods, so everything is inherited.
Class& subGreeterClass() {
  static Class& cls = []() -> Class& {
    ClassDefinition definition;
    definition.name = "TestSubGreeter";
    definition.superclass = &greeterClass();
    return registerClass(std::move(definition));
  }();
  return cls;
}

// The message is sent to a freshly created instance, so each call sees the class's current
// implementation.
std::string greet(Class& cls) { return send<std::string()>(*cls.createInstance(), "greet"); }

TEST(Swizzler, ReplacingAnInheritedMethodChangesOnlyTheSubclassAndCanCallThrough) {
  Class& base = greeterClass();
  Class& sub = subGreeterClass();
  Imp original = DUUSwizzler::currentImplementationForClass(&base, "greet", false);
  auto previous = std::make_shared<Imp>();
  // previous is shared so the replacement, built before swizzleClass returns, can call through to
  // whatever implementation it is later given.
  Imp replacement = implementation([previous](Object& self) { return "swizzled " + (*previous)->call<std::string()>(self); });
  *previous = DUUSwizzler::swizzleClass(&sub, "greet", false, replacement);
  // Swizzling the subclass returns the implementation it inherited, which is the base's.
  EXPECT_EQ(*previous, original);
  EXPECT_EQ(greet(sub), "swizzled base");
  // The replacement was installed on the subclass only, so the base still answers "base".
  EXPECT_EQ(greet(base), "base");
  EXPECT_EQ(DUUSwizzler::currentImplementationForClass(&sub, "greet", false), replacement);
  EXPECT_EQ(DUUSwizzler::currentImplementationForClass(&base, "greet", false), original);

  // Class methods live on the metaclass.
  DUUSwizzler::swizzleClass(&sub, "make", true, implementation([](Object&) { return std::string("remade"); }));
  // Passing true targets the metaclass, so the class method changes for the subclass alone.
  EXPECT_EQ(send<std::string()>(sub, "make"), "remade");
  EXPECT_EQ(send<std::string()>(base, "make"), "made");
}

TEST(Swizzler, AnswersWhichSelectorsExistWithInheritance) {
  Class& sub = subGreeterClass();
  // make is found only on the class side and greet only on the instance side, both through
  // inheritance; a null class answers false instead of failing.
  EXPECT_TRUE(DUUSwizzler::selectorExistsInClass("make", &sub, true));
  EXPECT_FALSE(DUUSwizzler::selectorExistsInClass("make", &sub, false));
  EXPECT_TRUE(DUUSwizzler::selectorExistsInClass("greet", &sub, false));
  EXPECT_FALSE(DUUSwizzler::selectorExistsInClass("greet", &sub, true));
  EXPECT_FALSE(DUUSwizzler::selectorExistsInClass("greet", nullptr, false));
}

TEST(Swizzler, PreconditionsAreRefusedWithTheirMessages) {
  Class& base = greeterClass();
  auto block = implementation([](Object&) { return std::string(); });
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { DUUSwizzler::swizzleClass(&base, "", false, block); }, "The selector cannot be NULL"},
      {[&] { DUUSwizzler::swizzleClass(nullptr, "greet", false, block); }, "The class cannot be Nil"},
      {[&] { DUUSwizzler::swizzleClass(&base, "missing", false, block); },
       "You're attempting to swizzle a method that doesn't exist. (TestGreeter, missing)"},
      {[&] { DUUSwizzler::currentImplementationForClass(&base, "missing", false); },
       "The Method for this class/selector combo doesn't exist (TestGreeter, missing)."},
      {[&] { DUUSwizzler::swizzleClass(&base, "greet", false, implementation([](Object&, int) { return 0; })); },
       "The block's signature int (int) does not match the method's "},
  };
  // Each case must throw PreconditionFailure; only the message prefix is compared, since some
  // messages continue past the expected text.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no precondition failure for: " << c.message;
    } catch (const PreconditionFailure& failure) {
      EXPECT_EQ(std::string(failure.what()).substr(0, c.message.size()), c.message) << failure.what();
    }
  }
  // None of the refused attempts changed the base implementation.
  EXPECT_EQ(greet(base), "base");
}

TEST(Swizzler, ListsTheObjectsHeldInInstanceVariables) {
  auto greeter = std::dynamic_pointer_cast<Greeter>(greeterClass().createInstance());
  greeter->second = std::make_shared<std::string>("held");
  // Only the non-null field is listed, since first was never set.
  auto values = DUUSwizzler::ivarObjectsForObject(*greeter);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(*std::static_pointer_cast<std::string>(values[0]), "held");
}

}  // namespace
