#pragma once
// The application's folders and the file operations every component uses on them.
//
// Folders (none is created by asking for it; createDirectory makes them):
//   preferencesDirectory()         $XDG_CONFIG_HOME/<bundle id>/   (default ~/.config)
//   applicationSupportDirectory()  $XDG_DATA_HOME/<bundle id>/     (default ~/.local/share)
//   cachesDirectory()              $XDG_CACHE_HOME/<bundle id>/    (default ~/.cache)
// The XDG variables are read at every call, so tests can point them at temporary folders; an unset,
// empty or relative value means the default. Folders are made 0700 and files 0600: they hold a user's
// settings, tokens and telemetry.
//
// Failures are Errors of the POSIX domain with errno as the code.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"

namespace platform::files {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
// User-info key of the path an operation failed on.
inline constexpr const char* kFilePathErrorKey = "NSFilePath";

// An Error of the POSIX domain: code errnoValue, description "<operation> <path>: <strerror>".
Error posixError(int errnoValue, std::string_view operation, const std::filesystem::path& path);
// True for the POSIX error "no such file or directory".
bool isNotFound(const Error& error);

// ---- folders ----------------------------------------------------------------------------------------

// The bundle id of the built application, or the override.
std::string bundleIdentifier();
// Replaces the bundle id for this process (tests); nullopt restores the built-in one.
void setBundleIdentifierForTesting(std::optional<std::string> bundleId);

std::filesystem::path preferencesDirectory();
std::filesystem::path applicationSupportDirectory();
std::filesystem::path cachesDirectory();
// The user's home: $HOME, else the password database.
std::filesystem::path homeDirectory();

// Makes the folder and its missing parents with mode 0700; folders that exist are left as they are.
Status createDirectory(const std::filesystem::path& path);

// ---- files ------------------------------------------------------------------------------------------

// What identifies the content of a file on disk: another write (by any process) changes at least one.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;  // since 1970
  bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity> fileIdentity(const std::filesystem::path& path);

struct WriteOptions {
  mode_t mode = 0600;
  bool createDirectories = true;  // make the folder (0700) when it is missing
};
// Replaces the file in one step: a temporary file in the same folder, written and flushed to disk, is
// renamed over the target and the folder is flushed too, so a crash at any moment leaves either the old
// content or the new one. Answers the identity of the file written.
Result<FileIdentity> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                         const WriteOptions& options = {});

// The whole file; files larger than maxBytes are refused (EFBIG) rather than read.
inline constexpr std::size_t kDefaultReadLimit = 64u << 20;
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes = kDefaultReadLimit);

bool fileExists(const std::filesystem::path& path);       // anything at the path (a dangling link is nothing)
bool directoryExists(const std::filesystem::path& path);
// Names in the folder (no "." or ".."), sorted.
Result<std::vector<std::string>> listDirectory(const std::filesystem::path& path);
// Removes a file, or a folder with everything in it. A missing item is an error (isNotFound).
Status removeItem(const std::filesystem::path& path);
// rename(2): replaces the target; both must lie on one file system.
Status moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- corrupt files ----------------------------------------------------------------------------------

// Moves a file that could not be understood aside to "<name>.corrupt-<UTC timestamp>" in its folder, so
// it is kept for inspection and never silently overwritten, and reports it once through the reporter.
// Answers the new path.
Result<std::filesystem::path> quarantineCorruptFile(const std::filesystem::path& path, std::string_view reason);

struct CorruptFileReport {
  std::filesystem::path original;
  std::filesystem::path movedTo;
  std::string reason;
};
// Receives every quarantine; the default writes one warning line to the system log. nullptr restores it.
void setCorruptFileReporter(std::function<void(const CorruptFileReport&)> reporter);

}  // namespace platform::files
