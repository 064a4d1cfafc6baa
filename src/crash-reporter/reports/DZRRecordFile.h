#pragma once
// Record files of a report folder, read and appended at normal time (never from a signal handler).
// A record file is a sequence of lines, each one JSON object with a single key, the section name, and
// a line feed. Text that may hold arbitrary bytes is stored hex-encoded.
//
// Reading is tolerant: a line that is not a JSON object is skipped with an error line naming the file
// and the line number, so one damaged line never costs the rest of the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace dzr {

// Record files are small; anything larger is not one of ours and is refused rather than read.
inline constexpr std::size_t kMaxRecordFileBytes = 32u << 20;

struct RecordParseOutcome {
  std::vector<platform::Value::Dict> sections;  // one object per good line, in file order
  std::size_t skippedLines = 0;                 // non-empty lines that were not JSON objects
  std::size_t firstSkippedLine = 0;             // 1-based number of the first of them (0: none)
  std::string firstSkipReason;
};
// Splits the text at line feeds and parses each non-empty line on its own.
RecordParseOutcome parseRecordText(std::string_view text);

// The sections of the file, or nothing when it cannot be read (missing, not a regular file, too large).
// Skipped lines are logged once per file. With deleteOnFailure an existing file that cannot be read is
// removed.
std::optional<std::vector<platform::Value::Dict>> readRecordSections(const std::filesystem::path& path,
                                                                     bool deleteOnFailure = false);

// The top-level objects of every line merged in file order, a later line's key replacing an earlier
// one's: facts are found by section name, whatever line they sit on.
platform::Value::Dict mergeSections(const std::vector<platform::Value::Dict>& sections);

// The object under the section name in the first section that has it; nullptr when none has.
const platform::Value::Dict* findSection(const std::vector<platform::Value::Dict>& sections, std::string_view name);

// Appends one whole line ("\n" added) with a single write to a file opened in append mode (made 0600
// when missing), so concurrent appenders never interleave inside a line. Answers the file's size after
// the write, or nothing when the line could not be written whole.
std::optional<std::uint64_t> appendRecordLine(const std::filesystem::path& path, std::string_view line);

// JSON text of a string (quoted and escaped), for the few plain strings a line holds.
std::string jsonString(std::string_view text);

}  // namespace dzr
