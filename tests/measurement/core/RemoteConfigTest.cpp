// The remote configuration over configurations encoded by protoc from text.
#include <gtest/gtest.h>

#include "ScriptTestSupport.h"
#include "measurement/core/EncodedConfig.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/RecordingMonitor.h"
#include "measurement/script-runtime/MSRPEventEditing.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Simulation.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"

namespace {

// Every test passes its configuration text through this helper instead of building configuration
// messages field by field.
constexpr auto encoded = measurementtest::encodedConfig;


// Keeps the configuration as the database would, in memory.
class MemoryStorage : public MSRRemoteConfigStorage {
 public:
  // Fails with the test error while failWrites is set, leaving stored and updatedAt as they were;
  // otherwise it builds a new message from the config's serialized buffer rather than keeping the
  // caller's object, and stamps the wall clock.
  platform::Status updateRemoteConfig(const MSRPBMeasurementConfig& config) override {
    if (failWrites) return platform::Error("test", 1);
    stored = MSRPBMeasurementConfig::initWithBuffer(config.protoBuffer());
    updatedAt = platform::clock::wallTime();
    return {};
  }
  // Both queries always succeed and return what the last successful write left: null and nullopt
  // before any write.
  platform::Result<std::shared_ptr<MSRPBMeasurementConfig>> queryMeasurementConfig() override { return stored; }
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() override { return updatedAt; }
  // The second instance in the first test reads this same stored message, which is how a restart
  // is imitated.
  std::shared_ptr<MSRPBMeasurementConfig> stored;
  std::optional<double> updatedAt;
  // Set by a test to make the next writes fail, which the remote config has to report as a failed
  // update.
  bool failWrites = false;
};

// Experiment client with one fixed flag and a counter of snapshot activations; failActivation
// makes an activation report an error after it has been counted.
class FlagClient : public MSRRemoteConfigExperimentClient {
 public:
  // Only the background-session flag has a value; every other flag name gets nullopt.
  std::optional<bool> flagValue(std::string_view name) override {
    if (name == "network_background_session_enabled") return true;
    return std::nullopt;
  }
  // Counts every call, failing ones included, so tests can see how often the remote config tried
  // to activate.
  platform::Status activateLatestSnapshot() override {
    ++activations;
    if (failActivation) return platform::Error("experiments", 5);
    return {};
  }
  // Fixed IDs that the remote config's experimentIDs() is expected to pass through unchanged.
  std::vector<std::int64_t> experimentIDs() override { return {11, 12}; }
  int activations = 0;
  bool failActivation = false;
};

// The app ID a configuration must carry to be accepted; it also appears percent-escaped in the
// config URLs below.
const char* kAppID = "1:1234567890:linux:abcdef";

// Time settings are written in milliseconds: 1000 is 1 s, below the 15 s minimum, so the 3600
// default applies, and 120000 is 120 s. The event configs cover sampling rates 10, 0, 1 and an
// out-of-range 70000, a blocklisted internal name, an entry stored under a public name, and one
// with an empty name.
const std::string kConfigText = std::string("version: 7\napp_id: \"") + kAppID + R"("
settings { name: "measurement.upload.interval" value: "1000" }
settings { name: "measurement.upload.retry_time" value: "120000" }
settings { name: "measurement.config.cache_time" value: "120000" }
settings { name: "measurement.upload.blacklist_public" value: "abc" }
settings { name: "measurement.network.background_session_enabled" value: "0" }
event_config { name: "purchase" sampling_rate: 10 is_custom_conversion: true }
event_config { name: "_ab" is_blocklisted: true }
event_config { name: "zero" sampling_rate: 0 }
event_config { name: "one" sampling_rate: 1 }
event_config { name: "big" sampling_rate: 70000 }
event_config { name: "ad_impression" is_blocklisted: false }
event_config { name: "" }
data_controls { name: "ad_storage" }
data_controls { name: "analytics_storage" }
upload_subdomain: "region1"
)";

}  // namespace

// One instance goes through start, an applied update, expiry, a refused update and a failed write;
// a second instance over the same storage then picks up what the first stored.
TEST(MSRRemoteConfig, AppliesAnEncodedConfiguration) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation;
  auto storage = std::make_shared<MemoryStorage>();
  auto client = std::make_shared<FlagClient>();
  MSRRemoteConfigEnvironment environment;
  // Maps the public name ad_impression to _ai and leaves every other name alone, so the entry
  // written as ad_impression is kept under _ai.
  environment.internalEventName = [](const std::string& name) { return name == "ad_impression" ? "_ai" : name; };
  auto config = MSRRemoteConfig::make(kAppID, storage, client, environment);
  ASSERT_TRUE(config);
  EXPECT_EQ(client->activations, 1);  // the stale snapshot at start
  // Before any update the version is -1 and the upload URL has no subdomain in front of the host.
  EXPECT_EQ(config->version(), -1);
  EXPECT_EQ(config->uploadURL(), "https://measurement.duzeva.com/a");

  ASSERT_TRUE(config->updateMeasurementConfig(encoded(kConfigText)));
  EXPECT_EQ(config->version(), 7);
  EXPECT_EQ(config->settings().uploadingInterval(), 3600);  // 1 s lies below the minimum
  EXPECT_EQ(config->settings().uploadingRetryInterval(), 120);
  EXPECT_FALSE(config->settings().blocklistPublic());        // unparsable: the default
  EXPECT_TRUE(config->settings().isNetworkBackgroundSessionEnabled());  // the experiment flag decides
  // Only the rate 10 is kept; 0, 1, 70000 and a name with no entry all read as 1.
  EXPECT_EQ(config->samplingRateForEvent("purchase"), 10);
  EXPECT_EQ(config->samplingRateForEvent("zero"), 1);
  EXPECT_EQ(config->samplingRateForEvent("one"), 1);
  EXPECT_EQ(config->samplingRateForEvent("big"), 1);
  EXPECT_EQ(config->samplingRateForEvent("unknown"), 1);
  // zero, whose entry sets a rate of 0, counts as having a rate even though it reads as 1; _ab,
  // whose entry sets none, does not.
  EXPECT_TRUE(config->eventHasSamplingRate("zero"));
  EXPECT_FALSE(config->eventHasSamplingRate("_ab"));
  EXPECT_TRUE(config->isEventCustomConversion("purchase"));
  EXPECT_FALSE(config->isEventCustomConversion("zero"));
  EXPECT_TRUE(config->isEventBlocklisted("_ab"));
  EXPECT_FALSE(config->isEventBlocklisted("_ai"));  // stored under its internal name
  EXPECT_FALSE(config->eventConfigWithName("ad_impression"));
  EXPECT_EQ(config->dataControls(), (std::vector<std::string>{"ad_storage", "analytics_storage"}));
  // The upload_subdomain value region1 now stands in front of the host.
  EXPECT_EQ(config->uploadURL(), "https://region1.measurement.duzeva.com/a");
  EXPECT_EQ(config->experimentIDs(), (std::vector<std::int64_t>{11, 12}));

  // Expiry follows the configured cache time (120 s).
  EXPECT_FALSE(config->isExpired());
  // The cache time is 120000 ms, so the config is still fresh 119 s after the update and expired
  // at exactly 120 s.
  simulation.advance(119);
  EXPECT_FALSE(config->isExpired());
  simulation.advance(1);
  EXPECT_TRUE(config->isExpired());

  // A configuration for another app is refused; the stored one stays in force.
  const std::string otherText = "version: 8\napp_id: \"1:999:linux:other\"\n";
  EXPECT_FALSE(config->updateMeasurementConfig(encoded(otherText)));
  EXPECT_EQ(config->version(), 7);
  // With writes failing, an update is refused even with the right app ID, and the version stays at
  // the last one stored.
  storage->failWrites = true;
  EXPECT_FALSE(config->updateMeasurementConfig(encoded(std::string("version: 9\napp_id: \"") + kAppID + "\"")));
  EXPECT_EQ(config->version(), 7);

  // A new instance takes the stored configuration.
  auto restarted = MSRRemoteConfig::make(kAppID, storage, nullptr, environment);
  // This instance has no experiment client, so the background-session setting reads the stored 0
  // as false, unlike the first instance, where the flag made it true.
  EXPECT_EQ(restarted->version(), 7);
  EXPECT_EQ(restarted->samplingRateForEvent("purchase"), 10);
  EXPECT_FALSE(restarted->settings().isNetworkBackgroundSessionEnabled());
  // After reset the instance reads as before any update: version -1 and no data controls.
  restarted->reset();
  EXPECT_EQ(restarted->version(), -1);
  EXPECT_TRUE(restarted->dataControls().empty());
}

// The default instance refuses updates, never expires and keeps the default upload interval; make
// refuses an empty app ID and an empty storage pointer.
TEST(MSRRemoteConfig, DefaultInstanceRefusalsAndUrls) {
  testsupport::TempXdg xdg;
  auto defaults = MSRRemoteConfig::defaultInstance();
  EXPECT_TRUE(defaults->isDefaultInstance());
  EXPECT_FALSE(defaults->updateMeasurementConfig(encoded(std::string("app_id: \"") + kAppID + "\"")));
  EXPECT_FALSE(defaults->isExpired());
  EXPECT_EQ(defaults->settings().uploadingInterval(), 3600);
  EXPECT_EQ(defaults->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_FALSE(MSRRemoteConfig::make("", std::make_shared<MemoryStorage>()));
  EXPECT_FALSE(MSRRemoteConfig::make(kAppID, std::weak_ptr<MSRRemoteConfigStorage>()));

  auto storage = std::make_shared<MemoryStorage>();
  bool denied = false;
  MSRRemoteConfigEnvironment environment;
  // denied is captured by reference, so flipping it later changes what the config sees without
  // rebuilding it.
  environment.isAnalyticsStorageDenied = [&] { return denied; };
  // With this origin, the update near the end of the test also needs the second app ID field to
  // match.
  environment.identifierOrigin = [] { return std::string("am"); };
  auto config = MSRRemoteConfig::make(kAppID, storage, nullptr, environment);
  // The instance ID is percent-encoded, so its space becomes %20, and the app ID keeps its colons
  // in the path.
  EXPECT_EQ(config->remoteConfigURLWithAppInstanceID("instance 1", "macos", 90600, 0),
            "https://measurement.duzeva.com/config/app/1:1234567890:linux:abcdef?app_instance_id=instance%201"
            "&platform=macos&runtime_version=0&zez_version=90600");
  // Without an instance ID, no URL is built while analytics storage is allowed; once it is denied,
  // the URL is built with an empty app_instance_id.
  EXPECT_FALSE(config->remoteConfigURLWithAppInstanceID(std::nullopt, "macos", 90600, 0));
  denied = true;
  EXPECT_EQ(config->remoteConfigURLWithAppInstanceID(std::nullopt, "macos", 90600, 0),
            "https://measurement.duzeva.com/config/app/1:1234567890:linux:abcdef?app_instance_id="
            "&platform=macos&runtime_version=0&zez_version=90600");
  // The ad-network origin also needs the ad-network app ID to match.
  EXPECT_FALSE(config->updateMeasurementConfig(encoded(std::string("app_id: \"") + kAppID + "\"")));
  // Accepted only when dadav_app_id also equals the app ID.
  EXPECT_TRUE(config->updateMeasurementConfig(
      encoded(std::string("app_id: \"") + kAppID + "\"\ndadav_app_id: \"" + kAppID + "\"")));

  // An app ID that holds URL syntax stays one path segment.
  auto odd = MSRRemoteConfig::make("a/b?c#d", storage, nullptr, {});
  // The slash, question mark and hash come out as %2F, %3F and %23, so none of them can end the
  // path or start a query or fragment.
  EXPECT_EQ(odd->remoteConfigURLWithAppInstanceID("i", "macos", 1, 0),
            "https://measurement.duzeva.com/config/app/a%2Fb%3Fc%23d?app_instance_id=i&platform=macos"
            "&runtime_version=0&zez_version=1");
}

// A snapshot becomes due only after clientDidReceiveNewSnapshot; a failed activation keeps it due,
// so the next call retries, and a success clears it.
TEST(MSRRemoteConfig, NewSnapshotsAreActivatedOnce) {
  testsupport::TempXdg xdg;
  auto storage = std::make_shared<MemoryStorage>();
  auto client = std::make_shared<FlagClient>();
  auto config = MSRRemoteConfig::make(kAppID, storage, client, {});
  // Nothing has been received yet, so this is false even though the client would succeed.
  EXPECT_FALSE(config->activateNewSnapshot());
  config->clientDidReceiveNewSnapshot();
  client->failActivation = true;
  EXPECT_FALSE(config->activateNewSnapshot());  // the flag stays
  client->failActivation = false;
  EXPECT_TRUE(config->activateNewSnapshot());
  EXPECT_FALSE(config->activateNewSnapshot());
  EXPECT_FALSE(config->shouldFetchExperimentsForClient());
}

// The upload prefix is server-given and lands in the URL's authority: only plain DNS labels are used.
TEST(MSRRemoteConfig, UploadPrefixIsUsedOnlyWhenItIsPlainDNSLabels) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation;
  struct Case {
    const char* prefix;
    const char* url;
  };
  // Only the first prefix, two labels of letters, digits and hyphens, is put in front of the host.
  // Each other one holds a slash, a query or fragment sign, user info, a port, an empty label, a
  // leading hyphen or a space, and leaves the default upload URL.
  const Case cases[] = {
      {"eu-1.region", "https://eu-1.region.measurement.duzeva.com/a"},
      {"x.example/", "https://measurement.duzeva.com/a"},
      {"evil.example?", "https://measurement.duzeva.com/a"},
      {"user@evil.example#", "https://measurement.duzeva.com/a"},
      {"evil.example:443", "https://measurement.duzeva.com/a"},
      {"a..b", "https://measurement.duzeva.com/a"},
      {"-a", "https://measurement.duzeva.com/a"},
      {"a b", "https://measurement.duzeva.com/a"},
  };
  // Each case gets fresh storage, a fresh instance and a rising version, so each configuration
  // text is distinct.
  int version = 1;
  for (const auto& c : cases) {
    auto storage = std::make_shared<MemoryStorage>();
    auto config = MSRRemoteConfig::make(kAppID, storage, std::make_shared<FlagClient>(), {});
    ASSERT_TRUE(config);
    const std::string text = "version: " + std::to_string(version++) + "\napp_id: \"" + kAppID +
                             "\"\nupload_subdomain: \"" + c.prefix + "\"\n";
    // The update itself succeeds for every prefix; only the URL shows whether the prefix was used.
    ASSERT_TRUE(config->updateMeasurementConfig(encoded(text))) << c.prefix;
    EXPECT_EQ(config->uploadURL(), c.url) << c.prefix;
  }
}

// The configuration's first editing program is loaded with the three host modules; a configuration without
// programs keeps it, one whose program fails to load drops it (29026) and ends the parse before the data
// controls.
TEST(MSRRemoteConfig, LoadsTheFirstEditingProgramWithTheHostModules) {
  using namespace script_test;
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation;
  // The recorded codes show which diagnostics the remote config logged while loading and running
  // the program.
  RecordingMonitor monitor;
  auto storage = std::make_shared<MemoryStorage>();
  MSRRemoteConfigEnvironment environment;
  // The dictionary the rule reads through the internal.appMetadata module.
  environment.appMetadata = [] { return platform::Value::Dict{{"platform", platform::Value("linux")}}; };
  // The monitor goes in as the last argument, so load results show up among its codes.
  auto config = MSRRemoteConfig::make(kAppID, storage, nullptr, environment, nullptr, monitor.get());
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->eventEditing());

  // The rule stores what the modules answer and logs an error line through "internal.logger".
  E edit = rule("edit", 1,
                {Declare("settings"), Declare("meta"), Declare("logger"),
                 Assign("settings", Op("require", S("internal.remoteConfig"))),
                 Assign("meta", Op("require", S("internal.appMetadata"))),
                 Assign("logger", Op("require", S("internal.logger"))),
                 Method(Var("e"), "setParamValue", S("interval"),
                        Method(Var("settings"), "getValue", S("measurement.upload.interval"), S("none"))),
                 Method(Var("e"), "setParamValue", S("missing"),
                        Method(Var("settings"), "getValue", S("measurement.nothing"), S("none"))),
                 Method(Var("e"), "setParamValue", S("platform"), Op("16", Op("meta"), S("platform"))),
                 Method(Var("logger"), "log", N(6), S("edited"), Method(Var("e"), "getEventName")),
                 Op("36", N(1))});
  // Shared header with version 1 and the right app ID; each update below adds its parts to it.
  const std::string header = std::string("version: 1\napp_id: \"") + kAppID + "\"\n";
  // An interval of 1000 ms, which the rule reads as raw text before any typed read.
  const std::string settings = "settings { name: \"measurement.upload.interval\" value: \"1000\" }\n";
  // The configuration holds two programs; only the first, which holds the rule, is the one loaded.
  ASSERT_TRUE(config->updateMeasurementConfig(encoded(header + settings + "dynamic_event_editing { " +
                                                      editingProgramText({edit}) + " }\n" +
                                                      "dynamic_event_editing { instructions { type: 9 } }\n" +
                                                      "data_controls { name: \"a\" }")));
  EXPECT_TRUE(contains(monitor.take(), 29027));
  auto editing = config->eventEditing();
  ASSERT_TRUE(editing);

  // Runs one event through the program and returns the parameters of the output event; a handling
  // error fails the test and prints its description.
  auto handle = [&](const std::string& name) {
    MSRPError error;
    editing->handleEvent(MSRPEvent(name, 1), error);
    EXPECT_FALSE(error) << error->description();
    return editing->eventContext().outputEvent().parameters();
  };
  auto edited = handle("first");
  // The raw setting until a typed read (a numeric text becomes a number in the event).
  EXPECT_EQ(edited["interval"].doubleValue(), 1000);
  // The setting that does not exist yields the fallback given in the rule.
  EXPECT_EQ(edited["missing"], platform::Value("none"));
  EXPECT_EQ(edited["platform"], platform::Value("linux"));
  EXPECT_TRUE(contains(monitor.take(), 24005));
  EXPECT_EQ(config->settings().uploadingInterval(), 3600);  // 1 s lies below the minimum
  // After the typed read above, the program sees the validated 3600 for the same setting instead
  // of the raw 1000.
  EXPECT_EQ(handle("second")["interval"].doubleValue(), 3600);

  // No programs: the program stays, the data controls change.
  ASSERT_TRUE(config->updateMeasurementConfig(encoded(header + "data_controls { name: \"b\" }")));
  // The very same program object is kept, not a reloaded one.
  EXPECT_EQ(config->eventEditing(), editing);
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"b"});

  // A program whose top-level statements end in a return does not load.
  ASSERT_TRUE(config->updateMeasurementConfig(
      encoded(header + "dynamic_event_editing { " + editingProgramText({}) +
              " instructions { " + entityText(Op("36", N(1))) + " } }\ndata_controls { name: \"c\" }")));
  EXPECT_TRUE(contains(monitor.take(), 29026));
  EXPECT_FALSE(config->eventEditing());
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"b"});
}
