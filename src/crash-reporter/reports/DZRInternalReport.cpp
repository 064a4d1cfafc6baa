/*
 * Builds report handles from folders and answers questions about them by reading record files only
 * when asked. A folder's identifier comes from the metadata's identity session_id, or else from a
 * folder name of 32 lower-case hex digits. Crash and event checks test for fixed record file
 * names. Metadata is parsed once into sections and cached, and every lookup goes by section name
 * and key. The crash time prefers the mach exception record over the signal record.
 */
#include "crash-reporter/reports/DZRInternalReport.h"

#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;

namespace {

// Matches what DZRExecutionIdentifierModel produces: exactly 32 characters from 0-9 and a-f, so
// upper-case letters or dashes are rejected.
bool isExecutionIdentifier(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<DZRInternalReport> DZRInternalReport::reportWithPath(const fs::path& path) {
  std::string identifier;
  if (auto sections = readDZRFileAtPath(path / kDZRMetadataFileName)) {
    if (const auto* identity = dzr::findSection(*sections, "identity")) {
      // Only a string session_id counts; a number or null leaves the identifier empty, and the
      // folder name is tried instead.
      if (auto it = identity->find("session_id"); it != identity->end() && it->second.string()) {
        identifier = *it->second.string();
      }
    }
  }
  if (identifier.empty()) {
    // The folder is named after the run, so a report whose metadata was cut short (a crash in the first
    // moments, a full disk) is still recognised rather than left behind for ever.
    const std::string name = path.filename().string();
    if (isExecutionIdentifier(name)) {
      dzr::warningLog("No identifier in the metadata at path %@; using the folder name", path.string());
      identifier = name;
    } else {
      dzr::errorLog("Unable to read identifier at path %@", path.string());
    }
  }
  // When neither source gives an identifier, the two-argument overload returns null for the empty
  // string.
  return reportWithPath(path, identifier);
}

std::shared_ptr<DZRInternalReport> DZRInternalReport::reportWithPath(const fs::path& path,
                                                                    const std::string& executionIdentifier) {
  if (path.empty() || executionIdentifier.empty()) return nullptr;
  return std::make_shared<DZRInternalReport>(path, executionIdentifier);
}

DZRInternalReport::DZRInternalReport(fs::path path, std::string identifier)
    : path_(std::move(path)), identifier_(std::move(identifier)) {}

const std::vector<std::string>& DZRInternalReport::crashFileNames() {
  // Allocated once and never freed, so the list stays valid even while static objects are
  // destroyed at exit.
  static const auto* names = new std::vector<std::string>{"exception.dzrecord", "mach_exception.dzrecord",
                                                          "signal.dzrecord", "metric_kit_fatal.dzrecord",
                                                          "custom_fatal.dzrecord"};
  return *names;
}

const std::vector<std::string>& DZRInternalReport::eventFileNames() {
  // Both crash and non-fatal record names; any one of them existing makes hasAnyEvents true.
  static const auto* names = new std::vector<std::string>{
      "exception.dzrecord",          "signal.dzrecord",           "custom_exception_a.dzrecord",
      "custom_exception_b.dzrecord", "metric_kit_fatal.dzrecord", "metric_kit_nonfatal.dzrecord",
      "mach_exception.dzrecord",     "errors_a.dzrecord",         "errors_b.dzrecord"};
  return *names;
}

std::optional<std::vector<platform::Value::Dict>> DZRInternalReport::readDZRFileAtPath(const fs::path& path) {
  auto sections = dzr::readRecordSections(path);
  // A readable file with zero sections is treated the same as an unreadable one.
  if (!sections || sections->empty()) return std::nullopt;
  return sections;
}

fs::path DZRInternalReport::path() const {
  // Returned as a copy under lock_, since setPath can replace path_ at any time.
  std::lock_guard lock(lock_);
  return path_;
}

void DZRInternalReport::setPath(fs::path path) {
  std::lock_guard lock(lock_);
  path_ = std::move(path);
}

std::string DZRInternalReport::directoryName() const { return path().filename().string(); }

// Built from the current path, so after setPath the content files resolve inside the new folder.
fs::path DZRInternalReport::pathForContentFile(std::string_view name) const { return path() / name; }

bool DZRInternalReport::checkExistenceOfAtLeastOneFileInArray(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    if (platform::files::fileExists(pathForContentFile(name))) return true;
  }
  return false;
}

bool DZRInternalReport::hasAnyEvents() const { return checkExistenceOfAtLeastOneFileInArray(eventFileNames()); }
bool DZRInternalReport::isCrash() const { return checkExistenceOfAtLeastOneFileInArray(crashFileNames()); }

void DZRInternalReport::enumerateSymbolicatableFilesInContent(const std::function<void(const fs::path&)>& block) const {
  // Every crash file name is passed, existing or not; the block has to check for existence itself.
  for (const std::string& name : crashFileNames()) block(pathForContentFile(name));
}

const std::vector<platform::Value::Dict>& DZRInternalReport::metadataSections() const {
  std::lock_guard lock(lock_);
  // Read from path_ on the first call only; an unreadable file caches an empty list, so it is
  // never retried and every lookup returns nothing.
  if (!metadataSections_) {
    metadataSections_ = dzr::readRecordSections(path_ / kDZRMetadataFileName).value_or(std::vector<platform::Value::Dict>{});
  }
  return *metadataSections_;
}

platform::Value::Dict DZRInternalReport::metadata() const { return dzr::mergeSections(metadataSections()); }

std::optional<platform::Value> DZRInternalReport::metadataValue(std::string_view section, std::string_view key) const {
  // By section name, not by line position: one damaged line must not shift every other fact.
  const auto* dict = dzr::findSection(metadataSections(), section);
  if (!dict) return std::nullopt;
  auto it = dict->find(key);
  if (it == dict->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DZRInternalReport::metadataString(std::string_view section, std::string_view key) const {
  auto value = metadataValue(section, key);
  // A value that is present but not a string, such as a number, yields nothing.
  if (!value || !value->string()) return std::nullopt;
  return *value->string();
}

std::optional<std::string> DZRInternalReport::orgID() const { return metadataString("identity", "org_id"); }
std::optional<std::string> DZRInternalReport::bundleVersion() const {
  return metadataString("application", "build_version");
}
std::optional<std::string> DZRInternalReport::bundleShortVersionString() const {
  return metadataString("application", "display_version");
}
std::optional<std::string> DZRInternalReport::OSVersion() const { return metadataString("host", "os_display_version"); }
std::optional<std::string> DZRInternalReport::OSBuildVersion() const {
  return metadataString("host", "os_build_version");
}

std::optional<double> DZRInternalReport::dateCreated() const {
  auto value = metadataValue("identity", "started_at");
  // started_at must be a number; a string timestamp yields nothing.
  if (!value || !value->isNumber()) return std::nullopt;
  return value->number();
}

std::optional<double> DZRInternalReport::crashedOnDate() const {
  // Only a folder with a crash file has a crash date. The mach exception time is tried first and
  // the signal time is the fallback; other crash kinds yield nothing.
  if (!isCrash()) return std::nullopt;
  if (auto time = timeFromCrashContentFile("mach_exception.dzrecord", "mach_exception")) return time;
  return timeFromCrashContentFile("signal.dzrecord", "signal");
}

std::optional<double> DZRInternalReport::timeFromCrashContentFile(std::string_view fileName,
                                                                  std::string_view sectionName) const {
  auto sections = readDZRFileAtPath(pathForContentFile(fileName));
  if (!sections) return std::nullopt;
  const auto* section = dzr::findSection(*sections, sectionName);
  if (!section) return std::nullopt;
  auto it = section->find("time");
  if (it == section->end()) return std::nullopt;
  auto seconds = it->second.integer();
  // The time must be a non-negative integer: a value of -5, or one that is not an integer, gives
  // nothing, while 42 gives 42.0.
  if (!seconds || *seconds < 0) return std::nullopt;
  return static_cast<double>(*seconds);
}

// The value is copied when the key is present, so a JSON null comes back as a null Value, while a
// missing key comes back as nothing.
std::optional<platform::Value> DZRRecordBase::take(const platform::Value::Dict& dict, std::string_view key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  return it->second;
}
