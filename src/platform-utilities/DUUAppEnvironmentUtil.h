#pragma once
// What the telemetry components put into their requests about the process and the machine. On Linux
// there is no application store, no receipt, no simulator and no app extension: those questions answer
// "no". The hardware model comes from the firmware's DMI table, the system version from os-release.
#include <optional>
#include <string>
#include <string_view>

class DUUAppEnvironmentUtil {
 public:
  static bool isFromAppStore();
  // NO unless the Info.plist switch "DazozovaAppStoreReceiptURLCheckEnabled" allows the check and a
  // store receipt of the sandbox kind exists; this platform has no receipts.
  static bool isAppStoreReceiptSandbox();
  static bool isSimulator();
  // A system-control entry: "hw.model" is the DMI product name; other names are Linux sysctl names
  // ("kernel.osrelease"). Empty when the entry does not exist or is empty.
  static std::optional<std::string> getSysctlEntry(std::string_view name);
  // The hardware model, else the machine architecture; computed once.
  static std::string deviceModel();
  // The hardware model without a fallback; computed once.
  static std::optional<std::string> deviceSimulatorModel();
  // "major.minor" with ".patch" only when the patch is not 0, "0.0" when unknown.
  static std::string systemVersion();
  static bool isAppExtension();
  static bool isIOS7OrHigher();
  static bool hasSwiftRuntime();
  static std::string applePlatform();
  static std::string appleDevicePlatform();
  static std::string deploymentType();

  // Tests of store-build behaviour elsewhere (the logger's level rules) answer isFromAppStore with this;
  // empty restores the real answer.
  static void setFromAppStoreForTesting(std::optional<bool> fromAppStore);
};
