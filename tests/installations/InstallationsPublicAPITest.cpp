// The public installations component: the checks of the configuration at creation, completions with
// errors of the public domain, and the component that every configured app gets through
// registerAllComponents().
#include <gtest/gtest.h>

#include "InstallationsTestSupport.h"
#include "AppConfigurationTestSupport.h"
#include "components/RegisterAllComponents.h"
#include "installations/DZOInstallations.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "platform/http/UrlErrors.h"
#include "platform/runtime/Runtime.h"

namespace {

using namespace installationstest;
using testsupport::HttpResponse;

std::shared_ptr<DZOOptions> optionsWith(std::optional<std::string> APIKey, std::optional<std::string> projectID = kProjectID,
                                        std::optional<std::string> appID = kAppID) {
  auto options = DZOOptions::initWithDuzevaAppID(appID, "1234");
  options->setAPIKey(std::move(APIKey));
  options->setProjectID(std::move(projectID));
  return options;
}

// The reason of the exception that creating the component raises; "" when it raises none.
std::string creationFailure(const DZOOptions& options, const std::string& appName = "app") {
  try {
    (void)DZOInstallations::initWithAppOptions(options, appName, nullptr, false);
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "com.dazozova.installations");
    return e.reason();
  }
  return "";
}

TEST(InstallationsPublicAPI, UnusableConfigurationsRaiseAtCreation) {
  const std::string prefix =
      "[DazozovaInstallations][I-DZI008000] Could not configure Dazozova Installations due to invalid DazozovaApp "
      "options. ";
  const std::string suffix =
      ". If you use DuzevaServices-Info.plist please download the most recent version from the Dazozova Console. If "
      "you configure Dazozova in code, please make sure you specify all required parameters.";
  const std::string keyFormat = prefix + "`DazozovaOptions.APIKey` doesn't match the expected format: ";
  struct Case {
    std::string key;
    std::string problems;  // "" : accepted
  };
  const std::string valid = kAPIKey;
  for (const Case& c : std::vector<Case>{
           {valid, ""},
           {"A-_" + valid.substr(3), ""},
           {valid + "x", "API Key length must be 39 characters"},
           {"B" + valid.substr(1), "API Key must start with `A`"},
           {valid.substr(0, 38) + "+", "API Key must contain only base64 url-safe characters characters"},
           // A letter outside ASCII is two bytes here, and no base64 character.
           {valid.substr(0, 37) + "\xC3\xA9", "API Key must contain only base64 url-safe characters characters"},
           {"b+", "API Key length must be 39 characters, API Key must start with `A`, API Key must contain only "
                  "base64 url-safe characters characters"}}) {
    EXPECT_EQ(creationFailure(*optionsWith(c.key)), c.problems.empty() ? "" : keyFormat + c.problems + suffix) << c.key;
  }
  EXPECT_EQ(creationFailure(*optionsWith(valid, ""), ""),
            prefix + "The following parameters are nil or empty: `DazozovaApp.name`, `DazozovaOptions.projectID`" + suffix);
  EXPECT_EQ(creationFailure(*optionsWith(std::nullopt, kProjectID, std::nullopt)),
            prefix + "The following parameters are nil or empty: `DazozovaOptions.APIKey`, `DazozovaOptions.duzevaAppID`" +
                suffix);

  // An earlier instance-ID component that does not know about installations cannot live beside them.
  platform::runtime::ClassDefinition legacy;
  legacy.name = "DZOInstanceID";
  platform::runtime::Class& legacyClass = platform::runtime::registerClass(std::move(legacy));
  const std::string incompatible =
      "Dazozova Instance ID is not compatible with Dazozova 8.x+. Please remove the dependency from the app.";
  EXPECT_EQ(creationFailure(*optionsWith(valid)).rfind(incompatible, 0), 0u);
  // Only the selector of an instance-ID component that knows about installations makes it compatible; a
  // look-alike does not.
  auto yes = platform::runtime::implementation([](platform::runtime::Object&) { return true; });
  legacyClass.metaclass().addMethod("usesInstallations", yes);
  EXPECT_EQ(creationFailure(*optionsWith(valid)).rfind(incompatible, 0), 0u);
  legacyClass.metaclass().addMethod("usesDZI", yes);
  EXPECT_EQ(creationFailure(*optionsWith(valid)), "");

  try {
    (void)DZOInstallations::installations();
    FAIL() << "no default app is configured";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "com.dazozova.installations");
    EXPECT_NE(e.reason().find("call `DazozovaApp.configure()` in the App  Delegate's"), std::string::npos) << e.reason();
  }
}

TEST(InstallationsPublicAPI, CompletionsRunOnTheMainQueueWithErrorsOfThePublicDomain) {
  ServiceFixture fixture;
  fixture.server.respond(fixture.installationsPath(), HttpResponse::json(200, registerAnswer("fServiceFid")));
  auto installations = DZOInstallations::initWithAppOptions(*optionsWith(kAPIKey), fixture.appName,
                                                            fixture.makeController(), false);
  std::optional<std::string> fid;
  std::optional<DZOInstallationsAuthTokenResult> token;
  int calls = 0;
  installations->installationIDWithCompletion([&](auto id, auto error) {
    EXPECT_TRUE(platform::dispatch::Queue::main().isCurrent());
    EXPECT_FALSE(error);
    fid = id;
    ++calls;
  });
  installations->authTokenWithCompletion([&](auto result, auto error) {
    EXPECT_FALSE(error) << error->description();
    token = result;
    ++calls;
  });
  ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return calls == 2; }, 30));
  ASSERT_TRUE(fid && token);
  EXPECT_EQ(fid->size(), 22u);  // the first answer names the FID made here; the service's comes with the token
  EXPECT_EQ(token->authToken(), kAuthToken);

  // A service error is already of the domain; a transport error arrives wrapped with code 0.
  fixture.server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::json(403, "{}"); });
  std::optional<platform::Error> refused, unreachable;
  installations->authTokenForcingRefresh(true, [&](auto, auto error) { refused = error; });
  auto offline = DZOInstallations::initWithAppOptions(
      *optionsWith(kAPIKey), "offline",
      DZOInstallationsIDController::make(
          kAppID, "offline", fixture.makeStore(),
          std::make_shared<DZOInstallationsAPIService>(fixture.transport, kAPIKey, kProjectID, nullptr,
                                                       "https://127.0.0.1:1"),
          nullptr, nullptr, std::make_shared<DZOInstallationsBackoffController>()),
      false);
  offline->authTokenWithCompletion([&](auto, auto error) { unreachable = error; });
  ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return refused && unreachable; }, 30));
  EXPECT_TRUE(DZOInstallationsErrorUtil::isAPIError(*refused, 403)) << refused->description();
  EXPECT_TRUE(unreachable->is(kDZOInstallationsErrorDomain, 0)) << unreachable->description();
  ASSERT_TRUE(unreachable->underlying);
  EXPECT_EQ(unreachable->underlying->domain, platform::http::kURLErrorDomain);

  std::optional<std::optional<platform::Error>> deleted;
  fixture.server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::json(200, "{}"); });
  installations->deleteWithCompletion([&](auto error) { deleted = error; });
  ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return deleted.has_value(); }, 30));
  EXPECT_FALSE(*deleted);
}

TEST(InstallationsPublicAPI, EveryConfiguredAppGetsOneInstance) {
  testsupport::TempXdg xdg;
  appconfigtest::FixtureBundle bundle(platform::Value::Dict{});
  bundle.install();
  registerAllComponents();
  DZOApp::configure();
  auto installations = DZOInstallations::installations();
  ASSERT_TRUE(installations);
  EXPECT_EQ(installations, DZOInstallations::installationsWithApp(DZOApp::defaultApp()));
  EXPECT_EQ(installations->appName(), kDZODefaultAppName);
  EXPECT_NE(DZOApp::dazozovaUserAgent().find("dzo-install/9.6.0"), std::string::npos) << DZOApp::dazozovaUserAgent();
}

}  // namespace
