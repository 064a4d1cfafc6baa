#pragma once
// Fixtures of the app-configuration tests: property lists written by python3's plistlib (a real peer
// for both the XML and the binary format), bundles over temporary folders, valid options, and a
// component library that records what happens to its components.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app-configuration/DZOApp.h"
#include "platform/foundation/Value.h"
#include "platform/resources/Bundle.h"
#include "platform/runtime/Object.h"
#include "support/TempDir.h"

namespace appconfigtest {

enum class PlistFormat { Xml, Binary };

// Writes the value as a property list file; fails the test when python3 cannot.
void writePlist(const std::string& path, const platform::Value& value, PlistFormat format = PlistFormat::Xml);
void writePlists(const std::vector<std::pair<std::string, platform::Value>>& files, PlistFormat format);
void writeFile(const std::string& path, const std::string& bytes);

inline constexpr const char* kValidAppID = "1:100000000000:ios:a1b2c3d4e5f60718";

// Options entries that pass every check, for the built-in bundle identifier.
platform::Value::Dict validOptionsDictionary();

// A bundle over a fresh temporary folder holding the given Info.plist entries and options file (none
// when empty), with the application's built-in identity.
struct FixtureBundle {
  explicit FixtureBundle(std::optional<platform::Value::Dict> info,
                         std::optional<platform::Value::Dict> options = validOptionsDictionary(),
                         PlistFormat format = PlistFormat::Xml);
  // Makes this bundle the main bundle of the process.
  void install() const;

  testsupport::TempDir dir{"appconfig"};
  std::shared_ptr<platform::resources::Bundle> bundle;
};

// Records events in order, from any thread.
class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Three component protocols, one per instantiation timing, and an instance that implements all of them.
struct LazyService {
  static constexpr const char* kProtocolName = "TestLazyService";
  virtual ~LazyService() = default;
};
struct AlwaysEagerService {
  static constexpr const char* kProtocolName = "TestAlwaysEagerService";
  virtual ~AlwaysEagerService() = default;
};
struct DefaultAppService {
  static constexpr const char* kProtocolName = "TestDefaultAppService";
  virtual ~DefaultAppService() = default;
};
class TestService : public platform::runtime::Object,
                    public LazyService,
                    public AlwaysEagerService,
                    public DefaultAppService,
                    public DZOComponentLifecycleMaintainer {
 public:
  explicit TestService(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void appWillBeDeleted(const std::shared_ptr<DZOApp>& app) override;

 private:
  std::shared_ptr<EventLog> log_;
};

// Offers the three cacheable services; logs "create <timing> @<app name>" for each instance made and
// "configure <app name>" when asked to configure.
class TimingLibrary : public DZOLibrary {
 public:
  explicit TimingLibrary(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  std::vector<std::shared_ptr<DZOComponent>> componentsToRegister() override;
  bool respondsToConfigureWithApp() const override { return true; }
  void configureWithApp(const std::shared_ptr<DZOApp>& app) override;

 private:
  std::shared_ptr<EventLog> log_;
};

// Logs "notification <name> default=<0|1> appID=<id>" for every ready notification of DZOApp.
platform::notifications::ObserverToken observeReadyNotifications(const std::shared_ptr<EventLog>& log);

}  // namespace appconfigtest
