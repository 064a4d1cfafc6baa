/*
 * Answers questions about the process and the machine for a platform without a store, a simulator
 * or app extensions: most answers are fixed constants, the store answer can be forced by tests
 * through an atomic flag, and system-control entries come either from the platform's machine model
 * or from a file under /proc/sys. The device model and the simulator model are each computed once
 * and kept for the life of the process.
 */
#include "platform-utilities/DUUAppEnvironmentUtil.h"

#include <atomic>
#include <fstream>

#include "platform-utilities/SystemVersionText.h"
#include "platform/process/HostInfo.h"
#include "platform/resources/Bundle.h"
#include "platform/runtime/Runtime.h"

namespace {

// 0: the real answer; 1: from the store; 2: not from the store.
std::atomic<int> fromAppStoreOverride{0};

// Maps a dotted sysctl name to its file and returns that file's first line, e.g.
// "kernel.osrelease" becomes "/proc/sys/kernel/osrelease". A name that is empty or holds '/' or
// ".." is refused, and a missing or unreadable file, or one whose first line is empty, gives
// nothing.
std::optional<std::string> procSysEntry(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path = "/proc/sys/";
  for (char c : name) path += c == '.' ? '/' : c;
  std::ifstream in(path);
  std::string value;
  if (!in || !std::getline(in, value) || value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// An answer forced through setFromAppStoreForTesting wins; otherwise the answer is false.
bool DUUAppEnvironmentUtil::isFromAppStore() {
  switch (fromAppStoreOverride.load(std::memory_order_relaxed)) {
    case 1: return true;
    case 2: return false;
    default: break;
  }
  // No store installs (encrypted) executables here, so there is no store flag to read.
  return false;
}

void DUUAppEnvironmentUtil::setFromAppStoreForTesting(std::optional<bool> fromAppStore) {
  fromAppStoreOverride.store(fromAppStore ? (*fromAppStore ? 1 : 2) : 0, std::memory_order_relaxed);
}

bool DUUAppEnvironmentUtil::isSimulator() { return false; }

std::optional<std::string> DUUAppEnvironmentUtil::getSysctlEntry(std::string_view name) {
  if (name == "hw.model") return platform::process::machineModel();
  return procSysEntry(name);
}

std::string DUUAppEnvironmentUtil::deviceModel() {
  // Built on the first call, and never freed. A function-local static is initialised once even
  // when callers race. An absent or empty model falls back to the kernel's machine name.
  static const std::string* model = [] {
    auto entry = getSysctlEntry("hw.model");
    return new std::string(entry && !entry->empty() ? *entry : platform::process::kernel().machine);
  }();
  return *model;
}

std::optional<std::string> DUUAppEnvironmentUtil::deviceSimulatorModel() {
  static const auto* model = new std::optional<std::string>(getSysctlEntry("hw.model"));
  return *model;
}

std::string DUUAppEnvironmentUtil::systemVersion() {
  // The distribution's version; a rolling release without one is described by its kernel.
  platform::process::OperatingSystem os = platform::process::operatingSystem();
  if (!os.version.empty()) return duu_environment::systemVersionText(os.major, os.minor, os.patch);
  return duu_environment::systemVersionText(platform::process::kernel().release);
}

bool DUUAppEnvironmentUtil::isAppExtension() { return false; }

bool DUUAppEnvironmentUtil::isIOS7OrHigher() { return true; }

std::string DUUAppEnvironmentUtil::applePlatform() { return "linux"; }

std::string DUUAppEnvironmentUtil::appleDevicePlatform() { return applePlatform(); }

std::string DUUAppEnvironmentUtil::deploymentType() { return "swiftpm"; }

bool DUUAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  const platform::Value* enabled =
      platform::resources::Bundle::main().infoValue("DazozovaAppStoreReceiptURLCheckEnabled");
  if (enabled && enabled->isNumber() && !enabled->boolValue()) return false;
  // A receipt whose file is named "sandboxReceipt" marks a sandbox install; no store leaves receipts here.
  return false;
}

bool DUUAppEnvironmentUtil::hasSwiftRuntime() {
  // True when either of the two runtime class names is registered.
  return platform::runtime::lookUpClass("Swift._SwiftObject") || platform::runtime::lookUpClass("_TtCs12_SwiftObject");
}
