/*
 * Wraps flag, experiment and snapshot protobuf messages in lookup maps: an MSREExperiment maps
 * flag names to flag messages, and an MSRESnapshot maps experiment identifiers to experiments.
 * Messages come in through initWithProtobuf, which reads fields by index and hands off to
 * initWithExperimentID or initWithSDKName, where all validation happens. They go back out through
 * proto(), in map order. Building a snapshot copies each experiment, but the flag messages stay
 * shared. Each object guards its map with its own mutex, and snapshot methods release theirs
 * before calling an experiment's locking methods.
 */
#include "measurement/experiments/MSRESnapshot.h"

#include "measurement/experiments/MSREMonitor.h"
#include "platform/clock/Clock.h"

namespace {
constexpr int kFlagNameIndex = 0;
constexpr int kExperimentIDIndex = 0;
constexpr int kExperimentFlagsIndex = 1;
constexpr int kSnapshotNameIndex = 0;
constexpr int kSnapshotExperimentsIndex = 1;

void logLine(std::int64_t code, const char* message, std::vector<std::string> contexts = {}) {
  MSREMonitor::shared().logWithLevel(2, code, message, std::move(contexts));
}
}  // namespace

std::optional<std::string> MSREFlagName(const MSRPBFlag& flag) {
  // An absent field and an empty string both give nullopt, so a flag named "" is refused
  // everywhere, exactly like an unnamed one.
  if (!NANOMessageHasField(flag, kFlagNameIndex)) return std::nullopt;
  auto name = NANOMessageGetString(flag, kFlagNameIndex);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

// ---- MSREExperiment ---------------------------------------------------------------------------------

std::shared_ptr<MSREExperiment> MSREExperiment::initWithExperimentID(std::int32_t experimentID,
                                                                     const MSREFlagList& flags) {
  // One null or unnamed flag discards the whole experiment, so no partial one escapes. Duplicate
  // names overwrite: flags [a1, b, a2] leave {a: a2, b: b}. The map is written without the mutex
  // because the new object is not yet shared.
  auto experiment = std::make_shared<MSREExperiment>(experimentID);
  for (const auto& flag : flags) {
    if (!flag) {
      logLine(870003, "Cannot add non-flag into the experiment. Flag", {"nil"});
      return nullptr;
    }
    auto name = MSREFlagName(*flag);
    if (!name) {
      logLine(870006, "Cannot add a flag without name into an experiment. ID", {std::to_string(experimentID)});
      return nullptr;
    }
    experiment->flagsByName_[*name] = flag;
  }
  return experiment;
}

std::shared_ptr<MSREExperiment> MSREExperiment::initWithProtobuf(const MSRPBExperiment& message) {
  const std::int32_t experimentID =
      NANOMessageHasField(message, kExperimentIDIndex) ? NANOMessageGetInt32(message, kExperimentIDIndex) : 0;
  auto flags = NANOMessageGetArray<MSRPBFlag>(message, kExperimentFlagsIndex);
  // A missing flag array gives an experiment with no flags, not a null one.
  return initWithExperimentID(experimentID, flags.value_or(MSREFlagList{}));
}

MSREFlagList MSREExperiment::flags() const {
  std::lock_guard lock(mutex_);
  MSREFlagList flags;
  // Pointers are gathered under the lock into a fresh vector, ascending by name, so callers
  // iterate without holding the lock.
  for (const auto& [name, flag] : flagsByName_) flags.push_back(flag);
  return flags;
}

void MSREExperiment::addFlag(const std::shared_ptr<MSRPBFlag>& flag) {
  if (!flag) {
    // Unlike construction, a bad flag here is only logged and skipped, and the experiment keeps
    // its other flags.
    logLine(870004, "Cannot add empty flag into an experiment. ID", {std::to_string(experimentID_)});
    return;
  }
  auto name = MSREFlagName(*flag);
  if (!name) {
    logLine(870006, "Cannot add a flag without name into an experiment. ID", {std::to_string(experimentID_)});
    return;
  }
  std::lock_guard lock(mutex_);
  flagsByName_[*name] = flag;
}

std::shared_ptr<MSRPBFlag> MSREExperiment::flagWithName(const std::string& name) const {
  if (name.empty()) {
    logLine(870007, "Cannot retrieve a flag without a flag name");
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto found = flagsByName_.find(name);
  return found == flagsByName_.end() ? nullptr : found->second;
}

// Goes through initWithExperimentID again, so the copy has its own map and mutex while pointing at
// the same flag messages.
std::shared_ptr<MSREExperiment> MSREExperiment::copy() const { return initWithExperimentID(experimentID_, flags()); }

std::shared_ptr<MSRPBExperiment> MSREExperiment::proto() const {
  auto message = MSRPBExperiment::initWithMessageInfo();
  if (!message) return nullptr;
  NANOMessageSetInt32(*message, kExperimentIDIndex, experimentID_);
  NANOMessageSetArray(*message, kExperimentFlagsIndex, flags());
  return message;
}

// ---- MSRESnapshot -----------------------------------------------------------------------------------

MSRESnapshot::MSRESnapshot(std::string SDKName)
    : SDKName_(std::move(SDKName)), timestamp_(platform::clock::wallTime()) {}

std::shared_ptr<MSRESnapshot> MSRESnapshot::initWithSDKName(const std::string& SDKName,
                                                            const MSREExperimentList& experiments) {
  if (SDKName.empty()) {
    logLine(840000, "Cannot create snapshot with an invalid SDK name", {SDKName});
    return nullptr;
  }
  auto snapshot = std::make_shared<MSRESnapshot>(SDKName);
  for (const auto& experiment : experiments) {
    if (!experiment) {
      logLine(840002, "Cannot create snapshot with an invalid experiment", {"nil"});
      return nullptr;
    }
    // If any experiment fails to copy, the whole snapshot is abandoned.
    auto copy = experiment->copy();
    if (!copy) return nullptr;
    // Keyed by the experiment's own identifier, so two inputs with identifier 5 leave only the
    // later one, with no merging of their flags.
    snapshot->experimentsByExperimentID_[experiment->experimentID()] = std::move(copy);
  }
  return snapshot;
}

std::shared_ptr<MSRESnapshot> MSRESnapshot::initWithProtobuf(const MSRPBSnapshot& message) {
  // A missing name becomes "" below, which initWithSDKName refuses, so the whole message yields
  // nullptr.
  auto name = NANOMessageGetString(message, kSnapshotNameIndex);
  MSREExperimentList experiments;
  for (const auto& element : NANOMessageGetArray<MSRPBExperiment>(message, kSnapshotExperimentsIndex)
                                 .value_or(std::vector<std::shared_ptr<MSRPBExperiment>>{})) {
    if (auto experiment = MSREExperiment::initWithProtobuf(*element)) experiments.push_back(std::move(experiment));
  }
  return initWithSDKName(name.value_or(""), experiments);
}

double MSRESnapshot::timestamp() const {
  std::lock_guard lock(mutex_);
  return timestamp_;
}

void MSRESnapshot::setTimestamp(double secondsSince1970) {
  std::lock_guard lock(mutex_);
  timestamp_ = secondsSince1970;
}

bool MSRESnapshot::manuallyActivated() const {
  std::lock_guard lock(mutex_);
  return manuallyActivated_;
}

void MSRESnapshot::setManuallyActivated(bool manuallyActivated) {
  std::lock_guard lock(mutex_);
  manuallyActivated_ = manuallyActivated;
}

MSREExperimentList MSRESnapshot::experiments() const {
  std::lock_guard lock(mutex_);
  MSREExperimentList experiments;
  // Ascending identifier order, which flagByName relies on: a name held by experiments 0 and 5 is
  // answered from 0.
  for (const auto& [experimentID, experiment] : experimentsByExperimentID_) experiments.push_back(experiment);
  return experiments;
}

std::shared_ptr<MSRPBFlag> MSRESnapshot::flagByName(const std::string& name) const {
  for (const auto& experiment : experiments()) {
    // An empty name makes every experiment log and return null, so it costs one log line per
    // experiment.
    if (auto flag = experiment->flagWithName(name)) return flag;
  }
  return nullptr;
}

void MSRESnapshot::addFlag(const std::shared_ptr<MSRPBFlag>& flag, std::int32_t experimentID) {
  if (!flag) {
    logLine(840004, "Cannot add an invalid flag into a snapshot", {std::to_string(experimentID)});
    return;
  }
  std::shared_ptr<MSREExperiment> experiment;
  {
    std::lock_guard lock(mutex_);
    auto found = experimentsByExperimentID_.find(experimentID);
    if (found == experimentsByExperimentID_.end()) {
      // If the flag is unnamed, initWithExperimentID logs and returns null, and the snapshot is
      // left unchanged.
      auto made = MSREExperiment::initWithExperimentID(experimentID, {flag});
      if (made) experimentsByExperimentID_[experimentID] = std::move(made);
      return;
    }
    // The pointer is copied out and the snapshot lock dropped before addFlag takes the
    // experiment's lock.
    experiment = found->second;
  }
  experiment->addFlag(flag);
}

void MSRESnapshot::addFlags(const MSREFlagList& flags, std::int32_t experimentID) {
  for (const auto& flag : flags) addFlag(flag, experimentID);
}

std::shared_ptr<MSRESnapshot> MSRESnapshot::copy() const { return initWithSDKName(SDKName_, experiments()); }

std::shared_ptr<MSRPBSnapshot> MSRESnapshot::proto() const {
  auto message = MSRPBSnapshot::initWithMessageInfo();
  if (!message) return nullptr;
  NANOMessageSetString(*message, kSnapshotNameIndex, SDKName_);
  std::vector<std::shared_ptr<MSRPBExperiment>> experimentMessages;
  for (const auto& experiment : experiments()) {
    // An experiment whose message cannot be built is left out instead of failing the snapshot.
    if (auto experimentMessage = experiment->proto()) experimentMessages.push_back(std::move(experimentMessage));
  }
  NANOMessageSetArray(*message, kSnapshotExperimentsIndex, experimentMessages);
  return message;
}
