/*
 * Tests a runtime in which classes are registered from definitions that map selector strings to
 * implementations wrapped from C++ member functions or lambdas. An object takes its class from its
 * C++ type, or from setClass. A send looks the selector up through the class and its superclasses,
 * checks the call's signature against the implementation, then calls it. The tests cover replacing
 * and adding methods, class methods held in metaclasses, class pairs that are allocated and then
 * registered, refused sends, associated values and objects, and replacement racing with sends. The
 * class registry is process-wide and names must be unique, so TestDelegate is registered once and
 * shared, and every plainClass call uses a fresh name.
 */
#include "platform/runtime/Runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/foundation/Exceptions.h"

namespace {

using platform::NamedException;
using platform::PreconditionFailure;
using platform::Value;
using namespace platform::runtime;

// An application delegate as the launch code will drive it.
class Delegate : public Object {
 public:
  // Records each handler call in order, so tests can see whether the real implementation ran
  // beneath a replacement or a proxy.
  std::vector<std::string> calls;

  void didFinishLaunching(const std::string& notificationName) { calls.push_back("launched:" + notificationName); }
  // Returns true only for a non-empty list, so the two sends in a test can be told apart by
  // result: one URL gives true and "open:1", an empty list gives false and "open:0".
  bool openURLs(const Value::Array& urls) {
    calls.push_back("open:" + std::to_string(urls.size()));
    return !urls.empty();
  }
  std::string title() const { return "delegate"; }
};

// Has no class registered for its type, so its instances report the root class. It also serves as
// the wrong C++ type when a Delegate implementation is sent to it.
class Unrelated : public Object {};

// A function-local static registers TestDelegate once per process. A second registerClass with
// this name, or with the Delegate type, throws PreconditionFailure.
Class& delegateClass() {
  static Class& cls = [&]() -> Class& {
    // Binding the definition to Delegate lets createInstance build a Delegate. It also lets a
    // Delegate made with make_shared report this class.
    auto definition = classDefinition<Delegate>("TestDelegate");
    definition.protocols = {"NSApplicationDelegate"};
    definition.instanceMethods = {
        {"applicationDidFinishLaunching:", implementation(&Delegate::didFinishLaunching)},
        {"application:openURLs:", implementation(&Delegate::openURLs)},
        {"title", implementation(&Delegate::title)},
    };
    // A class method receives the class object as self, so the lambda takes Object& and ignores
    // it.
    definition.classMethods = {{"sharedDelegate", implementation([](Object&) { return std::string("shared"); })}};
    return registerClass(std::move(definition));
  }();
  return cls;
}

// A class of plain objects, without a C++ type of its own.
Class& plainClass(std::string name) {
  // Carries only a name and a factory. The factory builds Unrelated objects, so createInstance
  // works even though the class is bound to no C++ type. The name must not already be registered.
  ClassDefinition definition;
  definition.name = std::move(name);
  definition.factory = [] { return std::make_shared<Unrelated>(); };
  return registerClass(std::move(definition));
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
// returns a value. A failed cast is recorded and a null pointer comes back.
std::shared_ptr<Delegate> makeDelegate() {
  auto object = std::dynamic_pointer_cast<Delegate>(delegateClass().createInstance());
  EXPECT_TRUE(object);
  return object;
}

TEST(Runtime, ReplacedMethodIsDispatchedToAndCanCallThroughThePrevious) {
  auto delegate = makeDelegate();
  auto other = makeDelegate();
  Class& cls = delegateClass();

  std::vector<std::string> seen;
  // Captured by reference and filled in only once replaceMethod returns the displaced
  // implementation. The replacement reads it at call time, not at capture time.
  Imp previous;
  Imp replacement = implementation([&](Delegate& self, const Value::Array& urls) {
    seen.push_back("swizzled");
    // Calling through the previous implementation reaches Delegate::openURLs, which is why calls
    // still gains "open:N" under the replacement.
    return previous->call<bool(Value::Array)>(self, urls);
  });
  previous = cls.replaceMethod("application:openURLs:", replacement);
  ASSERT_TRUE(previous);
  EXPECT_EQ(cls.instanceMethod("application:openURLs:"), replacement);

  Value::Array urls{Value("mirelon-x://open")};
  // Both sends pass through the replacement: one URL makes the real method return true, the empty
  // list makes it return false, and seen gets one "swizzled" for each send.
  EXPECT_TRUE(send<bool(Value::Array)>(*delegate, "application:openURLs:", urls));
  EXPECT_FALSE(send<bool(Value::Array)>(*other, "application:openURLs:", Value::Array{}));
  EXPECT_EQ(seen, (std::vector<std::string>{"swizzled", "swizzled"}));
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"open:1"});
  EXPECT_EQ(other->calls, std::vector<std::string>{"open:0"});

  // Putting the previous one back answers the replacement, and sends no longer pass through it.
  EXPECT_EQ(cls.replaceMethod("application:openURLs:", previous), replacement);
  // With the previous implementation back in place, the send reaches Delegate::openURLs directly,
  // so seen stays at two entries.
  send<bool(Value::Array)>(*delegate, "application:openURLs:", urls);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Runtime, ReplacingAnInheritedMethodChangesOnlyTheSubclass) {
  Class& base = delegateClass();
  // The subclass has no methods or C++ type of its own. Because the Delegate& title replacement
  // runs on its instance below, createInstance must build a Delegate.
  ClassDefinition definition;
  definition.name = "TestDelegateSubclass";
  definition.superclass = &base;
  Class& sub = registerClass(std::move(definition));
  auto object = sub.createInstance();
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->isKindOf(base));

  // Replacing a selector the subclass only inherits installs a method on the subclass. The call
  // returns the inherited implementation, base's own entry, and base keeps it.
  Imp inherited = sub.replaceMethod("title", implementation([](Delegate&) { return std::string("sub"); }));
  EXPECT_EQ(inherited, base.ownMethod("title"));
  EXPECT_EQ(send<std::string()>(*object, "title"), "sub");
  // A plain TestDelegate still answers "delegate", so the replacement reached only the subclass.
  EXPECT_EQ(send<std::string()>(*makeDelegate(), "title"), "delegate");

  // Class methods live in the metaclass and are inherited the same way.
  EXPECT_EQ(send<std::string()>(sub, "sharedDelegate"), "shared");
  // Class methods are replaced through the subclass's metaclass, so base's metaclass entry, and
  // base's answer, stay unchanged.
  sub.metaclass().replaceMethod("sharedDelegate", implementation([](Object&) { return std::string("sub shared"); }));
  EXPECT_EQ(send<std::string()>(sub, "sharedDelegate"), "sub shared");
  EXPECT_EQ(send<std::string()>(base, "sharedDelegate"), "shared");
  // instancesRespondTo on a metaclass asks about class methods, so sharedDelegate appears there
  // but not among TestDelegate's instance methods.
  EXPECT_TRUE(base.metaclass().instancesRespondTo("sharedDelegate"));
  EXPECT_FALSE(base.instancesRespondTo("sharedDelegate"));
}

TEST(Runtime, DynamicSubclassOverridesOneSelectorAndInheritsTheRest) {
  Class& real = delegateClass();
  auto delegate = makeDelegate();
  auto untouched = makeDelegate();

  // The pair stays unregistered until registerClassPair. Meanwhile lookUpClass misses it, and a
  // second allocation under the same name returns nullptr.
  Class* proxy = allocateClassPair(real, "DUU_TestDelegate-1");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(allocateClassPair(real, "DUU_TestDelegate-1"), nullptr);
  EXPECT_EQ(lookUpClass("DUU_TestDelegate-1"), nullptr);

  std::vector<std::string> intercepted;
  // addMethod succeeds when the pair has no method of its own for the selector, even though the
  // real class has one. The second add of the same selector returns false.
  EXPECT_TRUE(proxy->addMethod("applicationDidFinishLaunching:",
                               implementation([&](Object& self, const std::string& name) {
                                 intercepted.push_back(name);
                                 // Reaches the real behaviour through the real class's table.
                                 // Sending to self would dispatch to this same method again.
                                 real.instanceMethod("applicationDidFinishLaunching:")
                                     ->call<void(std::string)>(self, name);
                               })));
  EXPECT_FALSE(proxy->addMethod("applicationDidFinishLaunching:",
                                implementation([](Object&, const std::string&) {})));
  EXPECT_TRUE(proxy->addMethod("application:continueUserActivity:",
                               implementation([](Object&, const std::string&) { return false; })));
  // Registration makes the name visible to lookUpClass. The pair's instance size equals the real
  // class's.
  registerClassPair(*proxy);
  EXPECT_EQ(lookUpClass("DUU_TestDelegate-1"), proxy);
  EXPECT_EQ(proxy->instanceSize(), real.instanceSize());

  // setClass returns the class the object had and moves only this instance; untouched keeps the
  // real class.
  EXPECT_EQ(&delegate->setClass(*proxy), &real);
  EXPECT_EQ(&delegate->getClass(), proxy);
  // The send dispatches through the pair: the intercepting method logs the name, then
  // Delegate::didFinishLaunching appends "launched:didFinishLaunching".
  send<void(std::string)>(*delegate, "applicationDidFinishLaunching:", "didFinishLaunching");
  EXPECT_EQ(intercepted, std::vector<std::string>{"didFinishLaunching"});
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"launched:didFinishLaunching"});
  // Selectors the pair does not define fall through to the real class. The conformance and the
  // protocol list are inherited the same way.
  EXPECT_TRUE(send<bool(Value::Array)>(*delegate, "application:openURLs:", Value::Array{Value("x")}));
  EXPECT_TRUE(delegate->respondsTo("application:continueUserActivity:"));
  EXPECT_TRUE(delegate->conformsTo("NSApplicationDelegate"));
  // Until the pair defines description, the default one prints the object's current class name and
  // a hex address.
  EXPECT_EQ(delegate->description().rfind("<DUU_TestDelegate-1: 0x", 0), 0u) << delegate->description();

  // Other instances of the real class are not affected.
  EXPECT_FALSE(untouched->respondsTo("application:continueUserActivity:"));
  send<void(std::string)>(*untouched, "applicationDidFinishLaunching:", "x");
  EXPECT_EQ(intercepted.size(), 1u);

  // A description that names the real class, as a proxy installs it.
  proxy->addMethod("description", implementation([&](Object& self) {
                     return "<" + real.name() + ": " + std::to_string(reinterpret_cast<std::uintptr_t>(&self)) + ">";
                   }));
  EXPECT_EQ(delegate->description().rfind("<TestDelegate: ", 0), 0u);

  // An instance made from the pair is the real C++ type with the pair as its class.
  auto made = proxy->createInstance();
  ASSERT_TRUE(std::dynamic_pointer_cast<Delegate>(made));
  EXPECT_EQ(&made->getClass(), proxy);
}

TEST(Runtime, UnknownClassesLookUpAsAbsentAndNamesAreUnique) {
  EXPECT_EQ(lookUpClass("ADClient"), nullptr);
  EXPECT_EQ(lookUpClass(""), nullptr);
  EXPECT_EQ(lookUpClass("TestDelegate"), &delegateClass());
  EXPECT_EQ(lookUpClass(kRootClassName), &rootClass());
  // Refused both because the name is taken and because Delegate is already bound to a class.
  // allocateClassPair signals a taken name by returning nullptr instead of throwing.
  EXPECT_THROW(registerClass(classDefinition<Unrelated>("TestDelegate")), PreconditionFailure);
  EXPECT_THROW(registerClass(classDefinition<Delegate>("AnotherName")), PreconditionFailure);  // type has a class
  EXPECT_EQ(allocateClassPair(rootClass(), "TestDelegate"), nullptr);
}

TEST(Runtime, ObjectsTakeTheClassOfTheirCppType) {
  // Ensures TestDelegate is registered whatever order the tests run in, since the Delegate made
  // next must find its class.
  delegateClass();
  auto direct = std::make_shared<Delegate>();
  EXPECT_EQ(&direct->getClass(), &delegateClass());
  auto plain = std::make_shared<Unrelated>();
  EXPECT_EQ(&plain->getClass(), &rootClass());
  // The root class's name, "Object", leads the default description.
  EXPECT_EQ(plain->description().rfind("<Object: 0x", 0), 0u);
  EXPECT_EQ(delegateClass().description(), "TestDelegate");
}

TEST(Runtime, BadSendsAreRefusedWithClearErrors) {
  auto delegate = makeDelegate();
  // A try block rather than EXPECT_THROW, so the exception's name and reason can be checked.
  // FAIL() is reached only if the send did not throw.
  try {
    send<void()>(*delegate, "noSuchSelector");
    FAIL();
  } catch (const NamedException& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    // The reason names the receiver's class and the selector in instance-method form, then the
    // instance address in hex.
    EXPECT_EQ(e.reason().rfind("-[TestDelegate noSuchSelector]: unrecognized selector sent to instance 0x", 0), 0u)
        << e.reason();
  }
  // The signature is checked, whatever reference or const form the caller writes.
  EXPECT_THROW(send<int(Value::Array)>(*delegate, "application:openURLs:", Value::Array{}), PreconditionFailure);
  // A const-reference parameter is accepted as the same signature as a by-value Value::Array. The
  // mismatched int return above throws instead.
  EXPECT_TRUE(send<bool(const Value::Array&)>(*delegate, "application:openURLs:", Value::Array{Value(1)}));
  // An object whose C++ type the implementation was not written for is refused, not miscast.
  auto stranger = std::make_shared<Unrelated>();
  // setClass lets an Unrelated object take TestDelegate's class. Sending title then throws,
  // because the implementation was wrapped for Delegate.
  stranger->setClass(delegateClass());
  EXPECT_THROW(send<std::string()>(*stranger, "title"), PreconditionFailure);
  // A metaclass is refused as the class of an ordinary instance.
  EXPECT_THROW(stranger->setClass(delegateClass().metaclass()), PreconditionFailure);
}

TEST(Runtime, LooselyTypedMethodsTakeAValueList) {
  Class& cls = plainClass("TestLoose");
  // An implementation taking Value::Array gets all arguments as one list. integerValue turns 1,
  // "2" and 3.5 into 1, 2 and 3, so the total is 6.
  cls.addMethod("sum:", implementation([](Object&, const Value::Array& args) {
                  std::int64_t total = 0;
                  for (const auto& v : args) total += v.integerValue();
                  return Value(total);
                }));
  auto object = cls.createInstance();
  EXPECT_EQ(send<Value(Value::Array)>(*object, "sum:", Value::Array{1, "2", 3.5}), Value(6));
}

TEST(Runtime, AssociatedValuesAndObjects) {
  auto delegate = makeDelegate();
  delegate->setAssociatedValue("DUU_realIMPBySelector", Value::dictionary({{"sel", "imp"}}));
  EXPECT_EQ(*delegate->associatedValue("DUU_realIMPBySelector"), Value::dictionary({{"sel", "imp"}}));
  // A key that was never set gives an empty result rather than throwing.
  EXPECT_FALSE(delegate->associatedValue("other"));

  auto strong = std::make_shared<std::string>("kept");
  std::weak_ptr<std::string> strongWatch = strong;
  // A strong association keeps the string alive after the local pointer was moved away, as
  // strongWatch shows later.
  delegate->setAssociatedObject("strong", std::move(strong));
  auto weak = std::make_shared<std::string>("not kept");
  // A weak association holds no ownership: once weak.reset() drops the only strong reference, the
  // lookup returns nullptr.
  delegate->setAssociatedObject("weak", weak, Association::Weak);
  EXPECT_EQ(*delegate->associatedObject<std::string>("strong"), "kept");
  EXPECT_EQ(*delegate->associatedObject<std::string>("weak"), "not kept");
  // associatedObject<T> returns nullptr when the stored type differs. Values and objects under one
  // key are not read across kinds in either direction.
  EXPECT_EQ(delegate->associatedObject<int>("strong"), nullptr);    // another type
  EXPECT_FALSE(delegate->associatedValue("strong"));                // an object, not a Value
  EXPECT_EQ(delegate->associatedObject<std::string>("DUU_realIMPBySelector"), nullptr);
  weak.reset();
  EXPECT_EQ(delegate->associatedObject<std::string>("weak"), nullptr);

  // One key holds one thing; an empty object removes it.
  delegate->setAssociatedValue("strong", Value(1));
  EXPECT_TRUE(strongWatch.expired());
  delegate->setAssociatedObject("DUU_realClass", std::make_shared<int>(7));
  EXPECT_FALSE(delegate->associatedValue("DUU_realClass"));
  // Storing an empty shared_ptr clears the key.
  delegate->setAssociatedObject("DUU_realClass", std::shared_ptr<int>());
  EXPECT_EQ(delegate->associatedObject<int>("DUU_realClass"), nullptr);

  // Attached objects go with their holder.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> heldWatch = held;
  delegate->setAssociatedObject("held", std::move(held));
  // Dropping the last owner destroys the delegate together with its strong associations, so held
  // expires too.
  delegate.reset();
  EXPECT_TRUE(heldWatch.expired());
}

TEST(Runtime, SendsStaySoundWhileMethodsAreReplacedOnOtherThreads) {
  Class& cls = plainClass("TestRacing");
  // Sends must only ever see 1 or 2; any other value would mean a send read a half-replaced
  // method.
  auto one = implementation([](Object&) { return 1; });
  auto two = implementation([](Object&) { return 2; });
  cls.addMethod("value", one);
  auto object = cls.createInstance();

  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> senders;
  // Four senders of 20000 sends each, 80000 in all, run while the swapper alternates the
  // implementation.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        int v = send<int()>(*object, "value");
        if (v != 1 && v != 2) ++bad;
      }
    });
  }
  // Also writes an associated value on the same object each round, so association storage is
  // mutated while sends run. The loop ends only after every sender has joined.
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      cls.replaceMethod("value", i % 2 ? one : two);
      object->setAssociatedValue("k", Value(i));
    }
  });
  for (auto& t : senders) t.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
