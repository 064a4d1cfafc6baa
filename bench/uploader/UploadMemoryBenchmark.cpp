// Peak memory of one batch upload of a full transport store: the storage is filled until it refuses
// events (20,000,000 bytes of event files), then one forced upload posts the whole batch to a loopback
// server in a child process. Reported: how far the resident set grew above what it was before the
// upload, over the stored bytes (lower is better), and the time the upload took.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "RatioReporter.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploader.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/CurlTransport.h"
#include "platform/reachability/HostReachability.h"
#include "support/LoopbackHttpServer.h"

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kTarget = 1001;
constexpr std::size_t kPayloadSize = 16 * 1024;

int gServerPort = 0;

// An answer that asks for the next upload in a second.
std::string answer() { return std::string("\x08\xe8\x07", 3); }

// Runs the loopback server in a child process, so that what it keeps of the request is not counted.
void startServerProcess() {
  int ports[2];
  if (pipe(ports) != 0) abort();
  int lifeline[2];
  if (pipe(lifeline) != 0) abort();
  const pid_t child = fork();
  if (child == 0) {
    close(ports[0]);
    close(lifeline[1]);
    testsupport::LoopbackHttpServer server;
    server.setHandler([](const testsupport::HttpRequest& request) {
      if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "request body of %zu bytes\n", request.body.size());
      return testsupport::HttpResponse::text(200, answer(), "application/x-protobuf");
    });
    const int port = server.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    char byte;
    while (read(lifeline[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ports[1]);
  close(lifeline[0]);  // the child ends when this process does
  if (read(ports[0], &gServerPort, sizeof gServerPort) != sizeof gServerPort) abort();
}

class Payload : public VDZCOREventDataObject {
 public:
  explicit Payload(platform::Value::Data bytes) : bytes_(std::move(bytes)) {}
  platform::Value::Data transportBytes() const override { return bytes_; }

 private:
  platform::Value::Data bytes_;
};

// Bytes shaped like a measurement bundle: field names, short texts and numbers, varied enough that gzip
// shrinks them about as much as real bundles.
platform::Value::Data bundleLikeBytes(std::mt19937& random) {
  static const char* words[] = {"_e", "_si", "_sc", "_o", "auto", "screen_view", "engagement_time_msec",
                                "ga_session_id", "currency", "value", "items", "item_name", "purchase",
                                "session_start", "first_open", "user_engagement", "app_update", "_err"};
  platform::Value::Data out;
  out.reserve(kPayloadSize);
  while (out.size() < kPayloadSize) {
    const std::string word = words[random() % std::size(words)];
    out.push_back(static_cast<std::uint8_t>(0x0a));
    out.push_back(static_cast<std::uint8_t>(word.size()));
    out.insert(out.end(), word.begin(), word.end());
    std::uint64_t number = random() % 10000000000ull;
    out.push_back(0x10);
    do {
      out.push_back(static_cast<std::uint8_t>((number & 0x7f) | (number > 0x7f ? 0x80 : 0)));
      number >>= 7;
    } while (number);
  }
  out.resize(kPayloadSize);
  return out;
}

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

bool eventsLeft(const std::shared_ptr<VDZCORFlatFileStorage>& storage) {
  bool left = true;
  platform::dispatch::Semaphore done(0);
  storage->hasEventsForTarget(kTarget, [&](bool has) {
    left = has;
    done.signal();
  });
  done.wait();
  return left;
}

bool batchesLeft(const std::shared_ptr<VDZCORFlatFileStorage>& storage) {
  bool left = true;
  platform::dispatch::Semaphore done(0);
  storage->batchIDsForTarget(kTarget, [&](std::optional<std::set<std::int64_t>> ids) {
    left = ids && !ids->empty();
    done.signal();
  });
  done.wait();
  return left;
}

void BM_UploadFullStore_PeakMemory(benchmark::State& state) {
  char pattern[] = "/var/tmp/bench-upload-XXXXXX";
  const fs::path home = mkdtemp(pattern);
  for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    fs::create_directories(home / name);
    setenv(name, (home / name).c_str(), 1);
  }
  platform::dispatch::bindMainQueueToManualLoop();
  platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);
  VDZCORRegisterTransportComponents();
  VDZLGXUploader::Configuration configuration;
  configuration.serverURLForTarget = [](std::int64_t) {
    return "http://127.0.0.1:" + std::to_string(gServerPort) + "/upload";
  };
  configuration.session = std::make_shared<platform::http::CurlTransport>(platform::http::CurlTransport::Options{});
  auto uploader = std::make_shared<VDZLGXUploader>(std::move(configuration));
  auto storage = VDZCORFlatFileStorage::sharedInstance();

  // Fill the store until it refuses an event.
  std::mt19937 random(7);
  auto transport = VDZCORTransport::create("137", {}, kTarget);
  std::size_t storedEvents = 0;
  for (bool accepted = true; accepted;) {
    auto event = transport->eventForTransport();
    event->setDataObject(std::make_shared<Payload>(bundleLikeBytes(random)));
    platform::dispatch::Semaphore written(0);
    transport->sendDataEvent(event, [&](bool wasWritten, std::optional<platform::Error>) {
      accepted = wasWritten;
      written.signal();
    });
    written.wait();
    if (accepted) ++storedEvents;
  }
  std::uint64_t storedBytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home / "XDG_CACHE_HOME")) {
    if (entry.is_regular_file() && entry.path().string().find("vdz_event_data") != std::string::npos) {
      storedBytes += entry.file_size();
    }
  }

  // Registered only now, so that nothing is uploaded while the store fills.
  VDZCORRegistrar::sharedInstance()->registerUploader(uploader, kTarget);
  platform::dispatch::runMainQueueFor(0.2);
  double growth = 0;
  for (auto _ : state) {
    platform::dispatch::runMainQueueFor(0.05);
    // Memory the filling freed goes back to the system, so that the upload's own needs show as growth.
    malloc_trim(0);
    const long before = statusKilobytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    std::atomic<bool> sampling{true};
    std::atomic<long> sampledPeak{0};
    std::thread sampler([&] {
      while (sampling) {
        sampledPeak = std::max<long>(sampledPeak, statusKilobytes("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    VDZCORUploadCoordinator::sharedInstance()->forceUploadForTarget(kTarget);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Done when neither stored events nor a batch in flight are left.
    while ((eventsLeft(storage) || uploader->uploadOperationQueue().operationCount() > 0 || batchesLeft(storage)) &&
           std::chrono::steady_clock::now() < giveUp) {
      platform::dispatch::runMainQueueFor(0.01);
    }
    const long peak = statusKilobytes("VmHWM:");
    sampling = false;
    sampler.join();
    if (std::getenv("BENCH_VERBOSE")) std::printf("sampled peak %ld kB\n", sampledPeak.load());
    if (eventsLeft(storage)) return state.SkipWithError("the upload never finished");
    growth = static_cast<double>(peak - before) * 1024.0;
    std::printf("resident before %ld kB, peak %ld kB, after %ld kB\n", before, peak, statusKilobytes("VmRSS:"));
  }
  state.counters["stored_bytes"] = static_cast<double>(storedBytes);
  state.counters["stored_events"] = static_cast<double>(storedEvents);
  state.counters["peak_growth_bytes"] = growth;
  state.counters["peak_over_stored"] = growth / static_cast<double>(storedBytes);
  std::printf("\npeak resident growth of the upload / stored bytes = %.2f (%.1f MB over %.1f MB in %zu events)\n",
              growth / static_cast<double>(storedBytes), growth / 1e6, storedBytes / 1e6, storedEvents);
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

// One run per process, whatever --benchmark_repetitions says: the flat-file storage and the registrar are
// process-wide, so a second run would find the first one's uploader and storage folder.
BENCHMARK(BM_UploadFullStore_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  startServerProcess();
  return benchsupport::runWithRatios(argc, argv, "batch upload of a full store (memory: see peak_over_stored)", {});
}
