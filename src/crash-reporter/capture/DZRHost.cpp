/*
 * Gathers facts about the host and writes them into the crash report's "host" and "storage"
 * sections, and creates the crashed marker file. DZRHostInitialize stores the page size and the
 * storage root path in the read-only context, and DZRHostWriteDiskUsage and
 * DZRCreateCrashedMarkerFile later read that context back. Each single-fact getter has its own
 * fallback when the system gives nothing. The CPU brand is tried first from the cpuid instruction
 * on x86, then from /proc/cpuinfo, and finally falls back to "(failed)".
 */
#include "crash-reporter/capture/DZRHost.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRFile.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/safe/RawFile.h"
#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform/process/HostInfo.h"

namespace {

constexpr const char* kFailed = "(failed)";

// Strips leading and trailing spaces, tabs, CR and LF. For example, "  Intel \n" becomes "Intel".
// Empty or all-blank input gives an empty string, and last - first + 1 counts both ends
// inclusively.
std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> cpuBrandFromCpuid() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Gives up when cpuid is unavailable or when the highest extended leaf it reports is below the
  // last of the three brand leaves read below.
  if (!__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) || eax < 0x80000004u) return std::nullopt;
  // Three leaves of 16 bytes fill 48 bytes. The 49th byte is never written, so the text always
  // ends with a zero.
  char brand[49] = {};
  for (unsigned int leaf = 0; leaf < 3; ++leaf) {
    __get_cpuid(0x80000002u + leaf, &eax, &ebx, &ecx, &edx);
    unsigned int words[4] = {eax, ebx, ecx, edx};
    // Each leaf's registers land at offset leaf * 16 in eax, ebx, ecx, edx order.
    std::memcpy(brand + leaf * 16, words, 16);
  }
  auto text = trimmed(brand);
  // A blank brand falls through to nullopt, so the caller goes on to /proc/cpuinfo.
  if (!text.empty()) return text;
#endif
  return std::nullopt;
}

std::optional<std::string> cpuBrandFromProc() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test: it matches only lines that begin with "model name".
    // The text after the first colon of the first such line is returned trimmed, even when it is
    // empty.
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return trimmed(std::string_view(line).substr(colon + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t DZRHostGetPageSize() {
  long size = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure, and 4096 is used then.
  return size > 0 ? static_cast<std::uint32_t>(size) : 4096u;
}

void DZRHostInitialize(const char* storageRootPath) {
  DZRReadOnlyContext* context = DZRContextReadOnly();
  if (context == nullptr) return;
  context->host.pageSize = DZRHostGetPageSize();
  // A null root leaves storagePath null, and the later disk-usage query receives that null.
  context->host.storagePath = storageRootPath ? DZRDupString(storageRootPath) : nullptr;
}

std::string DZRHostModelInfo() { return DUUAppEnvironmentUtil::deviceModel(); }

std::string DZRHostMachine() {
  auto machine = platform::process::kernel().machine;
  // An empty machine name from the kernel info becomes "(failed)".
  return machine.empty() ? kFailed : machine;
}

std::string DZRHostCPUBrand() {
  if (auto brand = cpuBrandFromCpuid()) return *brand;
  if (auto brand = cpuBrandFromProc()) return *brand;
  return kFailed;
}

std::optional<std::string> DZRHostOSBuildVersion() {
  auto release = platform::process::kernel().release;
  if (release.empty()) return std::nullopt;
  return release;
}

DZRHostOSVersionNumbers DZRHostOSVersion() {
  auto os = platform::process::operatingSystem();
  return {os.major, os.minor, os.patch};
}

std::string DZRHostOSDisplayVersion() {
  auto version = DZRHostOSVersion();
  // For example, version numbers 22, 4 and 0 give "22.4.0".
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

std::string DZRHostLocale() {
  std::string value;
  // The variables are tried in precedence order, and the first set, non-empty one wins.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* text = std::getenv(name);
    if (text != nullptr && *text != 0) {
      value = text;
      break;
    }
  }
  // Cuts the codeset and modifier. For example, "de_DE.UTF-8@euro" becomes "de_DE". Without either
  // separator, npos keeps the whole string.
  value = value.substr(0, value.find_first_of(".@"));
  // Unset variables, "C" and "POSIX" map to "en_US_POSIX"; "C.UTF-8" does too, because it is first
  // cut to "C".
  if (value.empty() || value == "C" || value == "POSIX") return "en_US_POSIX";
  return value;
}

// Section and hash start/end calls must stay paired around the entries. The entries are written in
// this fixed order, and the result is true whatever the writes did.
bool DZRHostRecord(DZRFile* file) {
  DZRFileWriteSectionStart(file, "host");
  DZRFileWriteHashStart(file);
  DZRFileWriteHashEntryNSString(file, "model", DZRHostModelInfo());
  DZRFileWriteHashEntryNSString(file, "machine", DZRHostMachine());
  DZRFileWriteHashEntryNSString(file, "cpu", DZRHostCPUBrand());
  DZRFileWriteHashEntryNSString(file, "os_build_version", DZRHostOSBuildVersion());
  DZRFileWriteHashEntryNSString(file, "os_display_version", DZRHostOSDisplayVersion());
  DZRFileWriteHashEntryNSString(file, "platform", DZRApplicationGetPlatform());
  DZRFileWriteHashEntryNSString(file, "dazozova_platform", DZRApplicationGetDazozovaPlatform());
  DZRFileWriteHashEntryNSString(file, "locale", DZRHostLocale());
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
  return true;
}

void DZRHostWriteDiskUsage(DZRFile* file) {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  crash_capture::RawFile::DiskUsage usage;
  // Free and total are written only when the context exists and the query succeeds. Otherwise the
  // "storage" section is still written, holding an empty object.
  bool known = context != nullptr && crash_capture::RawFile::diskUsage(context->host.storagePath, &usage);
  DZRFileWriteSectionStart(file, "storage");
  DZRFileWriteHashStart(file);
  if (known) {
    DZRFileWriteHashEntryUint64(file, "free", usage.freeBytes);
    DZRFileWriteHashEntryUint64(file, "total", usage.totalBytes);
  }
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
}

void DZRCreateCrashedMarkerFile() {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  // A missing context takes the same warning path as a failed open. The descriptor is only opened
  // to create the file and is closed without writing.
  int fd = context ? crash_capture::RawFile::openForAppend(context->previouslyCrashedFileFullPath) : -1;
  if (fd < 0) {
    DZR_SDK_LOG_WARN("Unable to create the crashed marker file");
    return;
  }
  crash_capture::RawFile::close(fd);
  DZR_SDK_LOG_WARN("Created the crashed marker file");
}
