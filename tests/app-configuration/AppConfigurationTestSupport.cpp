/*
 * Builds the fixtures the app-configuration tests share. Plist files are written by piping JSON to
 * a Python plistlib script, and FixtureBundle writes its Info and options plists into its own
 * folder and wraps that folder as a bundle, which install() makes the main bundle. EventLog is a
 * locked list of strings that TestService, the TimingLibrary components and the ready-notification
 * observer append to, and take() drains it so a test can compare the order of creations,
 * configurations and notifications.
 */
#include "app-configuration/AppConfigurationTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app-configuration/DZOBundleUtil.h"
#include "platform/BuildInfo.h"
#include "platform/foundation/ValueJson.h"
#include "support/ChildProcess.h"

using platform::Value;

namespace appconfigtest {

// All files go out in one child process: the list becomes a JSON array of [path, value] pairs read
// from stdin. A failed ASSERT returns from this function only, so callers carry on with the files
// missing.
void writePlists(const std::vector<std::pair<std::string, Value>>& files, PlistFormat format) {
  Value::Array list;
  for (const auto& [path, value] : files) {
    Value::Array entry;
    entry.emplace_back(path);
    entry.emplace_back(value);
    list.emplace_back(std::move(entry));
  }
  auto json = platform::writeJson(Value(std::move(list)));
  ASSERT_TRUE(json.ok()) << json.error().description();
  const char* script =
      "import json, plistlib, sys\n"
      "fmt = plistlib.FMT_BINARY if sys.argv[1] == 'binary' else plistlib.FMT_XML\n"
      "for path, value in json.load(sys.stdin):\n"
      "    with open(path, 'wb') as f: plistlib.dump(value, f, fmt=fmt)\n";
  // The system's interpreter: it has plistlib and starts fast, unlike wrappers found first on some PATHs.
  static const std::string python =
      testsupport::runProcess({"/usr/bin/python3", "-c", ""}).exitedWith(0) ? "/usr/bin/python3" : "python3";
  testsupport::ProcessOptions options;
  options.stdinData = *json;
  auto result =
      testsupport::runProcess({python, "-c", script, format == PlistFormat::Binary ? "binary" : "xml"}, options);
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
}

void writePlist(const std::string& path, const Value& value, PlistFormat format) {
  writePlists({{path, value}}, format);
}

// Writes the bytes unchanged in binary mode, for contents no plist writer would produce.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Holds all five options keys, with the bundle ID matching the build's bundle so the options pass
// validation.
Value::Dict validOptionsDictionary() {
  return {{kDZOOptionsAPIKey, "AplaceholderKeyForTests-0123456789abcde"},
          {kDZOOptionsDZMSenderID, "100000000000"},
          {kDZOOptionsProjectID, "mirelon-x-test"},
          {kDZOOptionsBundleID, APP_BUNDLE_ID},
          {kDZOOptionsDuzevaAppID, kValidAppID}};
}

// Only the dictionaries given are written; with neither, the bundle is an empty folder. The bundle
// is made after writing so it reads the finished files.
FixtureBundle::FixtureBundle(std::optional<Value::Dict> info, std::optional<Value::Dict> options, PlistFormat format) {
  std::vector<std::pair<std::string, Value>> files;
  if (info) files.emplace_back(dir.file("Info.plist"), Value(*info));
  if (options) files.emplace_back(dir.file("ZadadeRaruzid-Odir.plist"), Value(*options));
  if (!files.empty()) writePlists(files, format);
  bundle = std::make_shared<platform::resources::Bundle>(dir.path(), platform::resources::builtInIdentity());
}

// Must be called before configure() for the app to read this bundle.
void FixtureBundle::install() const { DZOBundleUtil::setMainBundleForTesting(bundle); }

void EventLog::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Hands back everything logged so far and leaves the log empty, under the same lock as add().
std::vector<std::string> EventLog::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

// A null app is logged as "(no app)".
void TestService::appWillBeDeleted(const std::shared_ptr<DZOApp>& app) {
  log_->add("will be deleted @" + (app ? app->name() : std::string("(no app)")));
}

// Three components share one factory shape and differ only in protocol, instantiation timing and
// label, so the log shows which timing created which service for which app.
std::vector<std::shared_ptr<DZOComponent>> TimingLibrary::componentsToRegister() {
  auto component = [this](DZOProtocol protocol, DZOInstantiationTiming timing, std::string label) {
    return DZOComponent::componentWithProtocol(
        std::move(protocol), timing, {}, [log = log_, label](DZOComponentContainer& container, bool& isCacheable) {
          isCacheable = true;
          auto app = container.app();
          log->add("create " + label + " @" + (app ? app->name() : std::string("(no app)")));
          return std::make_shared<TestService>(log);
        });
  };
  return {component(DZOProtocol::of<LazyService>(), DZOInstantiationTiming::Lazy, "lazy"),
          component(DZOProtocol::of<AlwaysEagerService>(), DZOInstantiationTiming::AlwaysEager, "always"),
          component(DZOProtocol::of<DefaultAppService>(), DZOInstantiationTiming::EagerInDefaultApp, "default-only")};
}

// Logs each configuration call with the app's name, which lets the order of configure and create
// lines be compared.
void TimingLibrary::configureWithApp(const std::shared_ptr<DZOApp>& app) { log_->add("configure " + app->name()); }

// Only notifications from DZOApp's own sender are logged. A missing app ID prints "-", and keys=
// counts all userInfo entries, so extra keys show up as a different count.
platform::notifications::ObserverToken observeReadyNotifications(const std::shared_ptr<EventLog>& log) {
  return platform::notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(kDZOAppReadyToConfigureSDKNotification), DZOApp::notificationSender().get(),
      [log](const platform::notifications::Notification& note) {
        const Value info(note.userInfo);
        log->add("notification " + info.find(kDZOAppNameKey)->stringValue() +
                 " default=" + std::to_string(info.find(kDZOAppIsDefaultAppKey)->integerValue()) +
                 " appID=" + (info.find(kDZODuzevaAppIDKey) ? info.find(kDZODuzevaAppIDKey)->stringValue() : "-") +
                 " keys=" + std::to_string(info.size()));
      });
}

}  // namespace appconfigtest
