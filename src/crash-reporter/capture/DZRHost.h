#pragma once
// Facts about the host machine for the report metadata ("host" section) and the crash-time pieces that
// stand with them: the "storage" section and the crashed marker. On this platform the model comes from
// the firmware's DMI table, the machine and kernel from uname(2), the system version from os-release.
#include <cstdint>
#include <optional>
#include <string>

struct DZRFile;

inline constexpr const char* kDZRCrashedMarkerFileName = "previously-crashed";

// The system's page size (what mprotect works in).
std::uint32_t DZRHostGetPageSize();

// Fills the host part of the read-only context: the page size, and the folder whose file system the
// crash-time "storage" section measures (the crash data root, where the reports are written).
void DZRHostInitialize(const char* storageRootPath);

// The "host" section: model, machine, cpu, os_build_version, os_display_version, platform,
// dazozova_platform, locale. Always true.
bool DZRHostRecord(DZRFile* file);

// Crash time: the "storage" section, free and total bytes of the report root's file system; an empty
// object when it cannot be queried.
void DZRHostWriteDiskUsage(DZRFile* file);
// Crash time: creates the empty "previously-crashed" marker in the crash data root.
void DZRCreateCrashedMarkerFile();

// The single facts ("(failed)" where the host section needs a fallback).
// The DMI product name, else (virtual machines often have none) the machine architecture, as the rest of
// the telemetry reports the device model.
std::string DZRHostModelInfo();
std::string DZRHostMachine();                    // "x86_64"
std::string DZRHostCPUBrand();                   // the processor's brand string
std::optional<std::string> DZRHostOSBuildVersion();  // the kernel release, "6.1.0-18-amd64"
struct DZRHostOSVersionNumbers {
  long major = 0;
  long minor = 0;
  long patch = 0;
};
DZRHostOSVersionNumbers DZRHostOSVersion();  // VERSION_ID of os-release; 0.0.0 when unknown
std::string DZRHostOSDisplayVersion();       // "%ld.%ld.%ld" of DZRHostOSVersion
// The user's locale as an identifier ("de_DE"), from LC_ALL, LC_MESSAGES or LANG; "en_US_POSIX" for the
// C locale.
std::string DZRHostLocale();
