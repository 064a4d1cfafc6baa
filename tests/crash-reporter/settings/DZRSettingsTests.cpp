// The cached settings: typed values with their defaults, validity of the cache (time to live, app ID,
// build, version) and what happens to corrupt or hostile files. Real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "crash-reporter/settings/DZRSettings.h"
#include "crash-reporter/settings/SettingsTestSupport.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/files/Files.h"
#include "platform/foundation/ValueJson.h"
#include "support/TempDir.h"

namespace {

constexpr const char* kAppID = "1:1234567890:linux:abcdef0123456789";

// A different UUID changes the build instance ID, and a different build changes the synthesized
// version '1.2 (42)'. The validity test uses each to expire the cache in its own way.
std::shared_ptr<DZRApplicationIdentifierModel> model(std::string uuid = "00112233445566778899aabbccddeeff",
                                                     std::string build = "42") {
  DZRApplicationIdentifierModel::Facts facts;
  facts.bundleIdentifier = "org.test.app";
  facts.buildVersion = std::move(build);
  facts.displayVersion = "1.2";
  facts.architectureUUIDMap = {{"x86_64", std::move(uuid)}};
  return std::make_shared<DZRApplicationIdentifierModel>(facts);
}

// Runs a command through the shell and returns its standard output, read in 256-byte chunks. If
// popen fails, the result is an empty string.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Parent folders are created first, and binary mode writes the bytes exactly as given, which the
// invalid UTF-8 case depends on.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A snapshot of all twelve typed getters, so one EXPECT_EQ can compare a whole settings object.
struct Getters {
  std::uint32_t cacheDuration;
  bool errorReporting, customExceptions, collectReports, metricKit;
  std::uint32_t logBuffer, errorLogBuffer, maxExceptions, maxKeys;
  double uploadRate, backoffBase;
  std::uint32_t backoffStep;
  // The defaulted equality compares every field, and the stream operator below lets gtest print
  // both snapshots when they differ.
  bool operator==(const Getters&) const = default;
};

Getters read(const DZRSettings& s) {
  return {s.cacheDurationSeconds(),  s.errorReportingEnabled(), s.customExceptionsEnabled(),
          s.collectReportsEnabled(), s.metricKitCollectionEnabled(), s.logBufferSize(),
          s.errorLogBufferSize(),    s.maxCustomExceptions(),   s.maxCustomKeys(),
          s.onDemandUploadRate(),    s.onDemandBackoffBase(),   s.onDemandBackoffStepDuration()};
}

std::ostream& operator<<(std::ostream& out, const Getters& g) {
  return out << g.cacheDuration << " " << g.errorReporting << g.customExceptions << g.collectReports << g.metricKit
             << " " << g.logBuffer << "/" << g.errorLogBuffer << " " << g.maxExceptions << " " << g.maxKeys << " "
             << g.uploadRate << " " << g.backoffBase << " " << g.backoffStep;
}

// These are the values every getter gives when nothing usable is loaded. A bare settings object
// with nothing cached is checked against them.
const Getters kDefaults{3600, true, true, true, false, 64000, 64000, 8, 64, 10.0, 1.5, 6};

class Settings : public testing::Test {
 protected:
  void SetUp() override { settings_test::logToStandardError(); }

  DZRSettingsFiles files() const { return DZRSettingsFiles::inDirectory(std::filesystem::path(dir_.path()) / "v5/settings"); }
  std::shared_ptr<DZRSettings> make(std::shared_ptr<DZRApplicationIdentifierModel> m = model()) const {
    return std::make_shared<DZRSettings>(files(), std::move(m));
  }
  // A document as downloaded, keyed for kAppID at the given time.
  std::shared_ptr<DZRSettings> cached(const std::string& document, double at,
                                      std::shared_ptr<DZRApplicationIdentifierModel> m = model()) const {
    writeText(files().settingsFile, document);
    auto settings = make(std::move(m));
    // Caching also loads the document, so the getters answer from it straight after this call.
    settings->cacheSettingsWithDuzevaAppID(kAppID, at);
    return settings;
  }
  // True only when both the document and the key have been deleted.
  bool bothFilesGone() const {
    return !std::filesystem::exists(files().settingsFile) && !std::filesystem::exists(files().cacheKeyFile);
  }

  testsupport::TempDir dir_;
  StandardErrorCapture capture_;
};

}  // namespace

TEST_F(Settings, GettersAnswerTheDocumentOrTheirDefaults) {
  struct Case {
    std::string name;
    std::string document;
    Getters expected;
  };
  // log_buffer_size also sets the error log buffer (1000/1000, 5/5). 0 and 1 count as false and
  // true, and 99.9 truncates to 99. Strings, arrays, null and objects fall back to defaults. -1,
  // 4294967296, 1e30 and -0.5 fall outside their ranges and fall back, while 4294967295 and 1e308
  // are accepted.
  const std::vector<Case> cases = {
      {"empty object", "{}", kDefaults},
      {"every value",
       R"({"cache_duration":60,"features":{"collect_logged_exceptions":false,"collect_reports":false,
           "collect_metric_kit":true},"session":{"log_buffer_size":1000,"max_custom_exception_events":3,
           "max_custom_key_value_pairs":9},"on_demand_upload_rate_per_minute":2.5,"on_demand_backoff_base":3,
           "on_demand_backoff_step_duration_seconds":12,"app":{"x":1},"tamora":{}})",
       {60, false, false, false, true, 1000, 1000, 3, 9, 2.5, 3.0, 12}},
      {"missing features section", R"({"session":{"log_buffer_size":5}})",
       {3600, true, true, true, false, 5, 5, 8, 64, 10.0, 1.5, 6}},
      {"cache_duration inside a section is ignored", R"({"session":{"cache_duration":5},"features":{"cache_duration":5}})",
       kDefaults},
      {"numbers as bools, fractions truncated", R"({"features":{"collect_reports":0,"collect_metric_kit":1},"cache_duration":99.9})",
       {99, true, true, false, true, 64000, 64000, 8, 64, 10.0, 1.5, 6}},
      {"wrong types", R"({"cache_duration":"60","features":{"collect_reports":"no","collect_metric_kit":[true]},
           "session":{"log_buffer_size":null,"max_custom_key_value_pairs":{}},"on_demand_backoff_base":"2"})",
       kDefaults},
      {"sections of the wrong type", R"({"features":false,"session":[1,2,3]})", kDefaults},
      {"out of range", R"({"cache_duration":-1,"session":{"log_buffer_size":4294967296,"max_custom_exception_events":1e30,
           "max_custom_key_value_pairs":99999999999999999999999},"on_demand_backoff_step_duration_seconds":-0.5})",
       kDefaults},
      {"largest values", R"({"cache_duration":4294967295,"on_demand_upload_rate_per_minute":1e308})",
       {4294967295u, true, true, true, false, 64000, 64000, 8, 64, 1e308, 1.5, 6}},
  };
  // An object with nothing loaded must already answer with the defaults.
  EXPECT_EQ(read(*make()), kDefaults) << "nothing loaded";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = cached(c.document, 1000);
    EXPECT_EQ(read(*settings), c.expected);
  }
  // The 'every value' document is cached again to check that raw sections are kept, including
  // sections the typed getters never read.
  auto all = cached(cases[1].document, 1000);
  EXPECT_EQ(all->appSettings(), platform::Value::dictionary({{"x", 1}}));
  EXPECT_EQ(all->tamoraSettings(), platform::Value(platform::Value::Dict{}));
  EXPECT_EQ(all->featuresSettings()->find("collect_metric_kit")->boolValue(), true);
  // With nothing loaded, there is no session section at all.
  EXPECT_FALSE(make()->sessionSettings());
}

TEST_F(Settings, UnusableValuesAreLoggedOnceWithTheirKey) {
  // One document holds three kinds of unusable entry: a value of the wrong type, a section that is
  // not an object, and a number out of range. Each is logged with its dotted key path and the
  // default used.
  cached(R"({"features":{"collect_reports":"no"},"session":7,"cache_duration":-5})", 1000);
  const auto lines = capture_.lines();
  EXPECT_TRUE(settings_test::anyLineContains(
      lines, "Settings value \"features.collect_reports\" is not a number or bool; using the default 1"));
  EXPECT_TRUE(settings_test::anyLineContains(lines, "Settings section \"session\" is not an object"));
  EXPECT_TRUE(settings_test::anyLineContains(
      lines, "Settings value \"cache_duration\" is outside 0 to 4294967295; using the default 3600"));
}

TEST_F(Settings, CacheKeyIsWrittenAtomicallyAndPrivately) {
  // The fractional time 1000.75 is stored exactly, not rounded to whole seconds.
  auto settings = cached(R"({"cache_duration":60})", 1000.75);
  const auto key = platform::parseJson(platform::files::readFile(files().cacheKeyFile).value()).value();
  EXPECT_EQ(key, platform::Value::dictionary({{"created_at", 1000.75},
                                               {"duzeva_app_id", kAppID},
                                               {"build_instance_id", model()->buildInstanceID()},
                                               {"app_version", "1.2 (42)"}}));
  struct stat st {};
  ASSERT_EQ(::stat(files().cacheKeyFile.c_str(), &st), 0);
  // Only the owner's read and write bits are set on the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the two files is left behind in the folder.
  EXPECT_EQ(platform::files::listDirectory(files().directory).value(),
            (std::vector<std::string>{"cache-key.json", "settings.json"}));
}

TEST_F(Settings, ValidityByTimeToLiveAppIDBuildAndVersion) {
  const std::string document = R"({"cache_duration":3600,"session":{"log_buffer_size":7}})";
  // The key is written once, at time 1000, and shared by every case. Only the App ID case deletes
  // the files, so it has to stay last.
  cached(document, 1000);
  struct Case {
    std::string name;
    std::string appID;
    double now;
    std::shared_ptr<DZRApplicationIdentifierModel> model;
    bool expired;
    bool deleted;
    std::string line;
  };
  // The time to live is 3600 from time 1000. At 4600 the age is exactly 3600 and the cache is
  // still valid; at 4601 it has expired, so expiry needs the age to exceed the duration.
  const std::vector<Case> cases = {
      {"within the time to live", kAppID, 4600, model(), false, false, ""},
      {"time to live over", kAppID, 4601, model(), true, false, "Settings TTL expired"},
      {"another build of the executable", kAppID, 2000, model("ffeeddccbbaa99887766554433221100"), true, false,
       "Settings expired because build instance changed"},
      {"another app version", kAppID, 2000, model("00112233445566778899aabbccddeeff", "43"), true, false,
       "Settings expired because app version changed"},
      // The executable's identifiers could not be read: the key matches no build.
      {"no application identifiers", kAppID, 2000, nullptr, true, false, ""},
      {"another app ID", "1:999:linux:ff", 2000, model(), true, true,
       "Invalidating settings cache because Duzeva App ID changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null model is accepted and simply matches no stored build.
    auto settings = make(c.model);
    settings->reloadFromCacheWithDuzevaAppID(c.appID, c.now);
    EXPECT_EQ(settings->isCacheExpired(), c.expired);
    EXPECT_EQ(bothFilesGone(), c.deleted);
    // An expired cache keeps its values until a download replaces them; a deleted one gives the defaults.
    EXPECT_EQ(settings->logBufferSize(), c.deleted ? 64000u : 7u);
    if (!c.line.empty()) {
      EXPECT_TRUE(settings_test::anyLineContains(capture_.lines(), c.line));
    }
  }
}

TEST_F(Settings, CorruptOrHostileFilesFallBackToDefaultsAndAreDeleted) {
  std::string deep;
  // This builds 100000 nested objects around a single number.
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 100000; ++i) deep += "}";
  // This key has only a time and the app ID, so each document case here can fail only because of
  // the document itself.
  const std::string validKey = R"({"created_at":1000,"duzeva_app_id":")" + std::string(kAppID) + "\"}";
  struct Case {
    std::string name;
    std::string document;
    std::optional<std::string> key;  // none: no key file
    std::string line;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"cache_duration\":", validKey, "Could not load settings file data with error"},
      {"not an object", "[1,2,3]", validKey, "Could not load settings file data with error: The settings document is not a JSON object"},
      {"a bare string", "\"settings\"", validKey, "Could not load settings file data with error"},
      {"deep nesting", deep, validKey, "Could not load settings file data with error"},
      {"larger than any settings document", "{\"pad\":\"" + std::string(2u << 20, 'x') + "\"}", validKey,
       "Could not load settings file data with error"},
      {"invalid UTF-8", "{\"a\":\"\xff\xfe\"}", validKey, "Could not load settings file data with error"},
      {"no key file", "{\"cache_duration\":60}", std::nullopt, "Could not load settings cache key"},
      {"key file not JSON", "{\"cache_duration\":60}", "{created_at", "Could not load settings cache key"},
      {"key file a fragment", "{\"cache_duration\":60}", "12", "Could not load settings cache key"},
      {"key fields of the wrong type", "{\"cache_duration\":60}", R"({"created_at":"x","duzeva_app_id":7})",
       "Invalidating settings cache because Duzeva App ID changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(files().settingsFile, c.document);
    // The key is removed first, so a case without a key file never sees the key left by the case
    // before it.
    std::filesystem::remove(files().cacheKeyFile);
    if (c.key) writeText(files().cacheKeyFile, *c.key);
    auto settings = make();
    settings->reloadFromCacheWithDuzevaAppID(kAppID, 2000);
    EXPECT_EQ(read(*settings), kDefaults);
    EXPECT_TRUE(settings->isCacheExpired());
    // Every one of these failures deletes both files, not just the unreadable one.
    EXPECT_TRUE(bothFilesGone());
    EXPECT_TRUE(settings_test::anyLineContains(capture_.lines(), c.line));
  }
  // A key whose time cannot be read only expires the cache.
  writeText(files().settingsFile, "{\"cache_duration\":60}");
  // The raw string needs the j delimiter because its text contains ')"' after '(42', which would
  // end a plain R"( string early.
  writeText(files().cacheKeyFile, R"({"created_at":-5,"duzeva_app_id":")" + std::string(kAppID) +
                                      R"(","build_instance_id":")" + model()->buildInstanceID() +
                                      R"j(","app_version":"1.2 (42)"})j");
  auto settings = make();
  settings->reloadFromCacheWithDuzevaAppID(kAppID, 61);
  EXPECT_TRUE(settings->isCacheExpired());
  // Unlike the cases above, the document's values are kept: the duration stays 60 instead of the
  // default 3600.
  EXPECT_EQ(settings->cacheDurationSeconds(), 60u);
}

TEST_F(Settings, NothingCachedKeepsDefaultsQuietly) {
  auto settings = make();
  settings->reloadFromCacheWithDuzevaAppID(kAppID, 1000);
  EXPECT_TRUE(settings->isCacheExpired());
  EXPECT_EQ(read(*settings), kDefaults);
  // An empty folder is not an error: the defaults stay and only this notice is logged.
  EXPECT_TRUE(settings_test::anyLineContains(capture_.lines(), "[Dazuvazorir:Settings] No settings were cached"));
}

TEST(DZRApplicationIdentifierModel, BuildInstanceIsTheHashOfTheSortedBuildIds) {
  DZRApplicationIdentifierModel::Facts facts;
  // The slashes let the test check how bundleID rewrites them.
  facts.bundleIdentifier = "org/test/app";
  facts.buildVersion = "7";
  facts.displayVersion = "2.0";
  // The map is keyed by architecture name, so aarch64's 'aaaa' comes before x86_64's 'bbbb' in the
  // hashed text.
  facts.architectureUUIDMap = {{"x86_64", "bbbb"}, {"aarch64", "aaaa"}};
  DZRApplicationIdentifierModel m(facts);
  // sha1("aaaabbbb"), in the order of the architecture names.
  EXPECT_EQ(m.buildInstanceID(), "c55e94247fbfc4f11842fc3bd979e5beb5ed1080");
  // Each '/' becomes '_'.
  EXPECT_EQ(m.bundleID(), "org_test_app");
  // The synthesized version is 'display (build)', here '2.0 (7)'.
  EXPECT_EQ(m.synthesizedVersion(), "2.0 (7)");
  EXPECT_EQ(m.builtSDKString(), "0.0.0");
  EXPECT_EQ(m.installSource(), 1);

  // The running test program: its build-id as readelf reads it from the file, hashed by sha1sum.
  auto running = DZRApplicationIdentifierModel::make();
  ASSERT_TRUE(running);
  // /proc/self/exe is the link to the running program's file on Linux.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // sed keeps only the text after 'Build ID:', and tr strips the newline.
  const std::string buildId = shell("readelf -n '" + exe + "' | sed -n 's/.*Build ID: *//p' | tr -d '\\n'");
  // The build ID is empty if readelf is unavailable or the executable has no build-id note.
  ASSERT_FALSE(buildId.empty());
  EXPECT_EQ(running->architectureUUIDMap().begin()->second, buildId);
  // printf %s hashes the ID without a trailing newline, and cut keeps the 40 hex digits, dropping
  // what sha1sum prints after them.
  EXPECT_EQ(running->buildInstanceID(), shell("printf %s " + buildId + " | sha1sum | cut -c1-40 | tr -d '\\n'"));
}
