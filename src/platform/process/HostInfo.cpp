/*
 * Answers questions about the host by reading text files under /etc, /sys and /proc and calling
 * uname, gethostname and sysconf. Each query gives an empty or default value rather than failing
 * when its source cannot be read. parseOsRelease splits os-release text into KEY=value lines,
 * strips shell quoting with unquoted, and reads the version's leading numbers with leadingNumber.
 */
#include "platform/process/HostInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::process {
namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  // Empty or all-blank text gives an empty string.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// A shell-style value: unquoted, "double quoted" with backslash escapes, or 'single quoted'.
std::string unquoted(std::string_view raw) {
  std::string value = trimmed(raw);
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    // Walks the inside of the quotes; a backslash is dropped and the next character kept, so
    // "a\"b" in quotes gives a"b, while a backslash right before the closing quote is kept as is.
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return value;
}

long leadingNumber(std::string_view text, std::size_t& pos) {
  long value = 0;
  bool any = false;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Once value reaches (LONG_MAX - 9) / 10, further digits are still consumed but no longer
    // added, so the result cannot overflow.
    if (value < (LONG_MAX - 9) / 10) value = value * 10 + (text[pos] - '0');
    ++pos;
    any = true;
  }
  return any ? value : 0;
}

}  // namespace

OperatingSystem parseOsRelease(std::string_view text) {
  OperatingSystem os;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    pos = end + 1;
    auto eq = line.find('=');
    // Blank lines, lines starting with '#' and lines without '=' are skipped; a key seen twice
    // keeps its last value.
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    auto key = trimmed(line.substr(0, eq));
    auto value = unquoted(line.substr(eq + 1));
    // NAME replaces the default only when non-empty, so an empty NAME keeps "Linux".
    if (key == "NAME" && !value.empty()) os.name = value;
    else if (key == "ID") os.id = value;
    else if (key == "VERSION_ID") os.version = value;
    else if (key == "PRETTY_NAME") os.prettyName = value;
  }
  std::size_t at = 0;
  // VERSION_ID "22.04" gives major 22, minor 4 and patch 0; "12" gives major 12; a version
  // starting with a non-digit leaves all three at 0.
  os.major = leadingNumber(os.version, at);
  if (at < os.version.size() && os.version[at] == '.') os.minor = leadingNumber(os.version, ++at);
  if (at < os.version.size() && os.version[at] == '.') os.patch = leadingNumber(os.version, ++at);
  return os;
}

OperatingSystem operatingSystem() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = readFile(path)) return parseOsRelease(*text);
  }
  return {};
}

Kernel kernel() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return {names.sysname, names.release, names.version, names.machine};
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the zeroed buffer still ends in a terminator when the name fills the
  // rest.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::string> machineModel() {
  for (const char* path : {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name"}) {
    if (auto text = readFile(path)) {
      auto model = trimmed(*text);
      if (!model.empty()) return model;
    }
  }
  return std::nullopt;
}

unsigned processorCount() {
  long count = ::sysconf(_SC_NPROCESSORS_CONF);
  // sysconf answers -1 on failure, and the count then falls back to 1.
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned activeProcessorCount() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::uint64_t physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

double bootTime() {
  auto text = readFile("/proc/stat");
  if (!text) return 0;
  // The leading newline ties the match to a line start; the 7 skipped characters are that newline
  // and "btime ", and strtod reads the seconds after them, giving 0 when none parse.
  auto at = text->find("\nbtime ");
  if (at == std::string::npos) return 0;
  return std::strtod(text->c_str() + at + 7, nullptr);
}

}  // namespace platform::process
