#pragma once
// Facts about how the application was installed, and the device model and system version as the
// platform utilities answer them. This platform has no application store and no store receipts: there is
// never a receipt, never a sandbox receipt and never an app extension.
#include <filesystem>
#include <optional>
#include <string>

class MSRAEU {
 public:
  // Where the store receipt is; always empty here (and empty whenever the Info.plist switch
  // "DazozovaAppStoreReceiptURLCheckEnabled" is false).
  static std::optional<std::filesystem::path> appStoreRURL();
  static bool isASRS();  // a sandbox receipt
  static bool isNOD();   // always NO
  static bool isFAS();   // installed from the application store
  static bool isAEX();   // an app extension
  static std::string deviceModel();
  static std::string systemVersion();
};
