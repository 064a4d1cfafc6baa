#pragma once
// Decides when the registered uploaders run: a repeating timer asks each of them to upload its target
// under the current network conditions, and a storage can force one target's upload at once.
#include <cstdint>
#include <memory>
#include <vector>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORLifecycleProtocol.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "platform/dispatch/Dispatch.h"

class VDZCORUploadCoordinator : public VDZCORLifecycleProtocol,
                                public std::enable_shared_from_this<VDZCORUploadCoordinator> {
 public:
  // Made once; making it starts the timer.
  static std::shared_ptr<VDZCORUploadCoordinator> sharedInstance();
  VDZCORUploadCoordinator(std::shared_ptr<VDZCORRegistrar> registrar,
                          std::shared_ptr<VDZCORApplicationProtocol> application);

  // First firing 0.5 s from now, then every timerInterval; a running timer is kept.
  void startTimer();
  void stopTimer();
  // Uploads the target now, with the high-priority bit added to the current conditions.
  void forceUploadForTarget(std::int64_t target);
  // Nothing while the conditions say there is no network; targets without an uploader are skipped.
  void uploadTargets(std::vector<std::int64_t> targets, std::uint64_t conditions);
  // 1 without a network, 2 on a mobile network, else 4.
  std::uint64_t uploadConditions() const;
  // Every registered storage (once, however many targets it serves) checks for expired events.
  void signalToStoragesToCheckExpirations();
  std::shared_ptr<VDZCORStorageProtocol> storageForTarget(std::int64_t target) const;

  bool appWillForeground(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;
  bool appWillBackground(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;
  bool appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;

  const platform::dispatch::Queue& coordinationQueue() const { return coordinationQueue_; }
  // Seconds.
  double timerInterval() const { return timerInterval_; }
  double timerLeeway() const { return timerLeeway_; }
  bool hasTimer() const;

 private:
  void timerFired();

  platform::dispatch::Queue coordinationQueue_;
  std::shared_ptr<platform::dispatch::Timer> timer_;  // used on the coordination queue only
  double timerInterval_ = 30;
  double timerLeeway_ = 5;
  std::shared_ptr<VDZCORRegistrar> registrar_;
  std::shared_ptr<VDZCORApplicationProtocol> application_;
};
