#pragma once
// The file-system facts and steps the SQLite store needs beside SQLite itself.
#include <string>

#include "platform/foundation/Result.h"

namespace msr_sqlite_files {

// Clears the immutable attribute when the file carries it. File systems without attributes succeed.
platform::Status clearImmutableFlag(const std::string& path);
// True when the file at the path may be written by this process.
bool isWritable(const std::string& path);
// The integer part of log10 of the free space in whole MiB of the file system that holds the path;
// "-1" when less than 1 MiB is free; empty when the file system cannot be asked.
std::string freeSpaceClass(const std::string& path);
// Creates an empty file (mode 0600) when nothing is at the path yet; SQLite treats it as a new database.
platform::Status createEmptyFileIfMissing(const std::string& path);
// Removes the journal files SQLite may keep beside the database; missing ones are fine.
void removeJournalCompanions(const std::string& path);

}  // namespace msr_sqlite_files
