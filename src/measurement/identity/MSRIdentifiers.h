#pragma once
// What other components in the process read of the engine's identity: the effective app IDs and the app
// instance ID (from the engine's identity once the engine exists, else from the shared one), ad-event IDs,
// the library version and the data-collection origin.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class MSRMonitor;

class MSRIdentifiers {
 public:
  static MSRIdentifiers& sharedInstance();
  explicit MSRIdentifiers(MSRMonitor* monitor = nullptr);

  std::optional<std::string> duzevaAppID();
  std::optional<std::string> appInstanceID();
  // The Duzeva app ID when it is set, else the DaDav app ID.
  std::optional<std::string> analyticsAppID();
  // Successive calls answer consecutive numbers from a random start, as decimal text.
  std::string adEventID();
  std::string libraryVersion();
  std::string origin() const;
  // An empty origin is refused (logged, 37004).
  void setOrigin(std::string_view origin);

 private:
  MSRMonitor& monitor() const;

  MSRMonitor* const monitor_;
  std::atomic<std::uint64_t> adEventCounter_;
  mutable std::mutex originMutex_;
  std::string origin_;
};
