#pragma once
// The installation identity as the rest of the process sees it: one instance per app object, made by the
// component registry, giving the installation ID, an auth token and deletion through completion blocks
// that run on the promise layer's default queue (the main queue). A configuration that cannot work
// raises at creation (platform::NamedException "com.dazozova.installations"); every later failure
// reaches the completion as an error of the domain "com.dazozova.installations".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app-configuration/DZOLibrary.h"
#include "app-configuration/DZOOptions.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Object.h"

class DZOApp;
class DZOInstallationsIDController;

inline constexpr const char* kDZOInstallationsLibraryName = "dzo-install";

// The protocol under which the component registry keeps an app's installations instance.
class DZOInstallationsInstanceProvider {
 public:
  static constexpr const char* kProtocolName = "DZOInstallationsInstanceProvider";
  virtual ~DZOInstallationsInstanceProvider() = default;
};

class DZOInstallationsAuthTokenResult {
 public:
  DZOInstallationsAuthTokenResult(std::string authToken, double expirationDate)
      : authToken_(std::move(authToken)), expirationDate_(expirationDate) {}
  const std::string& authToken() const { return authToken_; }
  double expirationDate() const { return expirationDate_; }  // seconds since 1970

 private:
  std::string authToken_;
  double expirationDate_;
};

class DZOInstallations : public platform::runtime::Object, public DZOInstallationsInstanceProvider {
  struct Key {};

 public:
  using IDHandler = std::function<void(std::optional<std::string> identifier, std::optional<platform::Error> error)>;
  using TokenHandler = std::function<void(std::optional<DZOInstallationsAuthTokenResult> tokenResult,
                                          std::optional<platform::Error> error)>;
  using DeletionHandler = std::function<void(std::optional<platform::Error> error)>;

  // The instance of the default app; raises when no default app is configured.
  static std::shared_ptr<DZOInstallations> installations();
  static std::shared_ptr<DZOInstallations> installationsWithApp(const std::shared_ptr<DZOApp>& app);

  static std::shared_ptr<DZOInstallations> initWithApp(const std::shared_ptr<DZOApp>& app);
  // Validates the options (raising on a configuration that cannot work) before anything else.
  static std::shared_ptr<DZOInstallations> initWithAppOptions(
      const DZOOptions& appOptions, std::string appName,
      std::shared_ptr<DZOInstallationsIDController> installationsIDController, bool prefetchAuthToken);

  DZOInstallations(Key, std::shared_ptr<DZOOptions> appOptions, std::string appName,
                   std::shared_ptr<DZOInstallationsIDController> installationsIDController);

  void installationIDWithCompletion(IDHandler completion);
  void authTokenWithCompletion(TokenHandler completion);
  void authTokenForcingRefresh(bool forceRefresh, TokenHandler completion);
  void deleteWithCompletion(DeletionHandler completion);

  const std::string& appName() const { return appName_; }
  std::shared_ptr<DZOOptions> appOptions() const { return appOptions_->copy(); }

  // Raise the exceptions of an unusable configuration.
  static void validateAppOptions(const DZOOptions& appOptions, const std::string& appName);
  static void validateAPIKey(const std::string& APIKey);
  static void assertCompatibleIIDVersion();

 private:
  const std::shared_ptr<DZOOptions> appOptions_;
  const std::string appName_;
  const std::shared_ptr<DZOInstallationsIDController> installationsIDController_;
};

// The component registrant "dzo-install": one always-eager, cacheable DZOInstallations per app.
class DZOInstallationsLibrary : public DZOLibrary {
 public:
  std::vector<std::shared_ptr<DZOComponent>> componentsToRegister() override;
};

// Registers the library with the app object; called once from registerAllComponents().
void DZOInstallationsRegisterLibrary();
