// The component container on its own: caching under contention, typed lookup, duplicate protocols.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "app-configuration/AppConfigurationTestSupport.h"
#include "app-configuration/DZOComponentContainer.h"
#include "app-configuration/DZOComponentType.h"
#include "platform-utilities/StandardErrorCapture.h"

using namespace appconfigtest;

namespace {

// The container registers and looks components up by kProtocolName, so this string is the key
// every Clock lookup uses.
struct Clock {
  static constexpr const char* kProtocolName = "TestClock";
  virtual ~Clock() = default;
  virtual int now() const = 0;
};
// Another interface that claims the same protocol name.
struct Impostor {
  // The same name as Clock, so a lookup for Impostor reaches the Clock component but gets an
  // instance that does not implement Impostor.
  static constexpr const char* kProtocolName = "TestClock";
  virtual ~Impostor() = default;
};
struct Calendar {
  static constexpr const char* kProtocolName = "TestCalendar";
  virtual ~Calendar() = default;
};

// Returns the value it was built with, so a test can tell which registered component produced an
// instance.
class FixedClock : public platform::runtime::Object, public Clock {
 public:
  explicit FixedClock(int value) : value_(value) {}
  int now() const override { return value_; }

 private:
  int value_;
};
// Implements none of the test interfaces, so it serves as an instance of the wrong type.
class PlainObject : public platform::runtime::Object {};
// Keeps the Clock it was given, so two calendars can be compared by the dependency they received.
class DayCalendar : public platform::runtime::Object, public Calendar {
 public:
  explicit DayCalendar(std::shared_ptr<Clock> clock) : clock(std::move(clock)) {}
  std::shared_ptr<Clock> clock;
};

// Gives the container the components exactly as passed, in that order; the order matters when two
// share a protocol.
class Library : public DZOLibrary {
 public:
  explicit Library(std::vector<std::shared_ptr<DZOComponent>> components) : components_(std::move(components)) {}
  std::vector<std::shared_ptr<DZOComponent>> componentsToRegister() override { return components_; }

 private:
  std::vector<std::shared_ptr<DZOComponent>> components_;
};

// The creation block counts each run in made, when given, and reports cacheable through its output
// flag; that flag decides whether the container keeps the instance.
std::shared_ptr<DZOComponent> clockComponent(int value, bool cacheable, std::atomic<int>* made = nullptr) {
  return DZOComponent::componentWithProtocol(DZOProtocol::of<Clock>(), [=](DZOComponentContainer&, bool& isCacheable) {
    if (made) ++*made;
    isCacheable = cacheable;
    return std::make_shared<FixedClock>(value);
  });
}

// Substring search over captured standard-error lines; true at the first hit, false for an empty
// list.
bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ComponentContainer, RacingFirstRequestsOfACacheableComponentGetOneInstance) {
  // Counts creation-block runs across all threads; atomic because eight threads may run the block
  // at once.
  std::atomic<int> made{0};
  DZOComponentContainer container(nullptr, {std::make_shared<Library>(std::vector{clockComponent(7, true, &made)})});
  constexpr int kThreads = 8;
  // Every thread waits here until all eight have arrived, so the first requests overlap as closely
  // as possible.
  std::latch start(kThreads);
  std::vector<std::shared_ptr<Clock>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot of seen, so no lock is needed.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = DZOComponentType<Clock>::instanceForProtocol(container);
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight overlapping first requests of a cacheable component run the block once, and every thread
  // gets that one instance.
  EXPECT_EQ(made.load(), 1);
  ASSERT_TRUE(seen[0]);
  for (const auto& clock : seen) EXPECT_EQ(clock, seen[0]);
}

TEST(ComponentContainer, AnInstanceOfTheWrongTypeIsNeverHandedOutAsTheAskedType) {
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture errors;
  // Registered under Calendar, but its block returns a PlainObject.
  auto wrong =
      DZOComponent::componentWithProtocol(DZOProtocol::of<Calendar>(), [](DZOComponentContainer&, bool& cache) {
        cache = true;
        return std::make_shared<PlainObject>();
      });
  DZOComponentContainer container(nullptr, {std::make_shared<Library>(std::vector{wrong, clockComponent(1, true)})});

  // The typed lookup answers null rather than the PlainObject, and logs I-COR000030 naming the
  // protocol.
  EXPECT_EQ(DZOComponentType<Calendar>::instanceForProtocol(container), nullptr);
  // Registered for Clock; asked for as another interface of the same name.
  EXPECT_EQ(DZOComponentType<Impostor>::instanceForProtocol(container), nullptr);
  // The Clock component still serves its own interface after the Impostor lookup was refused.
  EXPECT_TRUE(DZOComponentType<Clock>::instanceForProtocol(container));
  const auto lines = errors.lines();
  // Both refusals must be logged: the Calendar one, and the Impostor one, which reports the shared
  // name TestClock.
  for (const char* protocol : {"TestCalendar", "TestClock"}) {
    EXPECT_TRUE(
        anyLineContains(lines, std::string("[DazozovaCore][I-COR000030] An instance conforming to ") + protocol +
                                   " was requested, but the instance provided does not conform to the protocol"))
        << protocol;
  }
}

TEST(ComponentContainer, FirstRegistrationOfAProtocolWins) {
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture errors;
  // Both libraries register TestClock; the component from the first library (value 1) is kept, and
  // the second is logged as I-COR000029.
  DZOComponentContainer container(nullptr, {std::make_shared<Library>(std::vector{clockComponent(1, true)}),
                                            std::make_shared<Library>(std::vector{clockComponent(2, true)})});
  EXPECT_EQ(DZOComponentType<Clock>::instanceForProtocol(container)->now(), 1);
  EXPECT_TRUE(anyLineContains(errors.lines(),
                              "[DazozovaCore][I-COR000029] Attempted to register protocol TestClock, "
                              "but it already has an implementation."));
}

TEST(ComponentContainer, CreationBlocksMayAskForOtherComponentsAndUncachedOnesAreMadeEachTime) {
  // A lazy Calendar that declares a Clock dependency. Its block fetches the Clock from the same
  // container during creation and never sets isCacheable, and the test expects a new calendar on
  // each request.
  auto calendar = DZOComponent::componentWithProtocol(
      DZOProtocol::of<Calendar>(), DZOInstantiationTiming::Lazy,
      {DZODependency::dependencyWithProtocol(DZOProtocol::of<Clock>())}, [](DZOComponentContainer& container, bool&) {
        return std::make_shared<DayCalendar>(DZOComponentType<Clock>::instanceForProtocol(container));
      });
  DZOComponentContainer container(nullptr, {std::make_shared<Library>(std::vector{calendar, clockComponent(3, true)})});

  auto first = std::dynamic_pointer_cast<DayCalendar>(DZOComponentType<Calendar>::instanceForProtocol(container));
  auto second = std::dynamic_pointer_cast<DayCalendar>(DZOComponentType<Calendar>::instanceForProtocol(container));
  ASSERT_TRUE(first && second);
  // Two distinct calendars share the one cached clock, whose value is 3.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->clock, second->clock);
  EXPECT_EQ(first->clock->now(), 3);
}

}  // namespace
