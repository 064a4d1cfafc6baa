/*
 * Keeps transport events, batches and small library values as files under the storage root, and
 * runs every filesystem step on the serial storageQueue_. storeEvent archives each event into its
 * own file in a per-target folder. Batching moves the matching files into a batch folder, and
 * removing a batch either deletes those files or moves them back into the pool. Public entry
 * points capture shared_from_this() in the queued block, so the object lives until its work has
 * run; the sync* and other private helpers assume they already run on that queue. A lazily built
 * size tracker holds the total byte count: single writes and removals adjust it by their sizes,
 * while bulk moves and deletes reset it.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"

#include <cstring>
#include <system_error>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;
using platform::Error;

namespace {

// Used for input rejected before any queue work, with error code -1 and the reason as the
// description.
Error internalInconsistency(const std::string& reason) {
  return Error::withDescription(kVDZCORInternalInconsistencyErrorDomain, -1, reason);
}

// Dot-files are never parsed as event or batch names; an empty name does not count as hidden.
bool isHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Views the bytes as text without copying them, so the write gets exactly data.size() bytes, zero
// bytes included; the view is only valid while data lives.
std::string_view asText(const platform::Value::Data& data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

// The heap-held shared_ptr is never deleted, so the instance outlives static destruction. The
// first call also fetches the upload coordinator's shared instance.
std::shared_ptr<VDZCORFlatFileStorage> VDZCORFlatFileStorage::sharedInstance() {
  static auto* shared = new std::shared_ptr<VDZCORFlatFileStorage>(
      std::make_shared<VDZCORFlatFileStorage>(VDZCORUploadCoordinator::sharedInstance()));
  return *shared;
}

// The coordinator may be null; storeEvent checks for that before forcing an upload.
VDZCORFlatFileStorage::VDZCORFlatFileStorage(std::shared_ptr<VDZCORUploadCoordinator> uploadCoordinator)
    : storageQueue_(platform::dispatch::Queue::serial("com.duzeva.VDZCORFlatFileStorage")),
      uploadCoordinator_(std::move(uploadCoordinator)) {}

// Built on first use and not locked, so it is only reached from blocks running on the storage
// queue.
VDZCORDirectorySizeTracker& VDZCORFlatFileStorage::sizeTracker() {
  if (!sizeTracker_) sizeTracker_ = std::make_unique<VDZCORDirectorySizeTracker>(VDZCORStorageRootDirectory().string());
  return *sizeTracker_;
}

// The delegate is held weakly, so this returns null once the delegate is gone. The mutex guards
// against setDelegate being called from another thread.
std::shared_ptr<VDZCORStorageDelegate> VDZCORFlatFileStorage::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void VDZCORFlatFileStorage::setDelegate(std::weak_ptr<VDZCORStorageDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

Error VDZCORFlatFileStorage::genericRejectedPromiseErrorWithReason(const std::string& reason) {
  return Error(kVDZCORFlatFileStorageErrorDomain, -1, {{platform::kLocalizedFailureReasonKey, reason}});
}

// ---- storing -----------------------------------------------------------------------------------------

void VDZCORFlatFileStorage::storeEvent(std::shared_ptr<VDZCOREvent> event, StoreCompletion onComplete) {
  VDZCORLogDebug("Saving event: %@", event);
  // A null event, or one with no serialized bytes, is rejected at once on the caller's thread and
  // nothing is queued.
  if (!event || !event->serializedDataObjectBytes()) {
    VDZCORLogDebug("%@", "The event was nil, so it was not saved.");
    if (onComplete) onComplete(false, internalInconsistency("The event was nil, so it was not saved."));
    return;
  }
  // A logging completion is installed so the queued block can call onComplete without checking it.
  if (!onComplete) {
    onComplete = [event](bool wasWritten, std::optional<Error> error) {
      VDZCORLogDebug("event %@ stored. success:%@ error:%@", event->eventID(), wasWritten ? "YES" : "NO", error);
    };
  }
  auto application = VDZCORApplication::sharedApplication();
  // The identifier is shared by the expiration handler and the queued block. exchange() hands the
  // real identifier to whichever of them runs first; the other gets
  // kVDZCORBackgroundIdentifierInvalid.
  auto task = std::make_shared<std::atomic<VDZCORBackgroundIdentifier>>(kVDZCORBackgroundIdentifierInvalid);
  *task = application->beginBackgroundTaskWithName("VDZStorage", [application, task] {
    application->endBackgroundTask(task->exchange(kVDZCORBackgroundIdentifierInvalid));
  });
  storageQueue_.async([self = shared_from_this(), event = std::move(event), onComplete = std::move(onComplete),
                       application, task] {
    // The file name carries the event ID, tier, whole-second expiry and encoded mapping ID, so
    // later filters and expiry checks can work from a directory listing alone.
    const fs::path path = pathForTarget(event->target(), event->eventID(), event->qosTier(), event->expirationDate(),
                                        event->mappingID());
    auto archive = VDZCORArchiveObject(*event, {});
    if (!archive.ok()) {
      onComplete(false, archive.error());
      return;
    }
    // Example: with 19,999,000 bytes tracked, a 1,500-byte archive gives 20,000,500, which is over
    // the limit. Nothing is written, the delegate hears of the drop, and the completion gets code
    // 0.
    if (self->sizeTracker().directoryContentSize() + archive->size() > kVDZCORFlatFileStorageSizeLimit) {
      Error error(kVDZCORFlatFileStorageErrorDomain, 0,
                  {{platform::kLocalizedFailureReasonKey, "Storage size limit has been reached."}});
      if (auto delegate = self->delegate()) {
        VDZCORLogDebug("Delegate notified that event with mapping ID %@ was dropped.", event->mappingID());
        delegate->storageDidDropEvent(*self, event);
      }
      onComplete(false, std::move(error));
      return;
    }
    // A failed write leaves the size tracker untouched.
    if (auto written = VDZCORWriteArchiveData(*archive, path); !written.ok()) {
      VDZCORLogDebug("Attempt to write archive failed: path:%@ error:%@", path.string(), written.error());
      onComplete(false, written.error());
      return;
    }
    VDZCORLogDebug("Writing archive succeeded: %@", path.string());
    // The archive's own size is added, so the tracker never has to walk the folders again.
    self->sizeTracker().fileWasAddedAtPath(path.string(), archive->size());
    onComplete(true, std::nullopt);
    // Only fast-tier events force an upload, and only after the caller has been told the event is
    // stored.
    if (event->qosTier() == kVDZCOREventQoSFast && self->uploadCoordinator_) {
      self->uploadCoordinator_->forceUploadForTarget(event->target());
    }
    application->endBackgroundTask(task->exchange(kVDZCORBackgroundIdentifierInvalid));
  });
}

// ---- finding and batching ----------------------------------------------------------------------------

std::vector<fs::path> VDZCORFlatFileStorage::pathsForTarget(std::int64_t target, const std::set<std::string>& eventIDs,
                                                           const std::set<std::int64_t>& qosTiers,
                                                           const std::set<std::string>& mappingIDs) {
  // The target folder is created first, so a target that was never used lists as empty rather than
  // failing.
  const fs::path directory = eventDataStoragePath() / std::to_string(target);
  (void)platform::files::createDirectory(directory);
  auto names = platform::files::listDirectory(directory);
  if (!names.ok()) {
    VDZCORLogDebug("There was an error reading the contents of the target path: %@", names.error());
    return {};
  }
  // With no filters set, names are not parsed at all, so any file that is not hidden is returned.
  const bool unfiltered = eventIDs.empty() && qosTiers.empty() && mappingIDs.empty();
  std::vector<fs::path> paths;
  for (const auto& name : *names) {
    if (isHidden(name)) continue;
    if (!unfiltered) {
      auto components = eventComponentsFromFilename(name);
      if (!components) {
        VDZCORLogDebug("There was an error reading the filename components: %@", name);
        continue;
      }
      // All filters must match. Each non-empty set has to contain the value, and mapping IDs are
      // compared after decoding; a name that does not decode is skipped.
      if (!eventIDs.empty() && !eventIDs.count(components->eventID)) continue;
      if (!qosTiers.empty() && !qosTiers.count(components->qosTier)) continue;
      if (!mappingIDs.empty()) {
        auto mappingID = decodeMappingID(components->mappingID);
        if (!mappingID || !mappingIDs.count(*mappingID)) continue;
      }
    }
    paths.push_back(directory / name);
  }
  return paths;
}

std::int64_t VDZCORFlatFileStorage::nextBatchID() {
  // A missing, short or out-of-range counter starts again at 0: a batch ID is never negative, so its
  // folder name always parses and the batch can always be listed, removed or handed back.
  std::int64_t counter = 0;
  const fs::path path = libraryDataStoragePath() / kVDZCORBatchIDCounterKey;
  auto bytes = platform::files::readFile(path);
  std::uint64_t oldSize = 0;
  if (bytes.ok()) {
    oldSize = bytes->size();
    // The first four bytes are read in host byte order. A missing file or one shorter than four
    // bytes leaves the counter at 0.
    if (bytes->size() >= 4) {
      std::uint32_t stored = 0;
      std::memcpy(&stored, bytes->data(), 4);
      if (stored <= static_cast<std::uint32_t>(INT32_MAX)) counter = stored;
    }
  }
  // Example: a stored 41 returns 41 and writes 42. A stored INT32_MAX returns INT32_MAX and writes
  // 0.
  const std::uint32_t next = counter == INT32_MAX ? 0 : static_cast<std::uint32_t>(counter + 1);
  Data nextBytes(4);
  std::memcpy(nextBytes.data(), &next, 4);
  // The tracker swaps the old file's size for the 4 new bytes only when the write succeeded.
  if (auto written = writeLibraryData(kVDZCORBatchIDCounterKey, nextBytes); written.ok()) {
    sizeTracker().fileWasRemovedAtPath(path.string(), oldSize);
    sizeTracker().fileWasAddedAtPath(path.string(), nextBytes.size());
  } else {
    VDZCORLogDebug("Error writing new value in libraryDataForKey: %@", written.error());
  }
  return counter;
}

std::pair<std::optional<std::int64_t>, std::optional<VDZCOREventList>> VDZCORFlatFileStorage::syncBatch(
    const VDZCORStorageEventSelector& selector, double batchExpiration) {
  // The counter moves on even when the batch ends up empty.
  const std::int64_t batchID = nextBatchID();
  const auto paths = pathsForTarget(selector.selectedTarget, selector.selectedEventIDs, selector.selectedQosTiers,
                                    selector.selectedMappingIDs);
  VDZCOREventList events;
  for (const auto& path : paths) {
    Error error;
    // A file that does not decode is deleted and its size counted out, so the next batch does not
    // meet it again.
    auto event = VDZCORUnarchiveFileAs<VDZCOREvent>(kVDZCOREventClassName, path, &error);
    if (!event) {
      VDZCORLogDebug("Error deserializing event: %@", error);
      const std::uint64_t size = VDZCORDirectorySizeTracker::fileSizeAtURL(path);
      if (platform::files::removeItem(path).ok()) sizeTracker().fileWasRemovedAtPath(path.string(), size);
      continue;
    }
    // The batch folder is only made once an event has decoded, so a batch with no events leaves no
    // folder. Moves stay under the tracked root, so the total is unchanged.
    const fs::path batchDirectory = batchPathForTarget(selector.selectedTarget, batchID, batchExpiration);
    (void)platform::files::createDirectory(batchDirectory);
    if (auto moved = platform::files::moveItem(path, batchDirectory / path.filename()); !moved.ok()) {
      // Left in the pool and out of the batch: sent with a later batch, never twice.
      VDZCORLogDebug("An event file wasn't moveable into the batch directory: %@", moved.error());
      continue;
    }
    events.push_back(std::move(event));
  }
  // No batch ID is reported when nothing was moved.
  if (events.empty()) return {std::nullopt, std::nullopt};
  return {batchID, std::move(events)};
}

void VDZCORFlatFileStorage::batchWithEventSelector(VDZCORStorageEventSelector selector, double batchExpiration,
                                                   BatchCompletion onComplete) {
  // The completion runs on the storage queue.
  storageQueue_.async([self = shared_from_this(), selector = std::move(selector), batchExpiration,
                       onComplete = std::move(onComplete)] {
    auto [batchID, events] = self->syncBatch(selector, batchExpiration);
    if (onComplete) onComplete(batchID, std::move(events));
  });
}

// ---- removing batches --------------------------------------------------------------------------------

std::vector<fs::path> VDZCORFlatFileStorage::batchDirPathsForBatchID(std::int64_t batchID) {
  // Matches on the batch ID alone, so folders for that ID under every target are returned.
  const fs::path batchData = batchDataStoragePath();
  auto names = platform::files::listDirectory(batchData);
  if (!names.ok()) {
    VDZCORLogDebug("Failed to find event file paths for batchID: %@, error: %@", batchID, names.error());
    return {};
  }
  std::vector<fs::path> paths;
  for (const auto& name : *names) {
    if (isHidden(name)) continue;
    auto components = batchComponentsFromFilename(name);
    if (components && components->batchID == batchID) paths.push_back(batchData / name);
  }
  return paths;
}

// A failed move does not stop the rest. Every failure's description is collected under the
// underlying-error key, and files that failed to move stay in from.
platform::Status VDZCORFlatFileStorage::moveContentsOfDirectoryAtPath(const fs::path& from, const fs::path& to) {
  auto names = platform::files::listDirectory(from);
  if (!names.ok()) return names.error();
  (void)platform::files::createDirectory(to);
  platform::Value::Array errors;
  for (const auto& name : *names) {
    if (auto moved = platform::files::moveItem(from / name, to / name); !moved.ok()) {
      errors.push_back(moved.error().description());
    }
  }
  if (errors.empty()) return {};
  return Error(kVDZCORFlatFileStorageErrorDomain, -1, {{platform::kUnderlyingErrorKey, std::move(errors)}});
}

// The target for moving files back comes from the batch folder's name. The folder is removed
// whether or not that move succeeded, so anything still left in it is deleted with it.
void VDZCORFlatFileStorage::syncThreadUnsafeRemoveBatchWithID(std::int64_t batchID, bool deleteEvents) {
  for (const auto& batchDirectory : batchDirPathsForBatchID(batchID)) {
    if (!deleteEvents) {
      auto components = batchComponentsFromFilename(batchDirectory.filename().string());
      // Starts out as a failure, so a folder name that does not parse is logged as a failed move.
      platform::Status moved = Error(kVDZCORFlatFileStorageErrorDomain, -1);
      if (components) {
        const fs::path destination = eventDataStoragePath() / std::to_string(components->target);
        moved = moveContentsOfDirectoryAtPath(batchDirectory, destination);
        if (moved.ok()) {
          VDZCORLogDebug("Batched events at path: %@ moved back to the storage: %@", batchDirectory.string(),
                         destination.string());
        }
      }
      if (!moved.ok()) VDZCORLogDebug("Error encountered whilst moving events back: %@", moved.error());
    }
    if (platform::files::removeItem(batchDirectory).ok()) {
      VDZCORLogDebug("Batch removed at path: %@", batchDirectory.string());
    } else {
      VDZCORLogDebug("Failed to remove batch at path: %@", batchDirectory.string());
    }
  }
  // Byte counts of the moved or deleted files are not tracked one by one, so the cached total is
  // dropped and rebuilt on next use.
  sizeTracker().resetCachedSize();
}

void VDZCORFlatFileStorage::removeBatchWithID(std::int64_t batchID, bool deleteEvents,
                                              std::function<void()> onComplete) {
  storageQueue_.async([self = shared_from_this(), batchID, deleteEvents, onComplete = std::move(onComplete)] {
    self->syncThreadUnsafeRemoveBatchWithID(batchID, deleteEvents);
    if (onComplete) onComplete();
  });
}

std::optional<std::set<std::int64_t>> VDZCORFlatFileStorage::syncBatchIDsForTarget(std::int64_t target) {
  auto names = platform::files::listDirectory(batchDataStoragePath());
  // No folder, or an empty one, gives nullopt. A folder with no batch for this target gives an
  // empty set.
  if (!names.ok() || names->empty()) return std::nullopt;
  std::set<std::int64_t> batchIDs;
  for (const auto& name : *names) {
    if (isHidden(name)) continue;
    auto components = batchComponentsFromFilename(name);
    if (components && components->target == target) batchIDs.insert(components->batchID);
  }
  return batchIDs;
}

void VDZCORFlatFileStorage::batchIDsForTarget(std::int64_t target, BatchIDsCompletion onComplete) {
  storageQueue_.async([self = shared_from_this(), target, onComplete = std::move(onComplete)] {
    auto batchIDs = self->syncBatchIDsForTarget(target);
    if (onComplete) onComplete(std::move(batchIDs));
  });
}

// Unlike pathsForTarget, this counts dot-files as events. A folder that cannot be opened yields an
// end iterator, and so false.
bool VDZCORFlatFileStorage::syncHasEventsForTarget(std::int64_t target) {
  const fs::path directory = eventDataStoragePath() / std::to_string(target);
  (void)platform::files::createDirectory(directory);
  std::error_code error;
  return fs::directory_iterator(directory, error) != fs::directory_iterator();
}

void VDZCORFlatFileStorage::hasEventsForTarget(std::int64_t target, std::function<void(bool)> onComplete) {
  storageQueue_.async([self = shared_from_this(), target, onComplete = std::move(onComplete)] {
    const bool hasEvents = self->syncHasEventsForTarget(target);
    if (onComplete) onComplete(hasEvents);
  });
}

// ---- expiry --------------------------------------------------------------------------------------------

void VDZCORFlatFileStorage::checkForExpirations() {
  storageQueue_.async([self = shared_from_this()] {
    VDZCORLogDebug("%@", "Checking for expired events and batches");
    // Wall-clock seconds, the same scale as the expiries in file and folder names.
    const double now = platform::clock::wallTime();
    const fs::path batchData = batchDataStoragePath();
    if (auto names = platform::files::listDirectory(batchData); names.ok()) {
      for (const auto& name : *names) {
        auto components = batchComponentsFromFilename(name);
        // Expired batches are moved back into the pool rather than deleted. The event scan below
        // then removes any of their events that have expired themselves.
        if (components && components->expiration < now) {
          self->syncThreadUnsafeRemoveBatchWithID(components->batchID, false);
        }
      }
    }
    VDZCOREventList removed;
    std::error_code error;
    // Walks every target folder. The error_code forms never throw, and any error ends the walk.
    fs::recursive_directory_iterator it(eventDataStoragePath(), error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      auto components = eventComponentsFromFilename(it->path().filename().string());
      std::error_code statError;
      // Target folder names have no '-' and so do not parse. Only regular files whose named expiry
      // is already past go further.
      if (!components || !(components->expiration < now) || !it->is_regular_file(statError)) continue;
      Error decodeError;
      // The event is decoded only so the delegate can be told about it. A file that does not
      // decode is still deleted.
      auto event = VDZCORUnarchiveFileAs<VDZCOREvent>(kVDZCOREventClassName, it->path(), &decodeError);
      if (!event) VDZCORLogDebug("Error deserializing event while checking for expired events: %@", decodeError);
      if (auto deleted = platform::files::removeItem(it->path()); deleted.ok()) {
        VDZCORLogDebug("Item deleted because it expired: %@", it->path().string());
        if (event) removed.push_back(std::move(event));
      } else {
        VDZCORLogDebug("There was an error deleting an expired item: %@", deleted.error());
      }
    }
    // The delegate is told once, with every removed event that decoded, and only if there is at
    // least one.
    if (auto delegate = self->delegate(); delegate && !removed.empty()) {
      VDZCORLogDebug("Delegate notified that %@ events were dropped.", removed.size());
      delegate->storageDidRemoveExpiredEvents(*self, removed);
    }
    self->sizeTracker().resetCachedSize();
  });
}

// ---- library data ----------------------------------------------------------------------------------------

platform::Status VDZCORFlatFileStorage::writeLibraryData(const std::string& key, const Data& data) {
  // The size must be known before the file changes, or a first walk would count the new bytes twice.
  (void)sizeTracker().directoryContentSize();
  // The write is atomic, so a reader sees the old bytes or the new ones. Callers adjust the size
  // tracker themselves.
  auto written = platform::files::writeFileAtomically(libraryDataStoragePath() / key, asText(data));
  if (!written.ok()) return written.error();
  return {};
}

void VDZCORFlatFileStorage::libraryDataForKey(std::string key, FetchCompletion onFetchComplete,
                                              NewValueProvider setNewValue) {
  auto body = [key, onFetchComplete = std::move(onFetchComplete), setNewValue = std::move(setNewValue)](
                  VDZCORFlatFileStorage& self) {
    const fs::path path = libraryDataStoragePath() / key;
    auto bytes = platform::files::readFile(path);
    std::optional<Data> data;
    std::optional<Error> error;
    if (bytes.ok()) {
      data = Data(bytes->begin(), bytes->end());
    } else {
      error = bytes.error();
    }
    // An unreadable or missing file counts as 0 old bytes.
    const std::uint64_t oldSize = data ? data->size() : 0;
    // The fetch completion always runs before the new-value provider, and both run on the storage
    // queue.
    if (onFetchComplete) onFetchComplete(std::move(data), std::move(error));
    if (!setNewValue) return;
    auto newValue = setNewValue();
    // A null or empty new value leaves the stored file as it is, so this path cannot clear a key.
    if (!newValue || newValue->empty()) return;
    if (auto written = self.writeLibraryData(key, *newValue); written.ok()) {
      self.sizeTracker().fileWasRemovedAtPath(path.string(), oldSize);
      self.sizeTracker().fileWasAddedAtPath(path.string(), newValue->size());
    } else {
      VDZCORLogDebug("Error writing new value in libraryDataForKey: %@", written.error());
    }
  };
  // When already on the storage queue, the body runs at once, so that caller sees the read and
  // write finish before it goes on.
  if (storageQueue_.isCurrent()) {
    body(*this);
  } else {
    storageQueue_.async([self = shared_from_this(), body = std::move(body)] { body(*self); });
  }
}

void VDZCORFlatFileStorage::storeLibraryData(Data data, std::string key, ErrorCompletion onComplete) {
  // Empty data is rejected on the caller's thread, before anything is queued.
  if (data.empty()) {
    if (onComplete) onComplete(internalInconsistency("Library data must not be empty."));
    return;
  }
  storageQueue_.async([self = shared_from_this(), data = std::move(data), key = std::move(key),
                       onComplete = std::move(onComplete)] {
    const fs::path path = libraryDataStoragePath() / key;
    // The old size is read before the write replaces the file.
    const std::uint64_t oldSize = VDZCORDirectorySizeTracker::fileSizeAtURL(path);
    auto written = self->writeLibraryData(key, data);
    if (written.ok()) {
      // The replaced file's bytes are gone: count them out, or the size drifts up with every rewrite.
      self->sizeTracker().fileWasRemovedAtPath(path.string(), oldSize);
      self->sizeTracker().fileWasAddedAtPath(path.string(), data.size());
    }
    if (onComplete) onComplete(written.ok() ? std::nullopt : std::optional<Error>(written.error()));
  });
}

void VDZCORFlatFileStorage::removeLibraryDataForKey(std::string key, ErrorCompletion onComplete) {
  storageQueue_.async([self = shared_from_this(), key = std::move(key), onComplete = std::move(onComplete)] {
    const fs::path path = libraryDataStoragePath() / key;
    std::optional<Error> error;
    if (platform::files::fileExists(path)) {
      // The size must be known before the file goes, or a first walk would count it out twice.
      (void)self->sizeTracker().directoryContentSize();
      const std::uint64_t size = VDZCORDirectorySizeTracker::fileSizeAtURL(path);
      if (auto removed = platform::files::removeItem(path); removed.ok()) {
        self->sizeTracker().fileWasRemovedAtPath(path.string(), size);
      } else {
        error = removed.error();
      }
    }
    // Nothing to remove is no failure, and the caller still hears back.
    if (onComplete) onComplete(std::move(error));
  });
}

void VDZCORFlatFileStorage::storageSizeWithCallback(std::function<void(std::uint64_t)> onComplete) {
  // Without a callback nothing is queued. The first size request may walk the whole root.
  if (!onComplete) return;
  storageQueue_.async([self = shared_from_this(), onComplete = std::move(onComplete)] {
    onComplete(self->sizeTracker().directoryContentSize());
  });
}

// ---- lifecycle --------------------------------------------------------------------------------------------

bool VDZCORFlatFileStorage::appWillBackground(const std::shared_ptr<VDZCORApplicationProtocol>& app) {
  // Queued behind all earlier work. It begins a background task with no expiration handler and
  // ends it at once.
  storageQueue_.async([app] {
    if (!app) return;
    const VDZCORBackgroundIdentifier task = app->beginBackgroundTaskWithName("VDZStorage", nullptr);
    app->endBackgroundTask(task);
  });
  return true;
}

bool VDZCORFlatFileStorage::appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>&) {
  // The empty synchronous block returns only after every block queued before it has run.
  storageQueue_.sync([] {});
  return true;
}
