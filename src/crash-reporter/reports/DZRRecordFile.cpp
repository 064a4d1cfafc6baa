/*
 * Reads and appends line-per-object record files. parseRecordText splits text into JSON-object
 * sections and counts the bad lines; readRecordSections loads a file under a size cap and logs
 * those counts. mergeSections and findSection look facts up by section name. appendRecordLine adds
 * one whole line and cuts back a partly written one.
 */
#include "crash-reporter/reports/DZRRecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crash-reporter/reports/DZRReportsLog.h"
#include "platform/files/Files.h"
#include "platform/foundation/ValueJson.h"

namespace dzr {

namespace {

// Writes all of it, going on after short writes and interruptions.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write makes no progress, so it counts as failure rather than letting the loop
    // spin.
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RecordParseOutcome parseRecordText(std::string_view text) {
  RecordParseOutcome outcome;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Line numbers count empty lines too, so in "{}\n\nx" the bad line is 3. A last line without a
    // line feed is still parsed, after which start passes the end and the loop stops.
    ++lineNumber;
    start = end + 1;
    if (line.empty()) continue;
    std::string reason;
    auto parsed = platform::parseJson(line);
    if (!parsed.ok()) {
      reason = parsed.error().localizedDescription();
    } else if (!parsed->isDictionary()) {
      reason = "the line is not a JSON object";
    } else {
      outcome.sections.push_back(std::move(*parsed->dict()));
      continue;
    }
    // Only the first bad line's number and reason are kept; later bad lines only raise the count.
    if (outcome.skippedLines++ == 0) {
      outcome.firstSkippedLine = lineNumber;
      outcome.firstSkipReason = std::move(reason);
    }
  }
  return outcome;
}

std::optional<std::vector<platform::Value::Dict>> readRecordSections(const std::filesystem::path& path,
                                                                     bool deleteOnFailure) {
  auto text = platform::files::readFile(path, kMaxRecordFileBytes);
  if (!text.ok()) {
    // A missing file is neither removed nor logged. Any other read failure removes the file when
    // asked and is logged.
    if (deleteOnFailure && !platform::files::isNotFound(text.error())) (void)platform::files::removeItem(path);
    if (!platform::files::isNotFound(text.error())) errorLog("Unable to read file %@: %@", path.string(), text.error());
    return std::nullopt;
  }
  RecordParseOutcome outcome = parseRecordText(*text);
  if (outcome.skippedLines > 0) {
    errorLog("Skipped %zu unreadable line(s) of %@; the first is line %zu: %@", outcome.skippedLines, path.string(),
             outcome.firstSkippedLine, outcome.firstSkipReason);
  }
  // A readable file with no good lines gives an empty list, not nothing.
  return std::move(outcome.sections);
}

platform::Value::Dict mergeSections(const std::vector<platform::Value::Dict>& sections) {
  platform::Value::Dict merged;
  for (const auto& section : sections) {
    // Example: [{a:1}, {a:2, b:3}] merges to {a:2, b:3}.
    for (const auto& [key, value] : section) merged[key] = value;
  }
  return merged;
}

const platform::Value::Dict* findSection(const std::vector<platform::Value::Dict>& sections, std::string_view name) {
  for (const auto& section : sections) {
    if (auto it = section.find(name); it != section.end()) {
      // A key whose value is not an object is passed over, and the search goes on to later
      // sections.
      if (const auto* dict = it->second.dict()) return dict;
    }
  }
  return nullptr;
}

std::optional<std::uint64_t> appendRecordLine(const std::filesystem::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  struct stat before {};
  const bool haveBefore = ::fstat(fd, &before) == 0;
  bool ok = writeAll(fd, whole.data(), whole.size());
  struct stat after {};
  // The file is truncated only when it grew by less than the whole line. Example: 100 bytes
  // before, a 21-byte line, 110 after, so it is cut back to 100. No growth, or full growth, leaves
  // the file as it is.
  if (!ok && haveBefore && ::fstat(fd, &after) == 0 && after.st_size > before.st_size &&
      after.st_size < before.st_size + static_cast<off_t>(whole.size())) {
    // A part of the line (disk full): cut it off again, or the next line would be glued to it and both
    // would be lost.
    (void)!::ftruncate(fd, before.st_size);
  }
  std::optional<std::uint64_t> size;
  // A size is answered only when the whole line was written.
  if (ok && ::fstat(fd, &after) == 0) size = static_cast<std::uint64_t>(after.st_size);
  ::close(fd);
  return size;
}

std::string jsonString(std::string_view text) {
  auto written = platform::writeJson(platform::Value(text));
  // If encoding fails, the quoted empty string is returned so the line stays valid JSON.
  return written.ok() ? *written : std::string("\"\"");
}

}  // namespace dzr
