// Events stored per second by the transport's flat-file storage against writing the same archive bytes
// as a baseline does (write, fsync, rename into place, fsync of the folder), for small, medium and large
// payloads. Both sides write into one folder on the same file system; each iteration stores a run of
// events and waits until the last has been written.
//
// The baseline flushes the folder because the storage must: an event is reported stored only once its
// file's name is on disk, and after a rename only the folder's flush puts it there. The same baseline
// without that flush is kept for the record (what durability of the name costs).
//
// Repetitions of all benchmarks run interleaved by default: creating a file costs more while the file
// system still holds recently deleted files nearby (every run deletes its files at the end), so the
// benchmark that would always run first would pay for the previous run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Latch.h"
#include "RatioReporter.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"

namespace {

namespace fs = std::filesystem;
constexpr int kEventsPerIteration = 32;
// Fresh storage before it could reach the size limit of 20,000,000 bytes.
constexpr std::size_t kBytesPerStorage = 8'000'000;

class Payload : public VDZCOREventDataObject {
 public:
  explicit Payload(std::size_t size) : bytes_(size, 0x5a) {}
  platform::Value::Data transportBytes() const override { return bytes_; }

 private:
  platform::Value::Data bytes_;
};

const fs::path& benchRoot() {
  static const fs::path* root = [] {
    // On the disk the application writes to (not a memory file system), so that fsync costs what it does.
    char pattern[] = "/var/tmp/bench-flat-file-XXXXXX";
    return new fs::path(mkdtemp(pattern));
  }();
  return *root;
}

// Each storage gets a cache folder of its own, one line of them per payload size as the baseline has one
// folder per size: the storage names its folders from XDG_CACHE_HOME. A storage and its folder outlive the
// run, as the baseline's folder does, and when the storage is replaced its folder is removed, as the
// baseline removes its folder, so that neither side keeps more files (and page cache) around, or deletes
// files more often, than the other.
struct SizedStorage {
  std::shared_ptr<VDZCORFlatFileStorage> storage;
  std::size_t stored = kBytesPerStorage;
  int generation = 0;
};

void replaceStorage(std::size_t payloadSize, SizedStorage& sized) {
  const auto folder = [payloadSize](int generation) {
    return benchRoot() / ("cache-" + std::to_string(payloadSize) + "-" + std::to_string(generation));
  };
  sized.storage.reset();
  std::error_code ignored;
  if (sized.generation > 0) fs::remove_all(folder(sized.generation - 1), ignored);
  const fs::path cache = folder(sized.generation++);
  fs::create_directories(cache);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  sized.storage = std::make_shared<VDZCORFlatFileStorage>(nullptr);
  sized.stored = 0;
}

std::shared_ptr<VDZCOREvent> makeEvent(std::size_t payloadSize) {
  auto event = VDZCOREvent::create("137", 1001);
  event->setDataObject(std::make_shared<Payload>(payloadSize));
  return event;
}

void BM_StoreEvents_FlatFileStorage(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  static std::map<std::size_t, SizedStorage> storages;
  SizedStorage& sized = storages[size];
  std::size_t& stored = sized.stored;
  benchsupport::Latch lastWritten;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    state.PauseTiming();
    if (stored + kEventsPerIteration * (size + 512) > kBytesPerStorage) replaceStorage(size, sized);
    const auto& storage = sized.storage;
    std::vector<std::shared_ptr<VDZCOREvent>> events;
    for (int i = 0; i < kEventsPerIteration; ++i) events.push_back(makeEvent(size));
    state.ResumeTiming();
    for (int i = 0; i < kEventsPerIteration; ++i) {
      const bool last = i + 1 == kEventsPerIteration;
      storage->storeEvent(std::move(events[i]), [&, last](bool written, std::optional<platform::Error>) {
        if (!written) ++failures;
        if (last) lastWritten.open();
      });
    }
    lastWritten.waitAndClose();
    stored += kEventsPerIteration * (size + 512);
  }
  if (failures > 0) state.SkipWithError("an event was not stored");
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
}

void writeReplacing(const fs::path& folder, const std::string& name, const std::string& bytes, bool syncFolder) {
  const std::string temp = (folder / ("." + name + ".tmp")).string();
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0) abort();
  close(fd);
  if (rename(temp.c_str(), (folder / name).c_str()) != 0) abort();
  if (syncFolder) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) abort();
    close(dir);
  }
}

void writeEvents(benchmark::State& state, bool syncFolder) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path folder = benchRoot() / ("baseline-" + std::to_string(size) + (syncFolder ? "-synced" : ""));
  fs::create_directories(folder);
  const auto archive = VDZCORArchiveObject(*makeEvent(size), {});
  if (!archive.ok()) return state.SkipWithError("cannot archive the event");
  std::size_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> names;
    for (int i = 0; i < kEventsPerIteration; ++i) names.push_back(VDZCOREvent::nextEventID());
    if (stored + kEventsPerIteration * archive->size() > kBytesPerStorage) {
      fs::remove_all(folder);
      fs::create_directories(folder);
      stored = 0;
    }
    state.ResumeTiming();
    for (int i = 0; i < kEventsPerIteration; ++i) writeReplacing(folder, names[i], *archive, syncFolder);
    stored += kEventsPerIteration * archive->size();
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
}

void BM_StoreEvents_WriteFsyncRenameFsyncFolder(benchmark::State& state) { writeEvents(state, true); }
void BM_StoreEvents_WriteFsyncRename(benchmark::State& state) { writeEvents(state, false); }

BENCHMARK(BM_StoreEvents_FlatFileStorage)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreEvents_WriteFsyncRenameFsyncFolder)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StoreEvents_WriteFsyncRename)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Interleaved unless the command line says otherwise (a later flag wins).
  std::vector<char*> args(argv, argv + argc);
  char interleaved[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleaved);
  args.push_back(nullptr);
  const int rc = benchsupport::runWithRatios(
      static_cast<int>(args.size() - 1), args.data(),
      "events stored by the flat-file storage against write + fsync + rename + folder fsync (time per run of "
      "events; the last three rows: against a baseline that does not flush the folder, for the record)",
      {{"BM_StoreEvents_FlatFileStorage/64", "BM_StoreEvents_WriteFsyncRenameFsyncFolder/64"},
       {"BM_StoreEvents_FlatFileStorage/1024", "BM_StoreEvents_WriteFsyncRenameFsyncFolder/1024"},
       {"BM_StoreEvents_FlatFileStorage/65536", "BM_StoreEvents_WriteFsyncRenameFsyncFolder/65536"},
       {"BM_StoreEvents_FlatFileStorage/64", "BM_StoreEvents_WriteFsyncRename/64"},
       {"BM_StoreEvents_FlatFileStorage/1024", "BM_StoreEvents_WriteFsyncRename/1024"},
       {"BM_StoreEvents_FlatFileStorage/65536", "BM_StoreEvents_WriteFsyncRename/65536"}});
  std::error_code ignored;
  fs::remove_all(benchRoot(), ignored);
  return rc;
}
