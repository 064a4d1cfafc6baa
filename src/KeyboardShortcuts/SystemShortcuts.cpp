/*
 * Decides whether the system keeps a shortcut for itself. isTakenBySystem checks, in order: the
 * F12 exception, the reserved list, this process's own registrations, and last a trial grab by
 * isRefusedAsTaken, which is let go at once if it succeeds.
 */
#include "KeyboardShortcuts/SystemShortcuts.h"

#include <algorithm>
#include <limits>

#include "KeyboardShortcuts/CarbonKeyboardShortcuts.h"
#include "KeyboardShortcuts/KeyboardShortcuts.h"

namespace KeyboardShortcuts {
namespace {

namespace hk = platform::hotkeys;

bool fitsUnsigned32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max(); }

// Grabs the combination for a moment and lets it go again; true when the system refused it as taken.
bool isRefusedAsTaken(const Shortcut& shortcut) {
  // Values that would not survive the cast to 32 bits are reported as not taken instead of being
  // truncated.
  if (!fitsUnsigned32(shortcut.carbonKeyCode) || !fitsUnsigned32(shortcut.carbonModifiers)) return false;
  auto service = hk::defaultService();
  hk::HotKeyRef ref = 0;
  const hk::OSStatus status = service->registerHotKey(static_cast<std::uint32_t>(shortcut.carbonKeyCode),
                                                      static_cast<std::uint32_t>(shortcut.carbonModifiers),
                                                      hk::HotKeyID{CarbonKeyboardShortcuts::kSignature, 0}, &ref);
  if (status == hk::kNoErr) {
    service->unregisterHotKey(ref);
    return false;
  }
  // Only the "already exists" status counts as taken; any other failure means not taken.
  return status == hk::kEventHotKeyExistsErr;
}

}  // namespace

bool isTakenBySystem(const Shortcut& shortcut) {
  if (shortcut.carbonKeyCode == Key::f12.rawValue && shortcut.carbonModifiers == 0) return false;
  const auto reserved = CarbonKeyboardShortcuts::systemShortcuts();
  if (std::find(reserved.begin(), reserved.end(), shortcut) != reserved.end()) return true;
  // This check comes before the trial grab, because a trial grab of a combination this process
  // already holds could be refused and make our own shortcut look taken.
  if (registeredShortcuts().count(shortcut)) return false;
  return isRefusedAsTaken(shortcut);
}

}  // namespace KeyboardShortcuts
