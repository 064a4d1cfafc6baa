#pragma once
// Where the measurement engine keeps its files, and how its persisted-preferences file moves between the
// two places it can live.
//
// Every measurement file lies in one folder, <Application Support>/"Duzeva/Measurement". The engine's
// key/value state is kept either as a user-defaults suite (the suite's file of the defaults layer, under
// the preferences folder) or as the property list "<name>.plist" in the measurement folder; a move
// between the two places carries the values from one format into the other.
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

// Moves the suite's values into "<name>.plist" in the measurement folder, keeping a good file already
// there, and then empties the suite (its file stays, empty). A damaged file there is moved aside (kept
// for inspection) and replaced. False for an empty name, when a file there cannot be read, or when the
// values cannot be written as a property list: the suite then keeps them.
bool MSRMovePreferencesToApplicationSupport(const std::string& name);
// Moves the values of "<name>.plist" back into the suite, which then holds exactly those values, and
// removes the file once the suite's file has them. A damaged file there is moved aside rather than put
// over the suite's values, and the answer is false; so is a file that cannot be read, which stays. No
// file counts as moved.
bool MSRMovePreferencesToLibrary(const std::string& name);
