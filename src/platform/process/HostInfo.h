#pragma once
// Facts about the machine and its operating system.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::process {

struct OperatingSystem {
  std::string name = "Linux";  // NAME of os-release ("Debian GNU/Linux")
  std::string id;              // ID ("debian")
  std::string version;         // VERSION_ID ("12"), may be empty (rolling releases)
  std::string prettyName;      // PRETTY_NAME ("Debian GNU/Linux 12 (bookworm)")
  // VERSION_ID read as major.minor.patch; missing parts are 0.
  long major = 0;
  long minor = 0;
  long patch = 0;
};
// From /etc/os-release, else /usr/lib/os-release; the defaults above when neither can be read.
OperatingSystem operatingSystem();
OperatingSystem parseOsRelease(std::string_view text);

struct Kernel {
  std::string name;     // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string version;  // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
  std::string machine;  // "x86_64"
};
Kernel kernel();

std::string hostName();
// The machine's model from the firmware tables (DMI product name, else board name); empty when the
// firmware gives none (virtual machines often do not).
std::optional<std::string> machineModel();

unsigned processorCount();        // configured processors
unsigned activeProcessorCount();  // processors online now
std::uint64_t physicalMemory();   // bytes
// When the machine booted, in seconds since 1970; 0 when unknown.
double bootTime();

}  // namespace platform::process
