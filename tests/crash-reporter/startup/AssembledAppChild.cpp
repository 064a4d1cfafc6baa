// One launch of a program assembled like the application: registerAllComponents(), the default app
// configured, the real measurement engine, the crash reporter and the event transport, with every
// upload sent to the given HTTPS server (trusted through the given CA file).
//   assembled_app_child <mode> <server origin> <CA file>
// events-crash: log two analytics events, wait for their breadcrumbs, leave the front, then crash.
// launch: wait until the crash reports of earlier runs are uploaded and the measurement engine has stored
//   their app-exception events; then leave the front (which uploads them) and keep running until stopped.
// seed: store three events of target 1001 (mapping "137") without a network, and exit.
// sweep: start, say when the store holds no events of target 1001, come to the front (which sends the core
//   diagnostics record), and keep running until stopped.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "../reports/StoredCrashEvents.h"
#include "ChildSetup.h"
#include "LaunchSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"
#include "components/RegisterAllComponents.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"
#include "crash-reporter/startup/DZODazuvazorir.h"
#include "measurement/analytics/MSREngineAssembly.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/RIZOderozuri.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/CurlTransport.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/reachability/HostReachability.h"
#include "support/ChildProcess.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

using startup_test::crashWithSegmentationFault;
using startup_test::hex;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void post(const char* name) { platform::notifications::NotificationCenter::defaultCenter().post(name); }

// How many raw events of that name the measurement database holds, read by the sqlite3 shell.
int storedRawEvents(const std::string& name) {
  const auto path = MSRDatabase::databasePathForName(kMSRMeasurementDatabaseName).string();
  auto result = testsupport::runProcess(
      {"sqlite3", "-batch", path, "SELECT count(*) FROM raw_events WHERE name = '" + name + "'"});
  return result.exitedWith(0) && !result.out.empty() ? std::stoi(result.out) : 0;
}

class Payload : public VDZCOREventDataObject {
 public:
  explicit Payload(std::string text) : text_(std::move(text)) {}
  Value::Data transportBytes() const override { return Value::Data(text_.begin(), text_.end()); }

 private:
  std::string text_;
};

int seedEvents() {
  platform::reachability::setInjectedFlags(0);  // nothing is uploaded in this run
  registerAllComponents();
  auto transport = VDZCORTransport::create("137", {}, 1001);
  int stored = 0;
  for (int i = 0; i < 3; ++i) {
    auto event = transport->eventForTransport();
    event->setDataObject(std::make_shared<Payload>("seeded-" + std::to_string(i)));
    transport->sendDataEvent(event, [&stored](bool written, std::optional<platform::Error>) {
      platform::dispatch::Queue::main().async([&stored, written] { stored += written ? 1 : 100; });
    });
  }
  if (!platform::dispatch::runMainQueueUntil([&] { return stored >= 3; }, 60) || stored != 3) return 7;
  say("seeded");
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string origin = argv[2];
  platform::dispatch::bindMainQueueToManualLoop();
  if (mode == "seed") return seedEvents();

  auto session = std::make_shared<platform::http::CurlTransport>(
      platform::http::CurlTransport::Options{fs::path(argv[3])});
  platform::http::HttpTransport::setShared(session);
  platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);

  registerAllComponents();
  startup_test::sendToServer(
      origin, session, [](std::int64_t target) { return "/lgx/" + std::to_string(target); }, {1001, 1002});
  // After a crash, the measurement engine sends nothing until the crash's app-exception event is stored:
  // an upload at start-up of what the crashed run left could otherwise take the event away before this
  // program sees it, and the test reads it from the upload that leaving the front starts.
  static std::atomic<bool> measurementUploadsAllowed{mode != "launch"};
  MSRUploadPeerHooks hooks;
  hooks.isNetworkConnected = [] { return measurementUploadsAllowed.load(); };
  hooks.requestURL = [origin](const std::string& url) {
    const std::string host = "https://" + std::string(kMSRMeasurementHost);
    return url.rfind(host, 0) == 0 ? origin + url.substr(host.size()) : url;
  };
  MSRAnalyticsUseAssembledEngine(hooks);

  startup_test::configureDefaultApp();
  auto reporter = DZODazuvazorir::dazuvazorir();
  if (!reporter) return 3;
  if (mode == "sweep") {
    // Expired events leave the store at start-up, before the application first comes to the front.
    const fs::path events = platform::files::cachesDirectory() / "duzeva-sdks-events" / "VDZCORFlatFileStorage" /
                            "vdz_event_data" / "1001";
    if (!platform::dispatch::runMainQueueUntil([&] { return crash_test::visibleEntries(events) == 0; }, 120)) return 8;
    say("swept");
  }
  post("NSApplicationDidBecomeActiveNotification");

  if (mode == "events-crash") {
    RIZOderozuri::logEventWithName("level_up", Value::Dict{{"level", Value(7)}});
    RIZOderozuri::logEventWithName("select_item", Value::Dict{{"item", Value("sword")}});
    auto store = DZRUserLoggingStore::current();
    if (!store) return 4;
    const fs::path log = store->activePath(DZRABStorageKind::Log);
    if (!platform::dispatch::runMainQueueUntil(
            [&] {
              const std::string text = fileText(log);
              return text.find(hex("level_up")) != std::string::npos &&
                     text.find(hex("select_item")) != std::string::npos;
            },
            120)) {
      return 5;
    }
    post("NSApplicationWillResignActiveNotification");
    say("crashing");
    crashWithSegmentationFault();
    return 6;
  }
  if (mode == "launch") {
    auto started = reporter->started();
    if (!platform::dispatch::runMainQueueUntil([&] { return !started.isPending(); }, 120)) return 4;
    if (!started.value().value_or(false)) return 5;
    if (!platform::dispatch::runMainQueueUntil([] { return crash_test::storedCrashEvents() == 0; }, 120)) return 6;
    if (!platform::dispatch::runMainQueueUntil([] { return storedRawEvents("_ae") > 0; }, 120)) return 7;
    measurementUploadsAllowed = true;
    post("NSApplicationWillResignActiveNotification");
    say("sent");
    platform::dispatch::runMainQueueUntil([] { return false; }, 600);
    _exit(0);
  }
  if (mode == "sweep") {
    platform::dispatch::runMainQueueUntil([] { return false; }, 600);
    _exit(0);
  }
  return 2;
}
