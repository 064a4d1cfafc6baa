#include "measurement/storage/MSRFiles.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "measurement/storage/MSRError.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/files/Files.h"
#include "platform/resources/PropertyList.h"

namespace files = platform::files;
using platform::Status;
using platform::Value;
using platform::defaults::PreferencesStore;

namespace {

void report(const MSRMonitorLog& log, std::int64_t code, const char* text) {
  const MSRMonitorLog& sink = log ? log : MSRDefaultMonitorLog();
  sink(MSRMonitorMessage{2, code, text, {}});
}

bool endsWithPlistExtension(const std::string& name) {
  const std::string suffix = std::string(".") + kMSRPlistExtension;
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// rename(2) cannot cross file systems, and the preferences and data folders may lie on different ones:
// the file is then copied in one step and the source removed.
Status moveAcrossFileSystems(const std::string& source, const std::string& destination) {
  auto bytes = files::readFile(source);
  if (!bytes) return bytes.error();
  if (auto written = files::writeFileAtomically(destination, *bytes); !written) return written.error();
  return files::removeItem(source);
}

// The dictionary of a property-list file; nullopt when it cannot be read as one. A file that was read but
// holds no property-list dictionary is moved aside, so nothing replaces what it held.
std::optional<Value::Dict> readPlistDictionaryOrMoveAside(const std::string& path) {
  auto read = platform::resources::readPropertyListFile(path);
  if (read && read->isDictionary()) return std::move(*read->dict());
  namespace resources = platform::resources;
  if (!read && read.error().is(resources::kPropertyListErrorDomain, resources::kPropertyListUnreadable)) {
    return std::nullopt;  // the file system refused; the file may well be good
  }
  (void)files::quarantineCorruptFile(
      path, read ? "the measurement preferences file holds no dictionary" : read.error().description());
  return std::nullopt;
}

void removeEveryValue(PreferencesStore& store) {
  for (const auto& [key, value] : store.dictionaryRepresentation()) store.remove(key);
}

}  // namespace

Status MSRExcludePathFromBackup(const std::string& path) {
  if (path.empty() || !files::fileExists(path)) return files::posixError(ENOENT, "Cannot exclude from backup", path);
  return {};
}

std::string MSRLibraryPreferencesPath(const std::string& name, const MSRMonitorLog& log) {
  if (name.empty()) return {};
  if (files::preferencesDirectory().empty()) {
    report(log, 19000, "NSSearchPath for Library directory is empty");
    return {};
  }
  return PreferencesStore::filePathForDomain(name).string();
}

std::string MSRApplicationSupportPath(const std::string& name, const MSRMonitorLog& log) {
  if (name.empty()) return {};
  const std::filesystem::path folder = files::applicationSupportDirectory();
  if (folder.empty()) {
    report(log, 19001, "NSSearchPath for ApplicationSupport directory is empty");
    return {};
  }
  return (folder / kMSRMeasurementFolder / name).string();
}

std::string MSRApplicationSupportPlistPath(const std::string& name, const MSRMonitorLog& log) {
  if (name.empty()) return {};
  return MSRApplicationSupportPath(endsWithPlistExtension(name) ? name : name + "." + kMSRPlistExtension, log);
}

Status MSRDeleteFileAtPath(const std::string& path) {
  if (path.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty path for deleting file");
  return files::removeItem(path);
}

bool MSRMoveFile(const std::string& source, const std::string& destination, bool overwrite) {
  if (source.empty() || destination.empty()) return false;
  if (!files::fileExists(source)) return true;
  if (files::directoryExists(source)) return false;
  if (files::fileExists(destination)) {
    if (files::directoryExists(destination)) return false;
    // Two names of one file: "deleting the source" would delete the only copy.
    if (std::error_code ec; std::filesystem::equivalent(source, destination, ec)) return true;
    if (!overwrite) return MSRDeleteFileAtPath(source).ok();
    // With overwrite the move itself replaces the destination in one step, so a failed move cannot
    // leave the destination deleted.
  }
  if (!files::createDirectory(std::filesystem::path(destination).parent_path())) return false;
  Status moved = files::moveItem(source, destination);
  if (!moved && moved.error().is(files::kPOSIXErrorDomain, EXDEV)) moved = moveAcrossFileSystems(source, destination);
  return moved.ok();
}

bool MSRMovePreferencesToApplicationSupport(const std::string& name) {
  if (name.empty()) return false;
  const std::string plist = MSRApplicationSupportPlistPath(name);
  if (plist.empty() || files::directoryExists(plist)) return false;
  auto suite = PreferencesStore::forDomain(name);
  // Changes still waiting for the delayed write belong in the file that moves; when they cannot be
  // written, nothing moves, so emptying the suite cannot lose them.
  if (!suite->synchronize()) return false;
  if (!files::fileExists(MSRLibraryPreferencesPath(name))) return true;  // nothing to move
  // A good file already in the measurement folder wins over the suite's values; a damaged one is moved
  // aside and replaced; one that cannot be read at all stops the move.
  bool keep = false;
  if (files::fileExists(plist)) {
    keep = readPlistDictionaryOrMoveAside(plist).has_value();
    if (!keep && files::fileExists(plist)) return false;
  }
  if (!keep && !platform::resources::writePropertyListFile(plist, Value(suite->dictionaryRepresentation()))) {
    return false;
  }
  removeEveryValue(*suite);
  (void)suite->synchronize();
  return true;
}

bool MSRMovePreferencesToLibrary(const std::string& name) {
  if (name.empty()) return false;
  const std::string source = MSRApplicationSupportPlistPath(name);
  if (source.empty() || !files::fileExists(source)) return true;  // nothing to move
  if (files::directoryExists(source)) return false;
  // Put over the suite, a file that cannot be read would replace good values with nothing.
  auto values = readPlistDictionaryOrMoveAside(source);
  if (!values) return false;
  auto suite = PreferencesStore::forDomain(name);
  removeEveryValue(*suite);
  for (const auto& [key, value] : *values) (void)suite->set(key, value);
  // The file goes only once the suite's file holds its values.
  if (!suite->synchronize()) return false;
  return MSRDeleteFileAtPath(source).ok();
}
