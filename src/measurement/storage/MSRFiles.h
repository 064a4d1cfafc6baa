#pragma once
// Where the measurement engine keeps its files, and how its persisted-preferences file moves between the
// two places it can live.
//
// Every measurement file lies in one folder, <Application Support>/"Duzeva/Measurement". The engine's
// key/value state is kept either as a user-defaults suite (the suite's file of the defaults layer, under
// the preferences folder) or as a file "<name>.plist" in the measurement folder; both hold the defaults
// layer's tagged-JSON dictionary, so a move between the two places is a plain file move.
#include <string>

#include "measurement/storage/MSRMonitorLog.h"
#include "platform/foundation/Result.h"

inline constexpr const char* kMSRMeasurementFolder = "Duzeva/Measurement";
inline constexpr const char* kMSRPlistExtension = "plist";

// Keeps the file out of backups. Nothing on this system backs up a user's data folders by a per-file
// mark, so this only checks that there is something at the path to mark.
platform::Status MSRExcludePathFromBackup(const std::string& path);

// The file of the user-defaults suite <name>; empty for an empty name, or (message 19000) when there is
// no preferences folder. The suite's extension is always appended, even to a name ending in ".plist".
std::string MSRLibraryPreferencesPath(const std::string& name, const MSRMonitorLog& log = {});
// <Application Support>/Duzeva/Measurement/<name>, the name used unchanged; empty for an empty name, or
// (message 19001) when there is no Application Support folder.
std::string MSRApplicationSupportPath(const std::string& name, const MSRMonitorLog& log = {});
// As MSRApplicationSupportPath, with ".plist" appended unless the name already ends so.
std::string MSRApplicationSupportPlistPath(const std::string& name, const MSRMonitorLog& log = {});

// Removes the file or folder. An empty path fails with code 1; the file system's errors are passed on
// (a missing item is one of them).
platform::Status MSRDeleteFileAtPath(const std::string& path);

// Moves a file, making the destination's folder. A missing source counts as moved; a folder as source or
// destination is refused. When the destination exists, without overwrite it wins (the source is deleted
// and the answer is whether that worked); with overwrite it is replaced in one step.
bool MSRMoveFile(const std::string& source, const std::string& destination, bool overwrite);

// Moves the suite's preferences file into the measurement folder, keeping a file already there, and then
// empties the suite. False for an empty name or a failed move.
bool MSRMovePreferencesToApplicationSupport(const std::string& name);
// Moves "<name>.plist" from the measurement folder back over the suite's preferences file and makes the
// suite hold exactly the moved values. A file there that cannot be read is moved aside (kept for
// inspection) rather than put over the suite's file, and the answer is false.
bool MSRMovePreferencesToLibrary(const std::string& name);
