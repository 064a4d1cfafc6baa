// The application-delegate proxy on real runtime dispatch: an application object whose delegate is
// proxied, interceptors that see its messages, and the Info.plist switches.
#include "platform-utilities/DUUAppDelegateSwizzler.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform-utilities/DUULogger.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "support/TempDir.h"

namespace {

using platform::Value;
using namespace platform::runtime;

// This log is shared by every recorded implementation, and the fixture clears it in SetUp. It is
// allocated once and never destroyed, so it stays valid for the whole run.
std::vector<std::string>& calls() {
  static auto* log = new std::vector<std::string>;
  return *log;
}

// ---- an application and its delegates, as the shell registers them --------------------------------

class TestApplication : public Object {
 public:
  // The delegate getter and setter registered below read and write this field. delegateAssignments
  // counts only assignments made through the runtime setter, not direct writes such as
  // installDelegate.
  DUUApplicationRef delegate;
  int delegateAssignments = 0;
};

// The shared-application class method returns this pointer. SetUp replaces it with a new instance
// before each test.
std::shared_ptr<TestApplication>& currentApplication() {
  static auto* application = new std::shared_ptr<TestApplication>;
  return *application;
}

// The static local registers the application class only once per process, however many tests run.
// The class method returns currentApplication(), and the two instance methods get and set the
// delegate.
Class& applicationClass() {
  static Class& cls = []() -> Class& {
    auto definition = classDefinition<TestApplication>(kDUUApplicationClassName);
    definition.classMethods = {{kDUUSharedApplicationSelector,
                                implementation([](Object&) -> DUUApplicationRef { return currentApplication(); })}};
    definition.instanceMethods = {
        {kDUUApplicationDelegateSelector, implementation([](TestApplication& self) { return self.delegate; })},
        {kDUUApplicationSetDelegateSelector, implementation([](TestApplication& self, const DUUApplicationRef& d) {
           self.delegate = d;
           ++self.delegateAssignments;
         })},
    };
    return registerClass(std::move(definition));
  }();
  return cls;
}

// name is what the recording implementations append to calls(), and answer is the value the
// continue-activity implementation returns.
class Named : public Object {
 public:
  std::string name;
  bool answer = false;
};
// Each role has its own C++ type, so namedClass, whose static is per type, registers a separate
// runtime class for each role.
class TestAppDelegate : public Named {};
class PlainAppDelegate : public Named {};
class TestInterceptor : public Named {};
class NotADelegate : public Named {};

// Returns this object's answer after logging its name, so tests can see both the call order and
// how the answers combine.
Imp recordingContinue() {
  return implementation([](Named& self, const DUUApplicationRef&, const Value&, const DUURestorationHandler&) {
    calls().push_back(self.name);
    return self.answer;
  });
}
// Logs the name together with the token's byte count, for example "delegate:2" for a two-byte
// token.
Imp recordingToken() {
  return implementation([](Named& self, const DUUApplicationRef&, const Value::Data& token) {
    calls().push_back(self.name + ":" + std::to_string(token.size()));
  });
}

// The static belongs to each instantiation for T, so only the first call for a given T registers a
// class. Later calls for the same T return that class and ignore their arguments, which is why
// NotADelegate is called with the same arguments both times.
template <class T>
Class& namedClass(const char* name, bool conforms, bool withMethods) {
  static Class& cls = [&]() -> Class& {
    auto definition = classDefinition<T>(name);
    if (conforms) definition.protocols = {kDUUApplicationDelegateProtocol};
    if (withMethods) {
      definition.instanceMethods = {{kDUUContinueUserActivitySelector, recordingContinue()},
                                    {kDUUDidRegisterForRemoteNotificationsSelector, recordingToken()}};
    }
    return registerClass(std::move(definition));
  }();
  return cls;
}

// Assumes cls was registered for T. The dynamic_pointer_cast would give null for any other class.
template <class T>
std::shared_ptr<T> make(Class& cls, std::string name, bool answer = false) {
  auto object = std::dynamic_pointer_cast<T>(cls.createInstance());
  object->name = std::move(name);
  object->answer = answer;
  return object;
}

std::shared_ptr<TestAppDelegate> makeDelegate(bool answer = false) {
  return make<TestAppDelegate>(namedClass<TestAppDelegate>("TestAppDelegate", true, true), "delegate", answer);
}
std::shared_ptr<TestInterceptor> makeInterceptor(std::string name, bool answer = false) {
  return make<TestInterceptor>(namedClass<TestInterceptor>("TestInterceptor", true, true), std::move(name), answer);
}

// The message goes through runtime dispatch, so any proxy class swapped onto the delegate sees it
// first. It returns the combined bool answer.
bool continueActivity(Object& delegate) {
  return send<DUUContinueUserActivitySignature>(delegate, kDUUContinueUserActivitySelector, currentApplication(),
                                                Value::dictionary({{"activityType", "browsing"}}),
                                                DUURestorationHandler());
}

// The interceptor registry and the once-token are process-wide, so SetUp resets them together with
// the call log and the application. capture_ is a member, so it is built before SetUp and captures
// everything the test logs. TearDown removes any test bundle the test installed.
class AppDelegateProxy : public testing::Test {
 protected:
  void SetUp() override {
    DUULoggerSetUpOnce();
    DUULoggerAddStandardErrorOutput();
    DUULoggerSetVersionPrefix("");
    DUUAppDelegateSwizzler::clearInterceptors();
    DUUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    calls().clear();
    currentApplication() = std::dynamic_pointer_cast<TestApplication>(applicationClass().createInstance());
  }
  void TearDown() override { DUUAppDelegateSwizzler::setBundleForTesting(nullptr); }

  // Writes the field directly instead of using the runtime setter, so delegateAssignments stays 0
  // until the swizzler assigns the delegate itself.
  void installDelegate(const std::shared_ptr<Object>& delegate) {
    currentApplication()->delegate = delegate;
  }
  // lines() removes only its own marker and keeps the text, so every call searches all the output
  // since the capture began, not just new output.
  bool logged(const std::string& fragment) {
    for (const auto& line : capture_.lines()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  StandardErrorCapture capture_;
};

TEST_F(AppDelegateProxy, InterceptorsHearMessagesInOrderBeforeTheDelegateWhichStillAnswers) {
  auto delegate = makeDelegate(false);
  Class& realClass = delegate->getClass();
  installDelegate(delegate);
  auto first = makeInterceptor("first", false);
  auto second = makeInterceptor("second", true);
  auto firstID = DUUAppDelegateSwizzler::registerAppDelegateInterceptor(first);
  ASSERT_TRUE(firstID);
  // The prefix test uses rfind(..., 0) == 0. Interceptor IDs begin with "DUU_0x".
  EXPECT_EQ(firstID->rfind("DUU_0x", 0), 0u);
  ASSERT_TRUE(DUUAppDelegateSwizzler::registerAppDelegateInterceptor(second));

  DUUAppDelegateSwizzler::proxyOriginalDelegate();
  Class& proxyClass = delegate->getClass();
  // The same object now reports a generated subclass named after the real class. It has the same
  // instance size, so the class is swapped in place without moving the object.
  EXPECT_EQ(proxyClass.name().rfind("DUU_TestAppDelegate-", 0), 0u) << proxyClass.name();
  EXPECT_EQ(proxyClass.superclass(), &realClass);
  EXPECT_EQ(proxyClass.instanceSize(), realClass.instanceSize());
  // The description still shows the real class name, not the proxy's.
  EXPECT_EQ(delegate->description().rfind("<TestAppDelegate: 0x", 0), 0u) << delegate->description();
  EXPECT_EQ(DUUAppDelegateSwizzler::originalDelegate(), delegate);
  EXPECT_EQ(currentApplication()->delegate, delegate);
  // Proxying goes through the runtime setter twice, once to clear the delegate and once to restore
  // it, so the counter reaches 2.
  EXPECT_EQ(currentApplication()->delegateAssignments, 2);  // set to nothing and back

  EXPECT_TRUE(continueActivity(*delegate));
  // The interceptors run in registration order, then the delegate. The result is true even though
  // the delegate answers false, because the second interceptor's true carries through.
  EXPECT_EQ(calls(), (std::vector<std::string>{"first", "second", "delegate"}));

  DUUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(*firstID);
  calls().clear();
  EXPECT_TRUE(continueActivity(*delegate));
  // After "first" is unregistered, only "second" runs before the delegate.
  EXPECT_EQ(calls(), (std::vector<std::string>{"second", "delegate"}));

  // Other messages are untouched; proxying again does nothing.
  send<DUUDidRegisterForRemoteNotificationsSignature>(*delegate, kDUUDidRegisterForRemoteNotificationsSelector,
                                                      currentApplication(), Value::Data{1, 2});
  // The plain proxy call does not cover the remote-notification message, so only the delegate
  // records it.
  EXPECT_EQ(calls().back(), "delegate:2");
  DUUAppDelegateSwizzler::proxyOriginalDelegate();
  // A second call finds the once-token already used and leaves the class unchanged.
  EXPECT_EQ(&delegate->getClass(), &proxyClass);
}

TEST_F(AppDelegateProxy, ADelegateWithoutTheMethodAnswersWithTheInterceptorsAndGoneOnesAreDropped) {
  auto delegate = make<PlainAppDelegate>(namedClass<PlainAppDelegate>("PlainAppDelegate", true, false), "plain");
  installDelegate(delegate);
  EXPECT_FALSE(delegate->respondsTo(kDUUContinueUserActivitySelector));
  DUUAppDelegateSwizzler::proxyOriginalDelegate();
  // With no interceptors and no method on the delegate, the proxied message answers false.
  EXPECT_FALSE(continueActivity(*delegate));

  auto yes = makeInterceptor("yes", true);
  ASSERT_TRUE(DUUAppDelegateSwizzler::registerAppDelegateInterceptor(yes));
  EXPECT_TRUE(continueActivity(*delegate));

  auto gone = makeInterceptor("gone", false);
  auto goneID = *DUUAppDelegateSwizzler::registerAppDelegateInterceptor(gone);
  // The registry does not keep the interceptor alive. On the next message its ID no longer
  // resolves, so the entry is logged and removed, and only "yes" runs.
  gone.reset();
  calls().clear();
  EXPECT_TRUE(continueActivity(*delegate));
  EXPECT_EQ(calls(), std::vector<std::string>{"yes"});
  EXPECT_TRUE(logged("[I-SWZ001010] AppDelegateProxy cannot find interceptor with ID " + goneID +
                     ". Removing the interceptor."));
  // The entry was already dropped while dispatching, so unregistering it now counts as
  // unregistering an unknown ID.
  DUUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(goneID);  // already removed
  EXPECT_TRUE(logged("[I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was not registered. "
                     "Interceptor ID " + goneID));
}

TEST_F(AppDelegateProxy, InfoPlistSwitchesTurnTheProxyOff) {
  struct Case {
    std::string name;
    std::string entries;
    bool proxied;
  };
  // Either key set to false or to the integer 0 turns the proxy off. A string "NO" does not count,
  // and a missing key leaves the proxy on.
  const std::vector<Case> cases = {
      {"no switches", "", true},
      {"utilities switch false", "<key>DuzevaUtilitiesAppDelegateProxyEnabled</key><false/>", false},
      {"core switch false", "<key>DazozovaAppDelegateProxyEnabled</key><false/>", false},
      {"number zero", "<key>DuzevaUtilitiesAppDelegateProxyEnabled</key><integer>0</integer>", false},
      {"a string NO does not count", "<key>DuzevaUtilitiesAppDelegateProxyEnabled</key><string>NO</string>", true},
      {"both true", "<key>DazozovaAppDelegateProxyEnabled</key><true/>"
                    "<key>DuzevaUtilitiesAppDelegateProxyEnabled</key><true/>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, bundle and fresh once-token, so proxyOriginalDelegate really
    // runs again.
    testsupport::TempDir folder;
    std::ofstream(folder.file("Info.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" << c.entries << "</dict></plist>";
    platform::resources::Bundle bundle(folder.path());
    DUUAppDelegateSwizzler::setBundleForTesting(&bundle);
    DUUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    auto delegate = makeDelegate();
    Class& realClass = delegate->getClass();
    installDelegate(delegate);
    DUUAppDelegateSwizzler::proxyOriginalDelegate();
    // The delegate counts as proxied exactly when its class was swapped.
    EXPECT_EQ(&delegate->getClass() != &realClass, c.proxied);
    EXPECT_EQ(DUUAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.proxied);
    if (!c.proxied) {
      EXPECT_TRUE(logged("[I-SWZ001011] App Delegate Proxy is disabled. "));
    }
    // The swizzler holds a pointer to this loop-local bundle, so it is cleared before the bundle
    // goes out of scope at the end of the iteration.
    DUUAppDelegateSwizzler::setBundleForTesting(nullptr);
  }
}

TEST_F(AppDelegateProxy, RegistrationRefusesWhatCannotInterceptAndKeepsOneIdPerObject) {
  // A null interceptor is refused. So is one whose class does not declare the delegate protocol,
  // even though its class has the methods.
  EXPECT_FALSE(DUUAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr));
  EXPECT_TRUE(logged("[I-SWZ001000] AppDelegateProxy cannot add nil interceptor."));
  auto stranger = make<NotADelegate>(namedClass<NotADelegate>("NotADelegate", false, true), "stranger");
  EXPECT_FALSE(DUUAppDelegateSwizzler::registerAppDelegateInterceptor(stranger));
  EXPECT_TRUE(logged("[I-SWZ001001] AppDelegateProxy interceptor does not conform to UIApplicationDelegate"));

  auto interceptor = makeInterceptor("twice");
  // Registering the same object twice returns the same ID, not a second entry.
  EXPECT_EQ(DUUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor),
            DUUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor));
  DUUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("");
  EXPECT_TRUE(logged("[I-SWZ001003] AppDelegateProxy cannot unregister empty interceptor ID."));

  // A delegate that is not an application delegate is left alone.
  auto notDelegate = make<NotADelegate>(namedClass<NotADelegate>("NotADelegate", false, true), "nd");
  Class& before = notDelegate->getClass();
  installDelegate(notDelegate);
  DUUAppDelegateSwizzler::proxyOriginalDelegate();
  // A non-conforming delegate keeps its class, and the refusal is logged.
  EXPECT_EQ(&notDelegate->getClass(), &before);
  EXPECT_TRUE(logged("[I-SWZ001014] App Delegate does not conform to UIApplicationDelegate protocol. "));
}

TEST_F(AppDelegateProxy, RemoteNotificationMessagesAreProxiedOnRequest) {
  auto delegate = makeDelegate();
  installDelegate(delegate);
  auto interceptor = makeInterceptor("interceptor");
  ASSERT_TRUE(DUUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor));
  // The variant that also proxies the remote-notification messages, so the interceptor records the
  // token before the delegate does.
  DUUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  send<DUUDidRegisterForRemoteNotificationsSignature>(*delegate, kDUUDidRegisterForRemoteNotificationsSelector,
                                                      currentApplication(), Value::Data{1, 2, 3});
  EXPECT_EQ(calls(), (std::vector<std::string>{"interceptor:3", "delegate:3"}));
  // The delegate answers no more than before: what it lacked, the proxy lacks too for its interceptors.
  send<DUUDidReceiveRemoteNotificationSignature>(*delegate, kDUUDidReceiveRemoteNotificationSelector,
                                                 currentApplication(), Value::Dict{});
  // The delegate has no implementation for the received-notification message, so the proxy does
  // not forward it to interceptors either, and the log still holds two entries.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(AppDelegateProxy, ReplacingTheApplicationsDelegateForgetsTheProxiedOne) {
  auto delegate = makeDelegate();
  installDelegate(delegate);
  DUUAppDelegateSwizzler::proxyOriginalDelegate();
  ASSERT_EQ(DUUAppDelegateSwizzler::originalDelegate(), delegate);
  auto replacement = makeDelegate();
  // The replacement goes through the runtime setter, not installDelegate, which is what lets the
  // swizzler notice the change.
  send<DUUApplicationDelegateSetter>(*currentApplication(), kDUUApplicationSetDelegateSelector,
                                     DUUApplicationRef(replacement));
  EXPECT_EQ(currentApplication()->delegate, replacement);
  // Once the application's delegate changes, the swizzler stops reporting the delegate it proxied.
  EXPECT_EQ(DUUAppDelegateSwizzler::originalDelegate(), nullptr);
}

}  // namespace
