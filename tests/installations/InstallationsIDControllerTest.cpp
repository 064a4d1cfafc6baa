// The installation ID controller against the loopback service: one operation for concurrent callers,
// records that survive a restart, token refresh, recovery when the service forgot the installation (and
// its bound), back-off, and deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "InstallationsTestSupport.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Simulation.h"
#include "platform/notifications/NotificationCenter.h"

namespace {

using namespace installationstest;
using testsupport::HttpResponse;
using platform::notifications::NotificationCenter;

// Counts the change notifications of one app.
struct ChangeCounter {
  ChangeCounter() {
    token = NotificationCenter::defaultCenter().addObserver(
        kDZOInstallationIDDidChangeNotification, nullptr, [this](const platform::notifications::Notification& n) {
          auto name = n.userInfo.find(kDZOInstallationIDDidChangeNotificationAppNameKey);
          if (name != n.userInfo.end() && name->second.string()) names.push_back(*name->second.string());
          ++count;
        });
  }
  ~ChangeCounter() { NotificationCenter::defaultCenter().removeObserver(token); }
  std::atomic<int> count{0};
  std::vector<std::string> names;
  platform::notifications::ObserverToken token;
};

std::size_t countRequests(const testsupport::LoopbackHttpServer& server, const std::string& method,
                          const std::string& target) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += (r.method == method && r.target == target) ? 1 : 0;
  return n;
}

void settle() { ASSERT_TRUE(DZPWaitForPendingPromises(30)); }

// The controller's token is the installation's, as the service's one registration answered it.
void expectTokenOfTheOneRegistration(ServiceFixture& fixture, DZOInstallationsIDController& controller,
                                     const std::optional<std::string>& installationID) {
  auto token = await(controller.getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(token.ok()) << token.error().description();
  settle();
  EXPECT_EQ(token->dazozovaInstallationID, installationID);
  EXPECT_EQ(token->authToken.token, kAuthToken);
  EXPECT_EQ(countRequests(fixture.server, "POST", fixture.installationsPath()), 1u);
}

TEST(InstallationsIDController, ConcurrentCallersShareOneOperationAndTheRecordSurvivesARestart) {
  ServiceFixture fixture;
  ChangeCounter changes;
  fixture.server.respond(fixture.installationsPath(), HttpResponse::json(200, registerAnswer()));

  auto controller = fixture.makeController();
  auto first = controller->getInstallationItem();
  auto second = controller->getInstallationItem();
  EXPECT_TRUE(first == second);
  auto item = await(first);
  ASSERT_TRUE(item.ok()) << item.error().description();
  ASSERT_NO_FATAL_FAILURE(expectTokenOfTheOneRegistration(fixture, *controller, item->dazozovaInstallationID));
  EXPECT_EQ(changes.count, 1);  // the new FID; registration kept it
  EXPECT_EQ(changes.names, std::vector<std::string>{"__DZOAPP_DEFAULT"});

  // After it settled, a call starts a new operation, which finds the stored record.
  auto again = controller->getInstallationItem();
  EXPECT_FALSE(again == first);
  EXPECT_EQ(await(again)->registrationStatus, DZOInstallationsStatusRegistered);

  // The next launch: new objects over the same keychain and defaults.
  auto relaunched = fixture.makeController();
  auto restored = await(relaunched->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(restored.ok());
  settle();
  EXPECT_EQ(restored->dazozovaInstallationID, item->dazozovaInstallationID);
  EXPECT_EQ(fixture.server.requestCount(), 1u);
  EXPECT_EQ(changes.count, 1);
}

// A record the keychain refused stays the record of this run (from the keychain storage's cache): the
// registered installation keeps its ID and token and is not registered a second time.
TEST(InstallationsIDController, ARecordTheKeychainRefusedStaysTheRecordOfThisRun) {
  ServiceFixture fixture;
  fixture.server.enqueue(fixture.installationsPath(), HttpResponse::json(200, registerAnswer()).heldUntilReleased());
  fixture.server.respond(fixture.installationsPath(), HttpResponse::json(200, registerAnswer("", "604800s", "second")));
  auto controller = fixture.makeController();
  auto item = await(controller->getInstallationItem());
  ASSERT_TRUE(item.ok()) << item.error().description();
  // The registration in the background reaches the service, which holds its answer.
  ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return fixture.server.heldCount() == 1; }, 30));
  fixture.keychain->failWrites(platform::keychain::kStatusInteractionNotAllowed);
  fixture.server.releaseHeld();
  settle();

  ASSERT_NO_FATAL_FAILURE(expectTokenOfTheOneRegistration(fixture, *controller, item->dazozovaInstallationID));
}

TEST(InstallationsIDController, TokensWithLessThanAnHourLeftAreRefreshed) {
  ServiceFixture fixture;
  platform::dispatch::Simulation simulation;  // a wall clock that stands still between the steps
  const std::string generate = fixture.installationsPath() + "cAbCdEfGhIjKlMnOpQrStU/authTokens:generate";
  fixture.server.respond(generate, HttpResponse::json(200, tokenAnswer("refreshed")));
  struct Case {
    double left;
    bool forced;
    std::size_t requests;
  };
  std::size_t total = 0;
  for (const Case& c : {Case{3600, false, 0}, Case{3599, false, 1}, Case{86400, true, 1}}) {
    ASSERT_TRUE(await(fixture.makeStore()->saveInstallation(registeredItem(simulation.wallNow() + c.left)))
                    .ok());
    auto token = await(fixture.makeController()->getAuthTokenForcingRefresh(c.forced));
    ASSERT_TRUE(token.ok()) << token.error().description();
    total += c.requests;
    EXPECT_EQ(fixture.server.requestCount(), total) << c.left;
    EXPECT_EQ(token->authToken.token, c.requests ? "refreshed" : kAuthToken) << c.left;
    if (c.requests) {
      EXPECT_EQ(*token->authToken.expirationDate, simulation.wallNow() + 604800);
      // The refreshed token was saved.
      EXPECT_EQ(await(fixture.makeStore()->installationForAppID(kAppID, fixture.appName))->authToken.token, "refreshed");
    }
  }
}

TEST(InstallationsIDController, AnInstallationTheServiceForgotIsReplacedOnceThenTheOperationFails) {
  ServiceFixture fixture;
  ChangeCounter changes;
  const auto stale = registeredItem(0);
  const std::string generate = fixture.installationsPath() + "cAbCdEfGhIjKlMnOpQrStU/authTokens:generate";
  ASSERT_TRUE(await(fixture.makeStore()->saveInstallation(stale)).ok());
  fixture.server.enqueue(generate, HttpResponse::json(404, "{}"));
  fixture.server.enqueue(fixture.installationsPath(), HttpResponse::json(200, registerAnswer()));

  auto replaced = await(fixture.makeController()->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(replaced.ok()) << replaced.error().description();
  settle();
  EXPECT_NE(replaced->dazozovaInstallationID, stale.dazozovaInstallationID);
  EXPECT_EQ(replaced->registrationStatus, DZOInstallationsStatusRegistered);
  EXPECT_EQ(fixture.server.requestCount(), 2u);
  EXPECT_EQ(changes.count, 2);  // deleted, then made anew
  EXPECT_EQ(await(fixture.makeStore()->installationForAppID(kAppID, fixture.appName))->dazozovaInstallationID,
            replaced->dazozovaInstallationID);

  // A service that answers 404 to everything: one replacement, then the 404 reaches the caller.
  ASSERT_TRUE(await(fixture.makeStore()->saveInstallation(stale)).ok());
  fixture.server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::json(404, "{}"); });
  const std::size_t before = fixture.server.requestCount();
  auto failed = await(fixture.makeController()->getAuthTokenForcingRefresh(false));
  settle();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(DZOInstallationsErrorUtil::isAPIError(failed.error(), 404)) << failed.error().description();
  EXPECT_EQ(fixture.server.requestCount() - before, 2u);  // the refresh, one registration
}

TEST(InstallationsIDController, ServiceAnswersDriveTheBackoff) {
  ServiceFixture fixture;
  struct Case {
    int status;
    bool heldBack;  // the second call is refused without a request
  };
  for (const Case& c : {Case{400, true}, Case{403, true}, Case{404, false}, Case{429, true}}) {
    SCOPED_TRACE(c.status);
    (void)await(fixture.makeStore()->removeInstallationForAppID(kAppID, fixture.appName));
    fixture.server.setHandler([&](const testsupport::HttpRequest&) { return HttpResponse::json(c.status, "{}"); });
    auto controller = fixture.makeController();
    auto first = await(controller->getAuthTokenForcingRefresh(false));
    settle();
    ASSERT_FALSE(first.ok());
    const std::size_t sent = fixture.server.requestCount();
    auto second = await(controller->getAuthTokenForcingRefresh(false));
    settle();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().is(kDZOInstallationsErrorDomain, DZOInstallationsErrorCodeServerUnreachable), c.heldBack)
        << second.error().description();
    EXPECT_EQ(fixture.server.requestCount() > sent, !c.heldBack);
  }
}

TEST(InstallationsIDController, DeletionReachesTheServiceOnlyForRegisteredInstallations) {
  ServiceFixture fixture;
  const auto item = registeredItem(platform::clock::wallTime() + 86400);
  const std::string target = fixture.installationsPath() + "cAbCdEfGhIjKlMnOpQrStU/";
  struct Case {
    const char* name;
    DZOInstallationsItem stored;
    std::optional<int> answer;  // empty: no request expected
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"unregistered", unregisteredItem(), std::nullopt, true},
      {"registered", item, 200, true},
      {"unknown to the service", item, 404, true},
      {"refused", item, 403, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(await(fixture.makeStore()->saveInstallation(c.stored)).ok());
    const std::size_t before = countRequests(fixture.server, "DELETE", target);
    if (c.answer) fixture.server.enqueue(target, HttpResponse::json(*c.answer, "{}"));
    auto deleted = await(fixture.makeController()->deleteInstallation());
    EXPECT_EQ(deleted.ok(), c.deleted);
    EXPECT_EQ(countRequests(fixture.server, "DELETE", target) - before, c.answer ? 1u : 0u);
    EXPECT_EQ(await(fixture.makeStore()->installationForAppID(kAppID, fixture.appName)).ok(), !c.deleted);
  }
}

}  // namespace
