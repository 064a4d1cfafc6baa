#include "measurement/storage/MSRFiles.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "measurement/storage/MSRError.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/files/Files.h"
#include "platform/foundation/TaggedJson.h"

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

// The dictionary of the file; nullopt when the file holds something else. A file that cannot be read at
// all is an error.
platform::Result<std::optional<Value::Dict>> readDictionary(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return text.error();
  auto value = platform::fromTaggedJson(*text);
  if (!value || !value->isDictionary()) return std::optional<Value::Dict>();
  return std::optional<Value::Dict>(*value->dict());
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
  auto suite = PreferencesStore::forDomain(name);
  // Changes still waiting for the delayed write belong in the file that moves; when they cannot be
  // written, nothing moves, so emptying the suite cannot lose them.
  if (!suite->synchronize()) return false;
  if (!MSRMoveFile(MSRLibraryPreferencesPath(name), MSRApplicationSupportPlistPath(name), false)) return false;
  removeEveryValue(*suite);
  (void)suite->synchronize();
  return true;
}

bool MSRMovePreferencesToLibrary(const std::string& name) {
  if (name.empty()) return false;
  const std::string source = MSRApplicationSupportPlistPath(name);
  std::optional<Value::Dict> values;
  if (!source.empty() && files::fileExists(source) && !files::directoryExists(source)) {
    auto read = readDictionary(source);
    if (!read) return false;
    // Put over the suite's file, it would replace good preferences with nothing the suite could read.
    if (!*read) {
      (void)files::quarantineCorruptFile(source, "measurement preferences file holds no dictionary");
      return false;
    }
    values = std::move(*read);
  }
  const bool moved = MSRMoveFile(source, MSRLibraryPreferencesPath(name), true);
  if (values) {
    auto suite = PreferencesStore::forDomain(name);
    removeEveryValue(*suite);
    for (const auto& [key, value] : *values) (void)suite->set(key, value);
    (void)suite->synchronize();
  }
  return moved;
}
