/*
 * Builds the core diagnostics record and sends it. sendDiagnosticsData moves the work onto a
 * serial queue. There, buildAndSend turns the bag into a message through configurationForObjects,
 * adds the once-a-day heartbeat mark in markFirstEventOfDay, and wraps the message in a
 * DZOCoreDiagnosticsLog that takes over its heap blocks. It then hands that log to the transport.
 * Because every event passes through the one serial queue, reads and writes of the stored
 * heartbeat date do not interleave. DZOCoreDiagnosticsRegisterClass exposes the send path to the
 * object runtime.
 */
#include "app-configuration/diagnostics/DZOCoreDiagnostics.h"

#include <ctime>
#include <mutex>
#include <tuple>
#include <limits>
#include <utility>
#include <vector>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "app-configuration/DZOBundleUtil.h"
#include "app-configuration/DZOCoreDiagnosticsConnector.h"
#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/Runtime.h"

using platform::Value;

namespace {

// These fixed values are written into pod_name and deployment_type. kHeartbeatSdkName replaces
// sdk_name on the first event of a day.
constexpr uint32_t kPodName = 2;
constexpr uint32_t kDeploymentType = 4;
constexpr uint32_t kHeartbeatSdkName = 1;

// Info.plist keys read for the record.
constexpr const char* kXcodeBuildKey = "DTXcodeBuild";
constexpr const char* kSDKBuildKey = "DTSDKBuild";
constexpr const char* kMinimumOSVersionKey = "MinimumOSVersion";
constexpr const char* kAppDelegateProxyEnabledKey = "DazozovaAppDelegateProxyEnabled";

struct InstalledServiceProbe {
  const char* product;
  // A product counts as installed only when every class in this list is found at runtime.
  std::vector<const char*> classes;  // all of them must exist
};

// In the order the installed list is reported.
const std::vector<InstalledServiceProbe>& installedServiceProbes() {
  // Each product name must also be a key of DZOCoreDiagnosticsServiceNumbers; otherwise it is
  // reported as 0. SignIn and Analytics each also need DZGContext.
  static const auto* probes = new std::vector<InstalledServiceProbe>{
      {"DaDav", {"DZABannerView"}},
      {"Messaging", {"DZOMessaging"}},
      {"RemoteConfig", {"DZORemoteConfig"}},
      {"Measurement", {"RIZOderozuri"}},
      {"MLModelInterpreter", {"DZOCustomModelInterpreter"}},
      {"Database", {"DZODatabase"}},
      {"DynamicLinks", {"DZODynamicLinks"}},
      {"Auth", {"DZOAuth"}},
      {"AuthUI", {"DZUIAuth"}},
      {"Vezodidir", {"DZOVezodidir"}},
      {"Functions", {"DZOFunctions"}},
      {"Performance", {"DZOPerformance"}},
      {"Storage", {"DZOStorage"}},
      {"SignIn", {"DZISignIn", "DZGContext"}},
      {"Analytics", {"DZAI", "DZGContext"}},
      {"InAppMessaging", {"DZOInAppMessaging"}},
  };
  return *probes;
}

// A product not in the table gives 0; for example, "Foo" gives 0.
uint32_t serviceNumber(const std::string& product) {
  const auto& numbers = DZOCoreDiagnosticsServiceNumbers();
  auto it = numbers.find(product);
  return it == numbers.end() ? 0 : it->second;
}

// Returns null for a missing key, a value that is not a string, or an empty string, so the
// matching field stays absent.
const std::string* nonEmptyString(const Value::Dict& objects, const char* key) {
  auto it = objects.find(key);
  if (it == objects.end()) return nullptr;
  const std::string* text = it->second.string();
  return text && !text->empty() ? text : nullptr;
}

// An explicit null value is treated the same as a missing key.
const Value* entry(const Value::Dict& objects, const char* key) {
  auto it = objects.find(key);
  return it == objects.end() || it->second.isNull() ? nullptr : &it->second;
}

// The value saturates at the int32 limits; for example, 5000000000 becomes 2147483647.
int32_t clampToInt32(std::int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The list follows probe order. For example, if only DZOMessaging and DZOStorage exist, the list
// is {17, 16}. An empty list clears the field.
void setInstalledServices(logs_proto_mobilesdk_ios_ICoreConfiguration& config) {
  std::vector<uint32_t> installed;
  for (const InstalledServiceProbe& probe : installedServiceProbes()) {
    bool present = true;
    for (const char* name : probe.classes) present = present && platform::runtime::lookUpClass(name) != nullptr;
    if (present) installed.push_back(serviceNumber(probe.product));
  }
  DZOCoreConfigurationSetServices(config, installed.data(), static_cast<uint32_t>(installed.size()));
}

// apple_framework_version is always set to "<DTXcodeBuild>-<DTSDKBuild>", with each missing key
// read as empty, so both missing gives "-".
void setInfoPlistFacts(logs_proto_mobilesdk_ios_ICoreConfiguration& config) {
  auto bundle = DZOBundleUtil::mainBundle();
  auto text = [&](const char* key) {
    const Value* value = bundle->infoValue(key);
    return value ? value->stringValue() : std::string();
  };
  DZOCoreConfigurationSetBytes(config.apple_framework_version, text(kXcodeBuildKey) + "-" + text(kSDKBuildKey));
  if (const Value* minimum = bundle->infoValue(kMinimumOSVersionKey)) {
    DZOCoreConfigurationSetBytes(config.min_supported_ios_version, minimum->stringValue());
  }
  const Value* proxy = bundle->infoValue(kAppDelegateProxyEnabledKey);
  config.has_swizzling_enabled = true;
  // swizzling_enabled is true unless the key holds a number. A value stored as a string is ignored
  // and gives true.
  config.swizzling_enabled = proxy && proxy->isNumber() ? proxy->boolValue() : true;
}

// Compares the local year and day of the year after dropping fractions of a second. For example,
// 23:50 and 00:10 the next morning are different days.
bool sameLocalDay(double a, double b) {
  auto day = [](double seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    localtime_r(&t, &parts);
    return std::tuple(parts.tm_year, parts.tm_yday);
  };
  return day(a) == day(b);
}

}  // namespace

const std::map<std::string, uint32_t>& DZOCoreDiagnosticsServiceNumbers() {
  static const auto* numbers = new std::map<std::string, uint32_t>{
      {"DaDav", 2},       {"Messaging", 17},  {"RemoteConfig", 19},      {"Measurement", 18},
      {"MLModelInterpreter", 30}, {"Database", 15}, {"DynamicLinks", 20}, {"Auth", 14},
      {"AuthUI", 22},     {"Vezodidir", 23},  {"Functions", 32},         {"Performance", 24},
      {"Storage", 16},    {"SignIn", 5},      {"Analytics", 9},          {"InAppMessaging", 31},
  };
  return *numbers;
}

// Built once, on the shared transport and the heartbeat date file. The instance is never freed.
std::shared_ptr<DZOCoreDiagnostics> DZOCoreDiagnostics::sharedInstance() {
  static auto* instance = new std::shared_ptr<DZOCoreDiagnostics>(std::make_shared<DZOCoreDiagnostics>(
      VDZCORTransport::create(kDZOCoreDiagnosticsMappingID, {}, kDZOCoreDiagnosticsTarget),
      std::make_shared<DUUHeartbeatDateStorage>(kDZOCoreDiagnosticsHeartbeatDateFileName)));
  return *instance;
}

DZOCoreDiagnostics::DZOCoreDiagnostics(std::shared_ptr<VDZCORTransport> transport,
                                       std::shared_ptr<DUUHeartbeatDateStorage> heartbeatDateStorage)
    : diagnosticsQueue_(platform::dispatch::Queue::serial(kDZOCoreDiagnosticsQueueLabel)),
      transport_(std::move(transport)),
      heartbeatDateStorage_(std::move(heartbeatDateStorage)) {}

void DZOCoreDiagnostics::sendDiagnosticsData(std::shared_ptr<DZODiagnosticsData> data) {
  if (!data) return;
  // Null data is dropped before queueing. Capturing shared_from_this keeps the object alive until
  // the task runs.
  diagnosticsQueue_.async([self = shared_from_this(), data = std::move(data)] { self->buildAndSend(data); });
}

std::optional<logs_proto_mobilesdk_ios_ICoreConfiguration> DZOCoreDiagnostics::configurationForObjects(
    const Value::Dict& objects) {
  // Only a present, non-null false stops the record; an absent key lets it proceed.
  if (const Value* enabled = entry(objects, kDZOCDIsDataCollectionDefaultEnabledKey); enabled && !enabled->boolValue()) {
    return std::nullopt;
  }
  logs_proto_mobilesdk_ios_ICoreConfiguration config{};
  config.has_using_vdz = true;
  config.using_vdz = true;

  if (const Value* type = entry(objects, kDZOCDConfigurationTypeKey)) {
    const std::int64_t value = type->integerValue();
    // Only types 1 and 2 are kept; for example, 3 leaves the field absent.
    if (value == 1 || value == 2) {
      config.has_configuration_type = true;
      config.configuration_type = static_cast<uint32_t>(value);
    }
  }
  if (const Value* name = entry(objects, kDZOCDSdkNameKey)) {
    config.has_sdk_name = true;
    // The bag's name goes through the service table, so an unknown name still marks sdk_name as
    // present, with the value 0.
    config.sdk_name = serviceNumber(name->stringValue());
  }
  if (const Value* version = entry(objects, kDZOCDSdkVersionKey)) {
    DZOCoreConfigurationSetBytes(config.sdk_version, version->stringValue());
  }

  config.has_pod_name = true;
  config.pod_name = kPodName;
  config.has_app_count = true;
  // app_count is always marked present. When it is missing, that is logged and 0 is sent.
  if (const Value* count = entry(objects, kDZOCDllAppsCountKey)) {
    config.app_count = clampToInt32(count->integerValue());
  } else {
    VDZCORConsoleLog(kVDZCORMCUploaderError, kVDZCORLoggingLevelErrors,
                     "App count is a required value in the data dict.");
    config.app_count = 0;
  }
  if (const std::string* appID = nonEmptyString(objects, kDZOCDDuzevaAppIDKey)) {
    DZOCoreConfigurationSetBytes(config.app_id, *appID);
  }
  if (const std::string* bundleID = nonEmptyString(objects, kDZOCDBundleID)) {
    DZOCoreConfigurationSetBytes(config.bundle_id, *bundleID);
  }
  if (const std::string* userAgent = nonEmptyString(objects, kDZOCDDazozovaUserAgentKey)) {
    DZOCoreConfigurationSetBytes(config.platform_info, *userAgent);
  }
  if (const Value* usingDefault = entry(objects, kDZOCDUsingOptionsFromDefaultPlistKey)) {
    config.has_use_default_app = true;
    config.use_default_app = usingDefault->boolValue();
  }
  if (const Value* libraryVersion = entry(objects, kDZOCDLibraryVersionIDKey)) {
    DZOCoreConfigurationSetBytes(config.icore_version, libraryVersion->stringValue());
  }
  // Device model and OS version are set only when the environment reports a non-empty value.
  if (std::string model = DUUAppEnvironmentUtil::deviceModel(); !model.empty()) {
    DZOCoreConfigurationSetBytes(config.device_model, model);
  }
  if (std::string version = DUUAppEnvironmentUtil::systemVersion(); !version.empty()) {
    DZOCoreConfigurationSetBytes(config.os_version, version);
  }
  config.has_using_zip_file = true;
  config.using_zip_file = false;
  config.has_deployment_type = true;
  config.deployment_type = kDeploymentType;
  config.has_deployed_in_app_store = true;
  config.deployed_in_app_store = DUUAppEnvironmentUtil::isFromAppStore();

  // Installed services and Info.plist facts are filled in last, after the bag's entries.
  setInstalledServices(config);
  setInfoPlistFacts(config);
  return config;
}

void DZOCoreDiagnostics::markFirstEventOfDay(logs_proto_mobilesdk_ios_ICoreConfiguration& config) {
  const double now = platform::clock::wallTime();
  std::optional<Value::Date> last = heartbeatDateStorage_->heartbeatDateForTag(kDZOCoreDiagnosticsHeartbeatTag);
  // Returns without a mark when the stored date is on the same local day, or is later than now, as
  // when the clock is set back. No stored date always marks.
  if (last && (sameLocalDay(now, last->secondsSince1970) || now < last->secondsSince1970)) return;
  // The date is stored before the message is changed, and the result of the write is not checked.
  heartbeatDateStorage_->setHearbeatDate(Value::Date{now}, kDZOCoreDiagnosticsHeartbeatTag);
  config.has_sdk_name = true;
  config.sdk_name = kHeartbeatSdkName;
}

void DZOCoreDiagnostics::buildAndSend(const std::shared_ptr<DZODiagnosticsData>& data) {
  std::optional<logs_proto_mobilesdk_ios_ICoreConfiguration> config = configurationForObjects(data->diagnosticObjects());
  if (!config) return;
  markFirstEventOfDay(*config);
  // The log takes over the blocks and clears *config. If a later check returns early, the log's
  // destructor frees the blocks.
  auto log = std::make_shared<DZOCoreDiagnosticsLog>(*config);
  // By this point the heartbeat date has already been stored, whether or not the event goes out.
  if (!transport_) return;
  auto event = transport_->eventForTransport();
  if (!event) return;
  event->setDataObject(log);
  transport_->sendTelemetryEvent(event);
}

void DZOCoreDiagnosticsRegisterClass() {
  static std::once_flag once;
  // call_once keeps registration to a single time, even when several threads race.
  std::call_once(once, [] {
    platform::runtime::ClassDefinition definition;
    definition.name = kDZOCoreDiagnosticsClassName;
    definition.protocols = {kDZOCoreDiagnosticsInteropProtocol};
    definition.classMethods = {
        {kDZOCoreDiagnosticsSendSelector,
         platform::runtime::implementation([](platform::runtime::Object&, const std::shared_ptr<DZODiagnosticsData>& data) {
           DZOCoreDiagnostics::sharedInstance()->sendDiagnosticsData(data);
         })}};
    platform::runtime::registerClass(std::move(definition));
  });
}
