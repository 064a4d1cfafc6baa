#pragma once
// Facts about the application for the report metadata, the settings request and the report upload.
// The application here has no store receipt and no extensions: the install source is always 1 and the
// extension point is absent.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The word that names this platform in queue labels, the SDK bundle id and the "platform" host fact.
inline constexpr const char* kDZRPlatformWord = "linux";

// The main bundle's identifier with every "/" replaced by "_" (it names folders).
std::string DZRApplicationGetBundleIdentifier();
std::string DZRApplicationEscapeBundleIdentifier(std::string_view identifier);
// "com.duzeva.dazozova.dazuvazorir." + the platform word; also the prefix of the capture queues' labels.
std::string DZRApplicationGetSDKBundleID();
std::string DZRApplicationGetPlatform();
// The platform utilities' platform word.
std::string DZRApplicationGetDazozovaPlatform();
std::string DZRApplicationGetBundleVersion();       // "CFBundleVersion"
std::string DZRApplicationGetShortBundleVersion();  // "CFBundleShortVersionString"
// "CFBundleDisplayName", else "CFBundleName", else the bundle version.
std::string DZRApplicationGetName();

bool DZRApplicationIsAppStoreInstall();
// 4 for a store install, 1 otherwise.
int DZRApplicationInstallationSourceIdentifier();
std::optional<std::string> DZRApplicationExtensionPointIdentifier();
bool DZRApplicationIsExtension();

// Runs the block as one activity of the process. Nothing here ends a process early while it works, so
// the activity is the block itself.
void DZRApplicationActivity(std::uint64_t options, std::string_view reason, const std::function<void()>& block);
