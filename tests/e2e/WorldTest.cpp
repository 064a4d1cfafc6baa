// The installed program as a new user runs it, in the stand-in world where every outside service answers
// from this test over real TLS: the first launch registers the installation and sends what it logged, the
// next one reuses what the first stored (also when the keyring has no login collection, or was locked for a
// launch); the first launch asks for experiments, and a snapshot it fetched but left unactivated is applied as
// the next one starts; the measurement start names the SDK's version in the log;
// quitting while every service holds its answer ends cleanly; and a service that fails costs no logged event.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "X11TestTools.h"
#include "support/ChildProcess.h"
#include "support/ExperimentsAnswer.h"
#include "support/Gzip.h"
#include "support/MeasurementEvents.h"
#include "support/Plistlib.h"
#include "support/ProtobufSchema.h"
#include "support/PrivateSecretService.h"
#include "support/StandInWorld.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/X11Tools.h"

namespace {

namespace x11 = testsupport::x11;
using testsupport::ChildProcess;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::Service;
using testsupport::StandInWorld;
using testsupport::TempDir;
using testsupport::waitUntil;
namespace schema = testsupport::schema;

constexpr const char* kAPIKey = "AplaceholderKeyForMirelonX-000000000000";
constexpr const char* kAppID = "1:100000000000:ios:0000000000000000";

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Whether a bundle in the decoded text carries the installation.
bool carries(const std::string& decoded, const std::string& installation) {
  const auto carried = testsupport::stringFields(decoded, "dazozova_installation_id");
  return std::find(carried.begin(), carried.end(), installation) != carried.end();
}

// Crash records of any report the program left in its caches.
std::vector<std::string> crashRecords(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == "exception.dzrecord" || name == "mach_exception.dzrecord" || name == "signal.dzrecord" ||
        name == "metric_kit_fatal.dzrecord" || name == "custom_fatal.dzrecord") {
      found.push_back(it->path().string());
    }
  }
  return found;
}

std::string base64UrlDecoded(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;  // padding
    bits = bits << 6 | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>(bits >> count & 0xff);
    }
  }
  return bytes;
}

std::string findFile(const std::string& folder, const std::string& name) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == name) return it->path().string();
  }
  return "";
}

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StandInWorld::inside()) << "this test runs only through tools/in-world";
    program_ = testsupport::installProgram(dir_);
    ASSERT_FALSE(program_.empty());
    options_.env = testsupport::homeIn(dir_);
    options_.env.push_back({"LANGUAGE", "en"});
  }

  // One run of the installed program, up to its window being shown.
  struct Run {
    std::shared_ptr<ChildProcess> process;
    x11::WindowId window = 0;
  };
  Run launch(const std::vector<std::string>& arguments = {}) {
    Run run;
    // WORLD_APP_ARGUMENTS: launch arguments for a closer look at a failing run (e.g. the telemetry's
    // "-DZOLoggerForceSTDERR -MSRAnalyticsVerboseLoggingEnabled"); none in a normal run.
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (const char* extra = std::getenv("WORLD_APP_ARGUMENTS")) {
      std::istringstream words(extra);
      for (std::string word; words >> word;) argv.push_back(word);
    }
    run.process = ChildProcess::start(argv, options_);
    runs_.push_back(run.process);
    x11::WindowQuery query;
    query.pid = run.process->pid();
    query.name = "^Mirelon X$";
    const auto window = x11::waitForWindow(query, 60);
    EXPECT_TRUE(window) << "no window; stderr:\n" << run.process->stderrText();
    run.window = window.value_or(0);
    return run;
  }

  // Another application comes to the front: the program leaves it, and sends what it has at once.
  void leaveTheFront() {
    peer_ = hotkeytest::startPeerWindow("another application");
    ASSERT_NE(peer_.id, 0u);
    ASSERT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == peer_.id; }));
  }

  // Leaves the front until the predicate holds: a program that is still starting may not yet send at once
  // what it has when it leaves the front, so it comes back and leaves again, as a user might.
  bool leaveTheFrontUntil(const Run& run, const std::function<bool()>& predicate) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        if (!x11::activate(run.window) || !waitUntil([&] { return hotkeytest::activeWindow() == run.window; })) {
          return false;
        }
      }
      leaveTheFront();
      if (waitUntil(predicate, 30)) return true;
    }
    return false;
  }

  // The Quit command (Ctrl+Q in the program's window); answers how the program ended.
  testsupport::ProcessResult quit(Run& run) {
    EXPECT_TRUE(x11::activate(run.window));
    EXPECT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == run.window; }));
    EXPECT_TRUE(x11::pressKeys("ctrl+q"));
    auto ended = run.process->wait(60);
    if (!ended) {
      ADD_FAILURE() << "Ctrl+Q did not end the program";
      return run.process->stop();
    }
    return *ended;
  }

  // The installation IDs of the registrations so far.
  std::vector<std::string> registeredInstallations() {
    static const std::regex fid("\"fid\"\\s*:\\s*\"([^\"]*)\"");
    std::vector<std::string> ids;
    for (const auto& request : world_.requests(Service::Installations)) {
      std::smatch match;
      if (request.method == "POST" && request.path.ends_with("/installations/") &&
          std::regex_search(request.body, match, fid)) {
        ids.push_back(match[1].str());
      }
    }
    return ids;
  }

  // The decoded bodies of the measurement uploads from the index on that the stand-in accepted.
  std::string acceptedMeasurementUploads(std::size_t from = 0) {
    std::string text;
    const auto uploads = world_.requests(Service::MeasurementUpload);
    for (std::size_t i = from; i < uploads.size(); ++i) {
      text += testsupport::decodedProtobufBody(uploads[i], schema::kMeasurementBatch).value_or("");
    }
    return text;
  }

  // The bundles, in the measurement uploads from the index on, that hold an event logged at or after the
  // moment (ms since 1970). A launch may send what earlier launches stored, so this is how a test picks the
  // bundles of one launch's own events.
  std::vector<std::string> bundlesOfEventsSince(std::size_t from, std::int64_t since) {
    const std::string uploaded = acceptedMeasurementUploads(from);
    std::vector<std::string> own;
    std::size_t taken = std::string::npos;  // the start of the bundle taken last
    for (const auto& event : testsupport::decodedEvents(uploaded)) {
      if (event.timestampMillis < since || event.bundleStart == taken) continue;
      taken = event.bundleStart;
      const std::size_t end = uploaded.find("\n}\n", taken);  // its closing brace, the only one at the margin
      own.push_back(uploaded.substr(taken, end == std::string::npos ? std::string::npos : end + 3 - taken));
    }
    return own;
  }

  static std::int64_t millisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& run : runs_) std::cerr << "---- a run's stderr:\n" << run->stderrText() << "\n";
    std::cerr << "---- the stand-in's log:\n";
    for (const auto& request : world_.requests()) std::cerr << testsupport::describe(request) << "\n";
  }

  TempDir dir_{"world"};
  std::vector<std::shared_ptr<ChildProcess>> runs_;  // every run, for the report of a failed test
  StandInWorld world_;
  std::string program_;
  testsupport::ProcessOptions options_;
  hotkeytest::PeerWindow peer_;
};

TEST_F(World, FirstLaunchRegistersAndSendsWhatItLoggedTheNextReusesTheInstallationAndTheEntityTag) {
  auto first = launch();
  ASSERT_NE(first.window, 0u);
  // The chat page came through the world's TLS, trusted by the web view.
  EXPECT_TRUE(world_.waitForRequests(Service::Chat, 1)) << world_.describeLog();

  // The installation registers in the background.
  ASSERT_TRUE(world_.waitForRequests(Service::Installations, 1)) << world_.describeLog();
  const HttpRequest registration = world_.requests(Service::Installations).front();
  EXPECT_EQ(registration.method, "POST");
  EXPECT_EQ(registration.path, "/v1/projects/mirelon-x-placeholder/installations/");
  EXPECT_EQ(registration.header("X-Duzeva-Api-Key").value_or(""), kAPIKey);
  EXPECT_EQ(registration.header("X-Ios-Bundle-Identifier").value_or(""), APP_ID);
  EXPECT_EQ(registration.header("Content-Type").value_or(""), "application/json");
  // The heartbeat is recorded when the program becomes active and travels with the next installations request
  // built after that; a registration built before the window got the focus has none yet (it is kept for the
  // next request), so only a header that is there is checked: gzip JSON in base64url, holding the day's agent.
  if (const auto heartbeat = registration.header("X-dazozova-client")) {
    const auto payload = testsupport::gzipDecompressed(base64UrlDecoded(*heartbeat));
    ASSERT_TRUE(payload) << "the heartbeat header is not base64url gzip: " << *heartbeat;
    EXPECT_NE(payload->find("\"heartbeats\""), std::string::npos) << *payload;
    EXPECT_NE(payload->find("dazozova-dazuvazorir/"), std::string::npos) << *payload;
  } else {
    std::cerr << "note: the registration was built before the first activation; it carries no heartbeat\n";
  }
  EXPECT_TRUE(std::regex_search(registration.body, std::regex("\"fid\"\\s*:\\s*\"[A-Za-z0-9_-]{22}\"")))
      << registration.body;
  EXPECT_NE(registration.body.find("\"authVersion\""), std::string::npos) << registration.body;
  EXPECT_NE(registration.body.find("\"DZI_v2\""), std::string::npos) << registration.body;
  EXPECT_NE(registration.body.find(std::string("\"") + kAppID + "\""), std::string::npos) << registration.body;
  EXPECT_NE(registration.body.find("\"sdkVersion\""), std::string::npos) << registration.body;

  // The measurement configuration is fetched, with nothing stored yet to validate.
  ASSERT_TRUE(world_.waitForRequests(Service::MeasurementConfig, 1)) << world_.describeLog();
  EXPECT_FALSE(world_.requests(Service::MeasurementConfig).front().header("If-None-Match"));

  // Leaving the front sends the first-open bundle; the core diagnostics record reaches its target.
  leaveTheFront();
  ASSERT_TRUE(world_.waitForRequests(Service::MeasurementUpload, 1)) << world_.describeLog();
  EXPECT_TRUE(waitUntil([&] {
    const std::string uploaded = acceptedMeasurementUploads();
    return uploaded.find("\"_f\"") != std::string::npos && uploaded.find("\"_s\"") != std::string::npos &&
           uploaded.find("\"app_open\"") != std::string::npos;
  }, 60)) << acceptedMeasurementUploads() << world_.describeLog();
  ASSERT_TRUE(world_.waitForRequests(Service::Log, 1)) << world_.describeLog();
  const auto diagnostics = testsupport::decodedProtobufBody(world_.requests(Service::Log).front(), schema::kLogBatch);
  ASSERT_TRUE(diagnostics);
  EXPECT_TRUE(std::regex_search(*diagnostics, std::regex("(^|\\n)  log_source: 137\\n"))) << *diagnostics;

  const auto ended = quit(first);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();

  // A week passes (the stored configuration's fetch time moves back): the next launch validates the stored
  // configuration with its tag, and reuses the stored installation.
  const std::string database = findFile(dir_.file("data"), "duzeva-app-measurement.sql");
  ASSERT_FALSE(database.empty()) << "no measurement database";
  const auto aged = testsupport::runProcess(
      {"sqlite3", database, "UPDATE app_metadata SET remote_config_timestamp = remote_config_timestamp - 8 * 86400"});
  ASSERT_TRUE(aged.exitedWith(0)) << aged.describe();
  const std::size_t configsBefore = world_.requests(Service::MeasurementConfig).size();
  auto second = launch();
  ASSERT_NE(second.window, 0u);
  ASSERT_TRUE(leaveTheFrontUntil(second, [&] {
    return world_.requests(Service::MeasurementConfig).size() > configsBefore;
  })) << world_.describeLog();
  EXPECT_EQ(world_.requests(Service::MeasurementConfig).back().header("If-None-Match").value_or("<none>"),
            StandInWorld::measurementConfigETag());
  // The second launch's bundles carry the installation the first one registered.
  const auto installations = registeredInstallations();
  ASSERT_EQ(installations.size(), 1u) << world_.describeLog();
  EXPECT_TRUE(waitUntil([&] {
    const std::string uploaded = acceptedMeasurementUploads();
    return occurrences(uploaded, "\"app_open\"") >= 2;
  }, 60)) << acceptedMeasurementUploads();
  // An event carries the installation known when it was logged: when every event of the launch so far came
  // before the keychain answered, the events of a return to the front carry it.
  EXPECT_TRUE(leaveTheFrontUntil(second, [&] { return carries(acceptedMeasurementUploads(), installations.front()); }))
      << "the bundles do not carry the registered installation " << installations.front() << "\n"
      << acceptedMeasurementUploads();
  const auto again = quit(second);
  EXPECT_TRUE(again.exitedWith(0)) << again.describe();
  EXPECT_EQ(registeredInstallations().size(), 1u) << world_.describeLog();
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the engine keeps its persisted state follows the choice a run records for the next launch. The
// choice is the configuration's "measurement.persistent_config_in_application_support_enabled" unless the
// engine's experiments decide, and once registered they always do: their default for the flag is off. So
// the first launch records "off" when its configuration arrives, although the configuration says "on"; an
// experiment that turns the flag on, activated later in that launch, is recorded too, and from the next
// launch on the state lives in the property-list file, with the app instance ID the first launch sent.
TEST_F(World, AnExperimentFlagMovesThePersistedStateIntoItsPropertyListFileFromTheNextLaunch) {
  constexpr std::int64_t kExperimentID = 7;
  const std::string kFlag = "persistent_config_in_application_support_enabled";
  world_.setMeasurementSettings({{"measurement." + kFlag, "1"}});
  world_.answer(Service::Experiments, HttpResponse::text(200, testsupport::encodedExperimentsAnswer(kExperimentID, {{kFlag, true}}),
                                                         "application/x-protobuf"));
  world_.hold(Service::Experiments);
  const std::string plist = dir_.file("data") + "/" + APP_ID + "/Duzeva/Measurement/com.duzeva.zez.measurement.plist";
  const std::string preferences = dir_.file("config") + "/" + APP_ID + "/preferences/";
  const std::string suite = preferences + "com.duzeva.zez.measurement.json";
  const std::string analytics = preferences + "MSRAnalyticsSuiteName.json";
  auto recorded = [&](bool enabled) {
    return std::regex_search(fileText(analytics), std::regex("\"" + kFlag + "\"\\s*:\\s*" + (enabled ? "true" : "false")));
  };
  auto instancesIn = [](const std::string& uploaded) {
    const auto ids = testsupport::stringFields(uploaded, "app_instance_id");
    return std::set<std::string>(ids.begin(), ids.end());
  };

  // First launch: the configuration arrives while the experiments answer is held, and a write records its
  // choice; then the experiment arrives, the upload path activates it, and a later write records the new
  // choice.
  auto first = launch();
  ASSERT_NE(first.window, 0u);
  ASSERT_TRUE(waitUntil([&] { return recorded(false); }, 60)) << fileText(analytics) << world_.describeLog();
  world_.hold(Service::Experiments, false);
  world_.releaseHeld();
  ASSERT_TRUE(leaveTheFrontUntil(first, [&] { return recorded(true); })) << fileText(analytics) << world_.describeLog();
  const auto firstInstances = instancesIn(acceptedMeasurementUploads());
  ASSERT_EQ(firstInstances.size(), 1u) << acceptedMeasurementUploads();
  const std::string instance = *firstInstances.begin();
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9A-F]{32}"))) << instance;
  auto ended = quit(first);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_NE(fileText(suite).find(instance), std::string::npos) << fileText(suite);

  // Next launch: the state moved into the property-list file as the engine started, as Python's plistlib
  // reads it, and the bundles carry the same app instance ID.
  const std::size_t uploadsBefore = world_.requests(Service::MeasurementUpload).size();
  const std::int64_t secondStart = millisecondsNow();
  auto second = launch();
  ASSERT_NE(second.window, 0u);
  const std::string idLine = "/duzeva/measurement/app_instance_id str:'" + instance + "'\n";
  std::string moved;
  EXPECT_TRUE(waitUntil([&] { return (moved = testsupport::plistlibDump(plist)).find(idLine) != std::string::npos; }, 60))
      << "the property list holds:\n" << moved;
  EXPECT_EQ(fileText(suite).find(instance), std::string::npos) << fileText(suite);
  // The uploads of this launch are accepted, and their time reaches the file. Events the first launch
  // stored may go up now too: they carry the same app instance ID.
  static const std::regex lastUpload("/duzeva/measurement/last_successful_upload real:([0-9.]+)");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(moved, found, lastUpload)) << moved;
  const double firstLaunchUpload = std::stod(found[1].str());
  std::string latest;
  EXPECT_TRUE(leaveTheFrontUntil(second, [&] {
    latest = testsupport::plistlibDump(plist);
    std::smatch now;
    std::string own;
    for (const auto& bundle : bundlesOfEventsSince(uploadsBefore, secondStart)) own += bundle;
    return occurrences(own, "\"app_open\"") >= 1 && std::regex_search(latest, now, lastUpload) &&
           std::stod(now[1].str()) > firstLaunchUpload;
  })) << latest << world_.describeLog();
  EXPECT_NE(latest.find(idLine), std::string::npos) << latest;
  EXPECT_EQ(instancesIn(acceptedMeasurementUploads(uploadsBefore)), std::set<std::string>{instance})
      << acceptedMeasurementUploads(uploadsBefore);
  ended = quit(second);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
}

// A desktop session whose keyring has no login collection: the installation is kept all the same, so the
// first launch registers one installation and the next one reuses it.
TEST_F(World, WithoutALoginCollectionTheFirstLaunchRegistersOneInstallationAndTheNextReusesIt) {
  testsupport::PrivateSecretService keyring(testsupport::PrivateSecretService::LoginCollection::Missing);
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  keyring.addTo(options_);

  auto first = launch();
  ASSERT_NE(first.window, 0u);
  ASSERT_TRUE(world_.waitForRequests(Service::MeasurementConfig, 1)) << world_.describeLog();
  ASSERT_TRUE(waitUntil([&] { return registeredInstallations().size() == 1; }, 60)) << world_.describeLog();
  const std::string installation = registeredInstallations().front();
  // An event carries the installation known when it was logged: when every event of the start came before
  // the registration was answered, the events of a return to the front carry it.
  EXPECT_TRUE(leaveTheFrontUntil(first, [&] { return carries(acceptedMeasurementUploads(), installation); }))
      << "the first launch's bundles do not carry " << installation << "\n" << acceptedMeasurementUploads();
  const auto ended = quit(first);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();

  const std::size_t uploadsBefore = world_.requests(Service::MeasurementUpload).size();
  const std::int64_t secondStart = millisecondsNow();
  auto second = launch();
  ASSERT_NE(second.window, 0u);
  // The launch's "app_open" goes out, and the bundles of its own events carry the stored installation and
  // no other. The installation is read from the keychain while the launch goes on, and an event keeps the
  // installation known when it was logged, so the bundle of an event logged before the keychain answered
  // has none.
  std::set<std::string> carried;
  EXPECT_TRUE(leaveTheFrontUntil(second, [&] {
    std::string own;
    for (const auto& bundle : bundlesOfEventsSince(uploadsBefore, secondStart)) own += bundle;
    const auto installations = testsupport::stringFields(own, "dazozova_installation_id");
    carried = std::set<std::string>(installations.begin(), installations.end());
    return occurrences(own, "\"app_open\"") >= 1 && carried.count(installation) == 1;
  })) << "the second launch does not reuse " << installation << "\n" << world_.describeLog();
  EXPECT_EQ(carried, std::set<std::string>{installation}) << acceptedMeasurementUploads(uploadsBefore);
  const auto again = quit(second);
  EXPECT_TRUE(again.exitedWith(0)) << again.describe();
  EXPECT_EQ(registeredInstallations(), std::vector<std::string>{installation}) << world_.describeLog();
}

// What the program's keychain file holds: the items' bytes, which the file keeps in base64.
std::string keychainFileItems(const std::string& dataFolder) {
  static const std::regex data("\"\\$data\"\\s*:\\s*\"([A-Za-z0-9+/=]*)\"");
  const std::string path = findFile(dataFolder, "keychain.json");
  const std::string text = path.empty() ? "" : fileText(path);
  std::string items;
  for (std::sregex_iterator it(text.begin(), text.end(), data), end; it != end; ++it) {
    std::string encoded = (*it)[1].str();
    std::replace(encoded.begin(), encoded.end(), '+', '-');
    std::replace(encoded.begin(), encoded.end(), '/', '_');
    items += base64UrlDecoded(encoded) + "\n";
  }
  return items;
}

// A keyring locked for one launch: that launch cannot read the installation the first one kept in the
// keyring, registers another and keeps it in the file store. After the next login the installation read
// is that newer one, not the first launch's, and nothing is registered again.
TEST_F(World, AnInstallationRegisteredWhileTheKeyringWasLockedIsReusedOnceItIsUnlockedAgain) {
  testsupport::PrivateSecretService keyring(testsupport::PrivateSecretService::LoginCollection::Unlocked);
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  keyring.addTo(options_);
  const std::string keychainService = std::string("com.dazozova.DZOInstallations.installations.") + kAppID;
  // A record once registered holds the refresh token the registration answered.
  auto registeredIn = [](const std::string& items, const std::string& installation) {
    return items.find(installation) != std::string::npos && items.find("world-refresh-token-") != std::string::npos;
  };
  auto inKeyring = [&] {
    const auto search = keyring.run({"secret-tool", "search", "--all", "service", keychainService});
    return search.out + search.err;
  };

  auto first = launch();
  ASSERT_NE(first.window, 0u);
  ASSERT_TRUE(waitUntil([&] { return registeredInstallations().size() == 1; }, 60)) << world_.describeLog();
  const std::string kept = registeredInstallations().front();
  ASSERT_TRUE(waitUntil([&] { return registeredIn(inKeyring(), kept); }, 60)) << inKeyring();
  auto ended = quit(first);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();

  ASSERT_TRUE(keyring.lock()) << keyring.problem();
  auto second = launch();
  ASSERT_NE(second.window, 0u);
  ASSERT_TRUE(waitUntil([&] { return registeredInstallations().size() == 2; }, 60)) << world_.describeLog();
  const std::string newer = registeredInstallations().back();
  ASSERT_NE(newer, kept);
  ASSERT_TRUE(waitUntil([&] { return registeredIn(keychainFileItems(dir_.file("data")), newer); }, 60))
      << keychainFileItems(dir_.file("data"));
  ended = quit(second);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();

  ASSERT_TRUE(keyring.restart()) << keyring.problem();
  const std::size_t uploadsBefore = world_.requests(Service::MeasurementUpload).size();
  const std::int64_t thirdStart = millisecondsNow();
  auto third = launch();
  ASSERT_NE(third.window, 0u);
  // The launches before may have quit before their uploads, so their events can go up now, each with the
  // installation of its own launch; the bundles of this launch's own events carry the newer one.
  EXPECT_TRUE(leaveTheFrontUntil(third, [&] {
    const auto own = bundlesOfEventsSince(uploadsBefore, thirdStart);
    return std::any_of(own.begin(), own.end(), [&](const std::string& bundle) { return carries(bundle, newer); });
  })) << "the third launch does not reuse " << newer << "\n" << acceptedMeasurementUploads(uploadsBefore);
  ended = quit(third);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
  for (const auto& bundle : bundlesOfEventsSince(uploadsBefore, thirdStart)) {
    EXPECT_FALSE(carries(bundle, kept)) << bundle;
  }
  EXPECT_EQ(registeredInstallations(), (std::vector<std::string>{kept, newer})) << world_.describeLog();
}

// The first launch asks for experiments ten seconds after the engine starts, whichever of the experiments
// worker and the engine's registration comes first.
TEST_F(World, TheFirstLaunchAsksForExperiments) {
  auto run = launch();
  ASSERT_NE(run.window, 0u);
  EXPECT_TRUE(world_.waitForRequests(Service::Experiments, 1)) << world_.describeLog();
  const auto ended = quit(run);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
}

// A snapshot fetched by a launch that ended before its upload path activated it is activated as the next
// launch starts, although that launch is served no experiment: the bundles of its own events carry the
// experiment's identifier.
TEST_F(World, ASnapshotTheLastLaunchFetchedIsActivatedAtTheNextStart) {
  constexpr std::int64_t kExperimentID = 7;
  world_.answer(Service::Experiments,
                HttpResponse::text(200, testsupport::encodedExperimentsAnswer(kExperimentID, {{"efficient_engagement_reporting_enabled", true}}),
                                   "application/x-protobuf"));
  // The upload path activates a fetched snapshot once it has nothing left to send: no upload of the first
  // launch ever ends.
  world_.hold(Service::MeasurementUpload);
  auto first = launch();
  ASSERT_NE(first.window, 0u);
  std::string database;
  // "<SDK name>|<marked to wait for its client>" of each row.
  auto rows = [&](const std::string& table) {
    if (database.empty()) database = findFile(dir_.file("data"), "duzeva_experimentation_database.sql");
    if (database.empty()) return std::string("<no database>");
    return testsupport::runProcess({"sqlite3", "-batch", database,
                                    "SELECT group_concat(sdk_name || '|' || ifnull(manually_activated, '')) FROM " +
                                        table})
        .out;
  };
  ASSERT_TRUE(waitUntil([&] { return rows("pending_snapshot_table") == "rov_eravaruzodo|1\n"; }, 60))
      << rows("pending_snapshot_table") << world_.describeLog();
  auto ended = quit(first);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
  ASSERT_EQ(rows("activated_snapshot_table"), "\n") << "the first launch activated the snapshot itself";

  world_.answer(Service::Experiments, std::nullopt);  // nothing new from now on
  world_.hold(Service::MeasurementUpload, false);
  world_.releaseHeld();
  const std::size_t uploadsBefore = world_.requests(Service::MeasurementUpload).size();
  const std::int64_t secondStart = millisecondsNow();
  auto second = launch();
  ASSERT_NE(second.window, 0u);
  EXPECT_TRUE(waitUntil([&] { return rows("activated_snapshot_table").starts_with("rov_eravaruzodo|"); }, 60))
      << rows("activated_snapshot_table") << rows("pending_snapshot_table");
  EXPECT_EQ(rows("pending_snapshot_table"), "\n");

  // Bundles built by the first launch may still be sent first; the ones holding this launch's events carry
  // the experiment.
  std::vector<std::string> own;
  ASSERT_TRUE(leaveTheFrontUntil(second, [&] {
    own = bundlesOfEventsSince(uploadsBefore, secondStart);
    return !own.empty();
  })) << world_.describeLog();
  static const std::regex carriesTheExperiment("\\n  experiment_ids: " + std::to_string(kExperimentID) + "\\n");
  for (const auto& bundle : own) EXPECT_TRUE(std::regex_search(bundle, carriesTheExperiment)) << bundle;
  ended = quit(second);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
}

// With the logger copied to standard error and debug logging on, the measurement engine's start names the
// SDK's version, which the public entry gives, not the engine's build number.
TEST_F(World, TheMeasurementStartNamesTheSDKVersion) {
  auto run = launch({"-DZOLoggerForceSTDERR", "-ROZArudaEnabled"});
  ASSERT_NE(run.window, 0u);
  // The monitor's lines keep their text as it is and give the values after it.
  EXPECT_TRUE(waitUntil([&] {
    return run.process->stderrText().find("[I-ACS023007] Analytics v.%@ started: 9.6.0\n") != std::string::npos;
  }, 60)) << run.process->stderrText();
  EXPECT_EQ(occurrences(run.process->stderrText(), "[I-ACS023007]"), 1) << run.process->stderrText();
  const auto ended = quit(run);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
}

TEST_F(World, QuittingWhileEveryServiceHoldsItsAnswerExitsCleanly) {
  for (const Service service : testsupport::outsideServices()) world_.hold(service);
  auto run = launch();
  ASSERT_NE(run.window, 0u);
  // Registration, configuration, crash settings and the uploads are all in flight, their answers held.
  EXPECT_TRUE(leaveTheFrontUntil(run, [&] {
    return !world_.requests(Service::Installations).empty() && !world_.requests(Service::MeasurementConfig).empty() &&
           !world_.requests(Service::CrashSettings).empty() && !world_.requests(Service::Log).empty() &&
           world_.heldCount() >= 4;
  })) << world_.heldCount() << " answers held\n" << world_.describeLog();
  const std::size_t held = world_.heldCount();

  const auto ended = quit(run);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe() << "\nwith " << held << " answers held:\n"
                                   << world_.describeLog();
  EXPECT_EQ(crashRecords(dir_.file("cache")), std::vector<std::string>{});
}

// The events in the decoded bodies of the service's requests in [from, to) of the stand-in's log: a
// measurement event as "name@timestamp", a batch-log event as its event time.
std::multiset<std::string> eventsSent(const std::vector<HttpRequest>& log, const StandInWorld& world, Service service,
                                      std::size_t from, std::size_t to) {
  // A batch-log event starts with its event time.
  static const std::regex logEvent("\\n  log_event \\{\\n    event_time_ms: (\\d+)");
  std::multiset<std::string> events;
  for (std::size_t i = from; i < to && i < log.size(); ++i) {
    if (world.serviceOf(log[i]) != service) continue;
    const auto type = service == Service::MeasurementUpload ? schema::kMeasurementBatch : schema::kLogBatch;
    const std::string decoded = "\n" + testsupport::decodedProtobufBody(log[i], type).value_or("");
    if (service == Service::MeasurementUpload) {
      for (const auto& event : testsupport::decodedEvents(decoded)) {
        events.insert(event.name + "@" + std::to_string(event.timestampMillis));
      }
    } else {
      for (std::sregex_iterator it(decoded.begin(), decoded.end(), logEvent), end; it != end; ++it) {
        events.insert((*it)[1].str());
      }
    }
  }
  return events;
}

std::string joined(const std::set<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += item + " ";
  return text;
}

// A failing service costs no event: every event that a failed request carried, and every event the two
// launches logged (first open, session start, two app opens), reaches the stand-in once it answers again.
struct Fault {
  const char* name;
  HttpResponse answer;
  bool configurationToo;  // the measurement configuration fails as well, so nothing is uploaded at first
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class WorldFault : public World, public ::testing::WithParamInterface<Fault> {};

TEST_P(WorldFault, CostsNoLoggedEvent) {
  const Fault& fault = GetParam();
  for (const Service service : testsupport::outsideServices()) {
    const bool carrier = service == Service::MeasurementUpload || service == Service::Log;
    if (carrier || fault.configurationToo) world_.answer(service, fault.answer);
  }
  auto first = launch();
  ASSERT_NE(first.window, 0u);
  // The engine has started (it asks for its configuration) before the program leaves the front.
  ASSERT_TRUE(world_.waitForRequests(Service::MeasurementConfig, 1)) << world_.describeLog();
  leaveTheFront();
  const Service carrier = fault.configurationToo ? Service::MeasurementConfig : Service::MeasurementUpload;
  ASSERT_TRUE(waitUntil([&] {
    return !world_.requests(carrier).empty() && !world_.requests(Service::Log).empty();
  }, 60)) << world_.describeLog();
  const auto ended = quit(first);
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();

  const std::size_t faulted = world_.requests().size();
  // The failing log service was sent events, so the check below has something to find.
  EXPECT_FALSE(eventsSent(world_.requests(), world_, Service::Log, 0, faulted).empty()) << world_.describeLog();
  for (const Service service : testsupport::outsideServices()) world_.answer(service, std::nullopt);
  world_.releaseHeld();
  auto second = launch();
  ASSERT_NE(second.window, 0u);
  std::set<std::string> missing;
  const bool allArrived = leaveTheFrontUntil(second, [&] {
    const auto log = world_.requests();
    missing.clear();
    for (const Service service : {Service::MeasurementUpload, Service::Log}) {
      const auto failed = eventsSent(log, world_, service, 0, faulted);
      const auto accepted = eventsSent(log, world_, service, faulted, log.size());
      for (const auto& event : failed) {
        if (!accepted.count(event)) missing.insert(std::string(testsupport::serviceName(service)) + ":" + event);
      }
      if (service != Service::MeasurementUpload) continue;
      std::map<std::string, int> names;
      for (const auto& event : accepted) ++names[event.substr(0, event.find('@'))];
      if (names["_f"] < 1) missing.insert("first open (_f)");
      if (names["_s"] < 1) missing.insert("session start (_s)");
      if (names["app_open"] < 2) missing.insert("an app_open");
    }
    return missing.empty();
  });
  EXPECT_TRUE(allArrived) << "never accepted: " << joined(missing) << "\n" << world_.describeLog();
  const auto again = quit(second);
  EXPECT_TRUE(again.exitedWith(0)) << again.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WorldFault,
    ::testing::Values(Fault{"ServerError", HttpResponse::text(500, "server error\n"), false},
                      Fault{"TooManyRequests", HttpResponse::text(429, "slow down\n").withHeader("Retry-After", "1"),
                            false},
                      Fault{"Stall", HttpResponse::text(200, "").heldUntilReleased(), false},
                      Fault{"DroppedConnection", HttpResponse::dropped(), false},
                      Fault{"EveryServiceIncludingTheConfigurationFails", HttpResponse::text(500, "server error\n"),
                            true}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
