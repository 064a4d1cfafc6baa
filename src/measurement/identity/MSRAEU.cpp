/*
 * Answers install-environment questions by forwarding to the platform utilities, except that the
 * receipt path is always empty and isNOD always false, while isFAS puts the sandbox check in front
 * of the store check.
 */
#include "measurement/identity/MSRAEU.h"

#include "platform-utilities/DUUAppEnvironmentUtil.h"

std::optional<std::filesystem::path> MSRAEU::appStoreRURL() { return std::nullopt; }

bool MSRAEU::isASRS() { return DUUAppEnvironmentUtil::isAppStoreReceiptSandbox(); }

bool MSRAEU::isNOD() { return false; }

bool MSRAEU::isFAS() {
  // A sandbox receipt is never a store installation, whatever else says so.
  if (isASRS()) return false;
  return DUUAppEnvironmentUtil::isFromAppStore();
}

bool MSRAEU::isAEX() { return DUUAppEnvironmentUtil::isAppExtension(); }

std::string MSRAEU::deviceModel() { return DUUAppEnvironmentUtil::deviceModel(); }

std::string MSRAEU::systemVersion() { return DUUAppEnvironmentUtil::systemVersion(); }
