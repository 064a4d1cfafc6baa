// The settings download end to end: the manager's request (exact URL and headers) against a loopback
// HTTPS server, saving and re-keying the document, the refetch of an expired cache, and failures.
#include <gtest/gtest.h>

#include <fstream>

#include "app-configuration/DZOSDKVersion.h"
#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/settings/DZRSettingsManager.h"
#include "crash-reporter/settings/SettingsTestSupport.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/files/Files.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/ValueJson.h"
#include "support/TempDir.h"

using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;
namespace dispatch = platform::dispatch;

namespace {

// The colons in this app ID show up percent-encoded in the request path, so '1:1234567890:...'
// becomes '1%3A1234567890%3A...'.
constexpr const char* kAppID = "1:1234567890:linux:abcdef0123456789";
constexpr const char* kInstallID = "5f2c0a0b8e8d4c7a9d0e1f2a3b4c5d6e";
constexpr double kWallStart = 1'700'000'000.0;
// The simulated clock starts at kWallStart, and the cache key records the download time as the
// difference from the reference date. The key checks therefore expect created_at to equal this
// value, not the raw wall time.
constexpr double kNowSince2001 = kWallStart - kDZRReferenceDateSince1970;

// The build version '42 b' has a space and the display version '1.2&3' has an ampersand, so the
// request's query must escape both. Their synthesized app version is '1.2&3 (42 b)'.
std::shared_ptr<DZRApplicationIdentifierModel> model(std::string buildVersion = "42 b") {
  DZRApplicationIdentifierModel::Facts facts;
  facts.bundleIdentifier = "org.test.app";
  facts.buildVersion = std::move(buildVersion);
  facts.displayVersion = "1.2&3";
  facts.architectureUUIDMap = {{"x86_64", "00112233445566778899aabbccddeeff"}};
  return std::make_shared<DZRApplicationIdentifierModel>(facts);
}

// Each test gets a fresh simulated clock, an HTTPS loopback server, a temporary folder and a
// capture of standard error. SetUp sends settings logging to standard error so the capture sees
// the lines the tests search for.
class SettingsDownload : public testing::Test {
 protected:
  void SetUp() override { settings_test::logToStandardError(); }

  // The settings folder is only named here, not created, which is how the no-request test can
  // check that it never appears.
  DZRSettingsFiles files() const {
    return DZRSettingsFiles::inDirectory(std::filesystem::path(dir_.path()) / "v5/settings");
  }
  std::shared_ptr<DZRSettingsManager> manager(std::shared_ptr<DZRSettings> settings,
                                              std::shared_ptr<DZRApplicationIdentifierModel> m = model()) {
    // The manager is aimed at the loopback server's origin and uses a transport that trusts that
    // server's certificate. Its installation ID supplier always returns kInstallID, which the
    // header check expects.
    DZRSettingsManager::Network network;
    network.settingsOrigin = server_.origin();
    network.client = settings_test::clientConfiguration(settings_test::transportTrusting(server_), [] { return 0.5; });
    return DZRSettingsManager::make(std::move(m), [] { return std::string(kInstallID); }, std::move(settings),
                                    std::move(network));
  }
  // Runs the download to its end: the manager invalidates its client once the outcome is known.
  void download(const std::shared_ptr<DZRSettingsManager>& m, const std::string& appID = kAppID) {
    // The second argument is the token check. True lets the request go out; false makes the
    // manager log and skip the network, as the invalid-token test shows.
    m->beginSettingsWithDuzevaAppId(appID, true);
    // Each pump step first runs the next pending timer, if there is one, so delayed work such as
    // the retry after a 503 happens in simulated time without real waiting. A failed ASSERT here
    // returns only from this helper.
    ASSERT_TRUE(settings_test::pumpUntil(sim_, [&] {
      if (sim_.pendingTimers() > 0) sim_.runNextTimer();
      return m->networkClient()->isInvalidated();
    }));
  }

  dispatch::Simulation sim_{kWallStart};
  LoopbackHttpServer server_{LoopbackHttpServer::Scheme::Https};
  testsupport::TempDir dir_;
  StandardErrorCapture capture_;
};

const char* kDocument = R"({"cache_duration":120,"features":{"collect_reports":false},"session":{"log_buffer_size":2048}})";

}  // namespace

TEST_F(SettingsDownload, RequestCarriesTheExactURLAndHeadersAndItsAnswerIsSaved) {
  const std::string path = "/spi/v2/platforms/linux/zez/1%3A1234567890%3Alinux%3Aabcdef0123456789/settings";
  server_.respond(path, HttpResponse::json(200, kDocument));
  auto settings = std::make_shared<DZRSettings>(files(), model());
  auto m = manager(settings);
  download(m);

  // A successful answer draws exactly one request, with no retry.
  ASSERT_EQ(server_.requestCount(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.method, "GET");
  // The query keys come in this fixed order: '42 b' is escaped to 42%20b and '1.2&3' to 1.2%263.
  // instance is the build instance ID of an identical fresh model, so it must match the manager's
  // own model.
  EXPECT_EQ(request.target, path + "?build_version=42%20b&display_version=1.2%263&instance=" +
                                model()->buildInstanceID() + "&source=1");
  const std::string locale = DZRHostLocale();
  // These pairs are compared as an ordered list, so the headers' order, count and values must all
  // match, not merely be present.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"User-Agent", "com.duzeva.dazozova.dazuvazorir.linux/" + DZOSDKVersionString()},
      {"Accept-Charset", "utf-8"},
      {"Accept-Language", locale},
      {"Content-Language", locale},
      {"X-Dazuvazorir-Developer-Token", "c4a19e7b20d5f386e1b94c07a2d8f35e6b1c90d4"},
      {"X-Dazuvazorir-API-Client-Id", "com.duzeva.dazozova.dazuvazorir.linux"},
      {"X-Dazuvazorir-API-Client-Display-Version", DZOSDKVersionString()},
      {"X-Dazuvazorir-Duzeva-App-Id", kAppID},
      {"Accept", "application/json"},
      {"X-Dazuvazorir-Installation-ID", kInstallID},
      {"X-Dazuvazorir-Device-Model", DZRHostModelInfo()},
      {"X-Dazuvazorir-OS-Build-Version", DZRHostOSBuildVersion().value_or("")},
      {"X-Dazuvazorir-OS-Display-Version", DZRHostOSDisplayVersion()},
      {"X-Dazuvazorir-API-Client-Version", DZOSDKVersionString()},
  };
  // Every header but those the transport adds itself.
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, value] : request.headers) {
    if (name != "Host" && name != "Accept-Encoding") sent.emplace_back(name, value);
  }
  EXPECT_EQ(sent, expected);

  // Saved exactly as downloaded, keyed with the download time, and in use at once.
  EXPECT_EQ(platform::files::readFile(files().settingsFile).value(), kDocument);
  // value() makes the test fail here if the key file is missing or is not JSON.
  const auto key = platform::parseJson(platform::files::readFile(files().cacheKeyFile).value()).value();
  // created_at holds the simulated download time measured from the reference date.
  EXPECT_EQ(key.find("created_at")->doubleValue(), kNowSince2001);
  EXPECT_EQ(*key.find("duzeva_app_id"), platform::Value(kAppID));
  // app_version joins the display and build versions as 'display (build)'.
  EXPECT_EQ(*key.find("app_version"), platform::Value("1.2&3 (42 b)"));
  // The new values take effect on the same settings object with no reload: the cache is fresh, the
  // duration is 120, reports are off and the buffer is 2048.
  EXPECT_FALSE(settings->isCacheExpired());
  EXPECT_EQ(settings->cacheDurationSeconds(), 120u);
  EXPECT_FALSE(settings->collectReportsEnabled());
  EXPECT_EQ(settings->logBufferSize(), 2048u);
  // The kit map has a single entry: the client's own identifier, mapped to the SDK version string.
  EXPECT_EQ(m->kitVersionsByKitBundleIdentifier(),
            (std::map<std::string, std::string>{{"com.duzeva.dazozova.dazuvazorir.linux", DZOSDKVersionString()}}));
  EXPECT_TRUE(settings_test::anyLineContains(capture_.lines(), "Settings downloaded successfully"));
}

TEST_F(SettingsDownload, ExpiredCacheKeepsItsValuesUntilTheRefetchReplacesThem) {
  // Cached an hour and a bit ago (time to live 3600), by another build of the app.
  std::filesystem::create_directories(files().directory);
  std::ofstream(files().settingsFile) << R"({"session":{"log_buffer_size":1}})";
  {
    // The block ends the old object's life before a fresh object reads the files, so only what
    // reached disk carries over.
    auto old = std::make_shared<DZRSettings>(files(), model("41"));
    // With no cache_duration in the document, the default 3600 applies, and an age of 3601 seconds
    // exceeds it. Build '41' also gives version '1.2&3 (41)' instead of '1.2&3 (42 b)', so the
    // cache expires in two ways at once.
    old->cacheSettingsWithDuzevaAppID(kAppID, kNowSince2001 - 3601);
  }
  auto settings = std::make_shared<DZRSettings>(files(), model());
  settings->reloadFromCacheWithDuzevaAppID(kAppID, kNowSince2001);
  ASSERT_TRUE(settings->isCacheExpired());
  EXPECT_EQ(settings->logBufferSize(), 1u);
  const auto lines = capture_.lines();
  EXPECT_TRUE(settings_test::anyLineContains(lines, "[Dazuvazorir:Settings] Settings TTL expired"));
  EXPECT_TRUE(settings_test::anyLineContains(lines, "[Dazuvazorir:Settings] Settings expired because app version changed"));

  // The answers are served in order: the 503 triggers one retry, and the second request gets the
  // document.
  server_.enqueue(HttpResponse::text(503, "busy"));
  server_.enqueue(HttpResponse::json(200, kDocument));
  download(manager(settings));
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_FALSE(settings->isCacheExpired());
  EXPECT_EQ(settings->logBufferSize(), 2048u);
}

TEST_F(SettingsDownload, FailuresAreLoggedAndLeaveTheCacheAlone) {
  struct Case {
    std::string name;
    std::vector<HttpResponse> answers;
    std::size_t requests;
    std::string line;
  };
  // Each case gives the answers to queue in order, how many requests they should draw and the log
  // line expected. The two-503 case shows a single retry and then giving up.
  const std::vector<Case> cases = {
      {"404 adds the console hint",
       {HttpResponse::text(404, "unknown app")},
       1,
       "Failed to download settings. If this is your first time launching the app, make sure you have enabled "
       "Dazuvazorir in the Dazozova Console. Error Domain=DZRNetworkError Code=-5"},
      {"two 503s reach the limit of one retry",
       {HttpResponse::text(503, "busy"), HttpResponse::text(503, "busy")},
       2,
       "Failed to download settings. Error Domain=DZRNetworkError Code=-6"},
      {"an answer that is not JSON", {HttpResponse::text(200, "<html>")}, 1,
       "Failed to download settings. Error Domain=DZRNetworkError Code=-4"},
  };
  std::filesystem::create_directories(files().directory);
  // The cases share the server, folder and capture. Each case therefore rewrites the document and
  // key itself and counts requests as a difference from the count before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(files().settingsFile) << R"({"session":{"log_buffer_size":1}})";
    auto settings = std::make_shared<DZRSettings>(files(), model());
    // The key is written at the current simulated time, so the cache starts fresh and any change
    // to it afterwards could only come from the failed download.
    settings->cacheSettingsWithDuzevaAppID(kAppID, kNowSince2001);
    const auto keyBefore = platform::files::readFile(files().cacheKeyFile).value();
    const std::size_t before = server_.requestCount();
    for (const auto& answer : c.answers) server_.enqueue(answer);
    download(manager(settings));
    EXPECT_EQ(server_.requestCount() - before, c.requests);
    // The capture keeps the lines of earlier cases, but no case's expected line is a substring of
    // another's, so an earlier case cannot satisfy a later one.
    EXPECT_TRUE(settings_test::anyLineContains(capture_.lines(), c.line));
    // Buffer size 1 and an unchanged key show that a failed download neither loads new values nor
    // re-keys the cache.
    EXPECT_EQ(settings->logBufferSize(), 1u);
    EXPECT_EQ(platform::files::readFile(files().cacheKeyFile).value(), keyBefore);
  }
}

TEST_F(SettingsDownload, InvalidTokenOrAppIDSendsNothing) {
  auto settings = std::make_shared<DZRSettings>(files(), model());
  auto m = manager(settings);
  // runUntilIdle drains the queued work so the skip message is logged before it is checked.
  m->beginSettingsWithDuzevaAppId(kAppID, false);
  sim_.runUntilIdle();
  EXPECT_TRUE(settings_test::anyLineContains(capture_.lines(),
                                             "Skipping network operation with invalid data collection token"));
  // An empty app ID is rejected by throwing, before any request is made.
  EXPECT_THROW(m->beginSettingsWithDuzevaAppId("", true), platform::PreconditionFailure);
  EXPECT_EQ(server_.requestCount(), 0u);
  // No settings folder appears, so skipping wrote nothing to disk.
  EXPECT_FALSE(std::filesystem::exists(files().directory));
}

namespace {

// Records each completion callback's error in call order; nullopt means the operation succeeded.
class RecordingDelegate final : public DZRDownloadAndSaveSettingsOperationDelegate {
 public:
  void operationDidDownloadAndSaveSettingsWithError(DZRDownloadAndSaveSettingsOperation&,
                                                    std::optional<platform::Error> error) override {
    calls.push_back(std::move(error));
  }
  std::vector<std::optional<platform::Error>> calls;
};

}  // namespace

// The new document replaces the old one in one rename and the old cache key stays until it is re-keyed,
// so an interruption never leaves a document without its key; a document that cannot be saved is an error.
TEST_F(SettingsDownload, OperationReplacesTheDocumentInPlaceOrReportsWhyNot) {
  // A stale document and a placeholder key are put in place first, so the test can see the
  // document replaced while the key stays untouched.
  std::filesystem::create_directories(files().directory);
  std::ofstream(files().settingsFile) << "{}";
  std::ofstream(files().cacheKeyFile) << "old key";
  server_.respond("/s", HttpResponse::json(200, kDocument));
  // The client is built directly, without a manager, so the operation can be driven by hand
  // against the same loopback server.
  auto client = DZRFABNetworkClient::make(std::nullopt, settings_test::clientConfiguration(
                                                            settings_test::transportTrusting(server_)));
  auto delegate = std::make_shared<RecordingDelegate>();

  // Runs one operation and returns the error it reports. isExecuting right after start shows that
  // completion arrives later through the simulation, and the pump waits for exactly one new
  // callback.
  auto run = [&](const std::filesystem::path& target) {
    auto operation = std::make_shared<DZRDownloadAndSaveSettingsOperation>(
        kAppID, delegate, server_.url("/s"), files().directory, target, [] { return std::string(kInstallID); },
        client);
    const std::size_t calls = delegate->calls.size();
    operation->startWithToken(true);
    EXPECT_TRUE(operation->isExecuting());
    EXPECT_TRUE(settings_test::pumpUntil(sim_, [&] { return delegate->calls.size() == calls + 1; }));
    EXPECT_TRUE(operation->isFinished());
    return delegate->calls.back();
  };

  // An empty optional means the operation reported no error.
  EXPECT_FALSE(run(files().settingsFile));
  EXPECT_EQ(platform::files::readFile(files().settingsFile).value(), kDocument);
  // The operation itself leaves the cache key alone; re-keying is a separate step.
  EXPECT_EQ(platform::files::readFile(files().cacheKeyFile).value(), "old key");
  // Only the two files remain, so the save left no temporary file beside them.
  EXPECT_EQ(platform::files::listDirectory(files().directory).value(),
            (std::vector<std::string>{"cache-key.json", "settings.json"}));

  // A folder where the document should go cannot be replaced by it.
  const auto blocked = files().directory / "blocked.json";
  // A non-empty folder at the target path cannot be replaced by a file, so the save fails and the
  // operation reports an error.
  std::filesystem::create_directories(blocked / "inside");
  const auto error = run(blocked);
  ASSERT_TRUE(error);
  EXPECT_TRUE(settings_test::anyLineContains(capture_.lines(), "Unable to complete settings download"));
  // The folder and its contents survive the failed save.
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
}
