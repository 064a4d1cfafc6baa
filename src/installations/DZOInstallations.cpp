/*
 * Builds and hands out the per-app installations object and turns the ID controller's promises
 * into completion calls. Instances are created through the component registry. Its creation block
 * calls initWithApp, which checks the app name and required options, the API key format and the
 * legacy class. Any failure throws a NamedException before an instance exists. Each public
 * operation starts one controller promise and observes it on the promise layer's default queue,
 * mapping errors through publicDomainErrorWithError. Every field of an instance is const after
 * construction.
 */
#include "installations/DZOInstallations.h"

#include <vector>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOComponentType.h"
#include "app-configuration/DZOLogger.h"
#include "app-configuration/DZOSDKVersion.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "installations/DZOInstallationsIDController.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"
#include "platform/runtime/Class.h"
#include "platform/runtime/Runtime.h"

using platform::Error;
using platform::NamedException;

namespace {

constexpr const char* kService = kDZOLoggerServiceInstallations;
// Shared by both configuration messages, which print it in brackets after kService.
constexpr const char* kConfigurationCode = "I-DZI008000";
// The only key size validateAPIKey accepts; any other size adds a problem to the message.
constexpr std::size_t kAPIKeyLength = 39;

// Example: {"a", "b", "c"} gives "a, b, c", and an empty vector gives "".
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

bool isBase64URLSafe(char c) {
  // ASCII letters and digits: the key is an ASCII token, whatever the platform counts as alphanumeric.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// ---- creation ------------------------------------------------------------------------------------------------

std::shared_ptr<DZOInstallations> DZOInstallations::installations() {
  // Throws instead of returning null, so callers never get an instance without a configured
  // default app.
  if (!DZOApp::isDefaultAppConfigured()) {
    throw NamedException(kDZOInstallationsExceptionName,
                         "The default DazozovaApp instance must be configured before the defaultDazozovaApp instance "
                         "can be initialized. One way to ensure this is to call `DazozovaApp.configure()` in the App  "
                         "Delegate's `application(_:didFinishLaunchingWithOptions:)` (or the `@main` struct's "
                         "initializer in SwiftUI).");
  }
  return installationsWithApp(DZOApp::defaultApp());
}

std::shared_ptr<DZOInstallations> DZOInstallations::installationsWithApp(const std::shared_ptr<DZOApp>& app) {
  // A null app, or one without a container, yields null rather than an exception.
  // dynamic_pointer_cast also gives null if the registry returns an object of another type.
  if (!app || !app->container()) return nullptr;
  auto provider = DZOComponentType<DZOInstallationsInstanceProvider>::instanceForProtocol(*app->container());
  return std::dynamic_pointer_cast<DZOInstallations>(provider);
}

std::shared_ptr<DZOInstallations> DZOInstallations::initWithApp(const std::shared_ptr<DZOApp>& app) {
  auto options = app->options();
  // The options are checked before anything is built from them.
  validateAppOptions(*options, app->name());
  // A missing key is validated as the empty string, so it fails like a malformed key.
  validateAPIKey(options->APIKey().value_or(""));
  // initWithAppOptions repeats all the checks; prefetching is off on this path.
  return initWithAppOptions(*options, app->name(), DZOInstallationsIDController::initWithApp(app), false);
}

std::shared_ptr<DZOInstallations> DZOInstallations::initWithAppOptions(
    const DZOOptions& appOptions, std::string appName,
    std::shared_ptr<DZOInstallationsIDController> installationsIDController, bool prefetchAuthToken) {
  validateAppOptions(appOptions, appName);
  validateAPIKey(appOptions.APIKey().value_or(""));
  assertCompatibleIIDVersion();
  // Key is a private type, so outside code cannot name it to call the public constructor, while
  // make_shared here can.
  auto installations = std::make_shared<DZOInstallations>(Key{}, appOptions.copy(), std::move(appName),
                                                          std::move(installationsIDController));
  if (prefetchAuthToken) {
    // The completion ignores its result, so the call only starts the token fetch.
    installations->authTokenWithCompletion([](std::optional<DZOInstallationsAuthTokenResult>, std::optional<Error>) {});
  }
  return installations;
}

DZOInstallations::DZOInstallations(Key, std::shared_ptr<DZOOptions> appOptions, std::string appName,
                                   std::shared_ptr<DZOInstallationsIDController> installationsIDController)
    : appOptions_(std::move(appOptions)),
      appName_(std::move(appName)),
      installationsIDController_(std::move(installationsIDController)) {}

void DZOInstallations::validateAppOptions(const DZOOptions& appOptions, const std::string& appName) {
  // All missing entries are collected before throwing, so a single message names every one of
  // them.
  std::vector<std::string> missing;
  // An absent value and an empty one both count as missing.
  auto empty = [](const std::optional<std::string>& text) { return !text || text->empty(); };
  if (appName.empty()) missing.emplace_back("`DazozovaApp.name`");
  if (empty(appOptions.APIKey())) missing.emplace_back("`DazozovaOptions.APIKey`");
  if (empty(appOptions.duzevaAppID())) missing.emplace_back("`DazozovaOptions.duzevaAppID`");
  if (empty(appOptions.projectID())) missing.emplace_back("`DazozovaOptions.projectID`");
  if (missing.empty()) return;
  throw NamedException(
      kDZOInstallationsExceptionName,
      platform::format("%@[%@] Could not configure Dazozova Installations due to invalid DazozovaApp options. The "
                       "following parameters are nil or empty: %@. If you use DuzevaServices-Info.plist please "
                       "download the most recent version from the Dazozova Console. If you configure Dazozova in "
                       "code, please make sure you specify all required parameters.",
                       kService, kConfigurationCode, joined(missing)));
}

void DZOInstallations::validateAPIKey(const std::string& APIKey) {
  std::vector<std::string> problems;
  // Every rule is checked and each failure is listed. Example: a 38-character key starting with
  // 'B' gives the length and first-character problems, joined by ", ".
  if (APIKey.size() != kAPIKeyLength) {
    problems.push_back(platform::format("API Key length must be %lu characters", kAPIKeyLength));
  }
  if (APIKey.empty() || APIKey.front() != 'A') problems.emplace_back("API Key must start with `A`");
  bool urlSafe = true;
  // Once a character fails, urlSafe stays false and the && skips the remaining checks.
  for (char c : APIKey) urlSafe = urlSafe && isBase64URLSafe(c);
  if (!urlSafe) problems.emplace_back("API Key must contain only base64 url-safe characters characters");
  if (problems.empty()) return;
  throw NamedException(
      kDZOInstallationsExceptionName,
      platform::format("%@[%@] Could not configure Dazozova Installations due to invalid DazozovaApp options. "
                       "`DazozovaOptions.APIKey` doesn't match the expected format: %@. If you use "
                       "DuzevaServices-Info.plist please download the most recent version from the Dazozova Console. "
                       "If you configure Dazozova in code, please make sure you specify all required parameters.",
                       kService, kConfigurationCode, joined(problems)));
}

void DZOInstallations::assertCompatibleIIDVersion() {
  platform::runtime::Class* legacy = platform::runtime::lookUpClass("DZOInstanceID");
  // Passes when no legacy class is found, or when it has a class method named usesDZI. Only a
  // legacy class without that method raises.
  if (!legacy || legacy->classMethod("usesDZI")) return;
  throw NamedException(kDZOInstallationsExceptionName,
                       "Dazozova Instance ID is not compatible with Dazozova 8.x+. Please remove the dependency from "
                       "the app. See the documentation at https://docs.example.com/telemetry/messaging-token to "
                       "learn how to fetch a messaging registration token without it.");
}

// ---- public operations ---------------------------------------------------------------------------------------

void DZOInstallations::installationIDWithCompletion(IDHandler completion) {
  installationsIDController_->getInstallationItem().observe(
      DZPPromiseCore::defaultDispatchQueue(),
      [completion](const DZOInstallationsItem& installation) {
        completion(installation.dazozovaInstallationID, std::nullopt);
      },
      [completion](const Error& error) {
        // Each failure reaches the completion with no value, never together with a result.
        completion(std::nullopt, DZOInstallationsErrorUtil::publicDomainErrorWithError(error));
      });
}

void DZOInstallations::authTokenWithCompletion(TokenHandler completion) {
  authTokenForcingRefresh(false, std::move(completion));
}

void DZOInstallations::authTokenForcingRefresh(bool forceRefresh, TokenHandler completion) {
  installationsIDController_->getAuthTokenForcingRefresh(forceRefresh)
      .observe(
          DZPPromiseCore::defaultDispatchQueue(),
          [completion](const DZOInstallationsItem& installation) {
            // A missing token or expiration becomes "" or 0 rather than an error. The caller can
            // therefore get an empty token expiring at 1970.
            completion(DZOInstallationsAuthTokenResult(installation.authToken.token.value_or(""),
                                                       installation.authToken.expirationDate.value_or(0)),
                       std::nullopt);
          },
          [completion](const Error& error) {
            completion(std::nullopt, DZOInstallationsErrorUtil::publicDomainErrorWithError(error));
          });
}

void DZOInstallations::deleteWithCompletion(DeletionHandler completion) {
  // Success reports std::nullopt as the error.
  installationsIDController_->deleteInstallation().observe(
      DZPPromiseCore::defaultDispatchQueue(), [completion]() { completion(std::nullopt); },
      [completion](const Error& error) { completion(DZOInstallationsErrorUtil::publicDomainErrorWithError(error)); });
}

// ---- component registration ------------------------------------------------------------------------------------

std::vector<std::shared_ptr<DZOComponent>> DZOInstallationsLibrary::componentsToRegister() {
  auto creation = [](DZOComponentContainer& container, bool& isCacheable) -> std::shared_ptr<platform::runtime::Object> {
    // Marked cacheable on every path, including the one that returns null for a missing app.
    isCacheable = true;
    auto app = container.app();
    if (!app) return nullptr;
    // Exceptions from the validation in initWithApp are not caught here, so they leave the
    // creation block.
    return DZOInstallations::initWithApp(app);
  };
  // One component, created eagerly and with an empty dependency list.
  return {DZOComponent::componentWithProtocol(DZOProtocol::of<DZOInstallationsInstanceProvider>(),
                                              DZOInstantiationTiming::AlwaysEager, {}, creation)};
}

void DZOInstallationsRegisterLibrary() {
  DZOApp::registerInternalLibrary(std::make_shared<DZOInstallationsLibrary>(), kDZOInstallationsLibraryName,
                                  DZOSDKVersionString());
}
