/*
 * Compares the platform::process host queries with what the uname, getconf, date and uptime tools
 * print on Linux. It also checks parseOsRelease against hand-written os-release texts.
 */
#include "platform/process/HostInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace process = platform::process;

namespace {

// Runs a command through popen and returns all it printed without trailing newlines, because the
// compared values lack them; if the pipe cannot open, the result is an empty string.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HostInfo, FactsMatchTheSystemTools) {
  EXPECT_EQ(process::hostName(), shell("uname -n"));
  auto kernel = process::kernel();
  EXPECT_EQ(kernel.name, "Linux");
  EXPECT_EQ(kernel.release, shell("uname -r"));
  EXPECT_EQ(kernel.version, shell("uname -v"));
  EXPECT_EQ(kernel.machine, shell("uname -m"));
  // The configured and online processor counts are checked separately, since processors can be
  // offline.
  EXPECT_EQ(std::to_string(process::processorCount()), shell("getconf _NPROCESSORS_CONF"));
  EXPECT_EQ(std::to_string(process::activeProcessorCount()), shell("getconf _NPROCESSORS_ONLN"));
  // Physical memory is the page count times the page size, computed by shell arithmetic.
  EXPECT_EQ(std::to_string(process::physicalMemory()),
            shell("echo $(( $(getconf _PHYS_PAGES) * $(getconf PAGESIZE) ))"));

  // The shell reads os-release as the format intends: as variable assignments.
  if (std::filesystem::exists("/etc/os-release")) {
    auto os = process::operatingSystem();
    EXPECT_EQ(os.name + "|" + os.version + "|" + os.prettyName + "|" + os.id,
              shell(". /etc/os-release && printf '%s|%s|%s|%s' \"$NAME\" \"$VERSION_ID\" \"$PRETTY_NAME\" \"$ID\""));
  }

  // uptime derives the boot time from the seconds since boot; a second or two of rounding apart.
  double booted = std::stod(shell("date -d \"$(uptime -s)\" +%s"));
  EXPECT_LT(std::fabs(process::bootTime() - booted), 3.0);
  // bootTime is in seconds since the epoch, like std::time, and must lie in the past.
  EXPECT_LT(process::bootTime(), static_cast<double>(std::time(nullptr)));

  auto model = process::machineModel();
  // machineModel may be absent; when present, it is a single non-empty line.
  if (model) {
    EXPECT_FALSE(model->empty());
    EXPECT_EQ(model->find('\n'), std::string::npos);
  }
}

TEST(HostInfo, OsReleaseIsReadLikeTheShellReadsIt) {
  struct Case {
    const char* text;
    const char* name;
    const char* version;
    long major, minor, patch;
  };
  // The cases show that quoting and escapes are undone and that comments and lines without '=' are
  // skipped. A missing NAME gives "Linux", and a missing VERSION_ID gives an empty version with
  // zeros. Only the leading digits of each dotted part count, so "22.04" gives 22 and 4, and
  // "40beta" gives 40.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux", "12", 12, 0, 0},
      {"# comment\nNAME='Ubuntu'\nVERSION_ID=22.04\n", "Ubuntu", "22.04", 22, 4, 0},
      {"NAME=\"A \\\"quoted\\\" name\"\nVERSION_ID=\"13.6.1\"\n", "A \"quoted\" name", "13.6.1", 13, 6, 1},
      {"NAME=Arch Linux\nBUILD_ID=rolling\n", "Arch Linux", "", 0, 0, 0},
      {"garbage without equals\n\nVERSION_ID=40beta\n", "Linux", "40beta", 40, 0, 0},
      {"", "Linux", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto os = process::parseOsRelease(c.text);
    EXPECT_EQ(os.name, c.name) << c.text;
    EXPECT_EQ(os.version, c.version) << c.text;
    EXPECT_EQ(os.major, c.major) << c.text;
    EXPECT_EQ(os.minor, c.minor) << c.text;
    EXPECT_EQ(os.patch, c.patch) << c.text;
  }
}

}  // namespace
