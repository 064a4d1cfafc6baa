#pragma once
// Watches whether one host can be reached, turns the reachability flags into a four-valued status and
// tells its delegate each time the status changes. The reachability service sits behind a table of
// five functions; the default table asks GIO's network monitor (platform/reachability), whose answers
// arrive on the main queue, a first one as soon as watching starts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

enum DUUReachabilityStatus : std::int32_t {
  kDUUReachabilityUnknown = 0,
  kDUUReachabilityNotReachable = 1,
  kDUUReachabilityViaWifi = 2,
  kDUUReachabilityViaCellular = 3,  // never produced here
};

class DUUReachabilityChecker;

class DUUReachabilityDelegate {
 public:
  virtual ~DUUReachabilityDelegate() = default;
  virtual void reachability(DUUReachabilityChecker& checker, DUUReachabilityStatus status) = 0;
};

// The reachability service: create a handle for a host name (empty: cannot), register the callback,
// schedule and unschedule the handle (false: failed), release it.
using DUUReachabilityHandle = std::shared_ptr<void>;
struct DUUReachabilityApi {
  std::function<DUUReachabilityHandle(const std::string& host)> createWithName;
  std::function<bool(const DUUReachabilityHandle&, std::function<void(std::uint32_t flags)> callback)> setCallback;
  std::function<bool(const DUUReachabilityHandle&)> scheduleWithRunLoop;
  std::function<bool(const DUUReachabilityHandle&)> unscheduleFromRunLoop;
  std::function<void(const DUUReachabilityHandle&)> release;

  static const DUUReachabilityApi& defaultApi();
};

class DUUReachabilityChecker {
 public:
  // Empty (and "Invalid host specified" logged) when the host is empty.
  static std::unique_ptr<DUUReachabilityChecker> initWithReachabilityDelegate(
      std::weak_ptr<DUUReachabilityDelegate> delegate, const std::string& host);
  // Clears the delegate, then stops.
  ~DUUReachabilityChecker();
  DUUReachabilityChecker(const DUUReachabilityChecker&) = delete;
  DUUReachabilityChecker& operator=(const DUUReachabilityChecker&) = delete;

  bool start();
  void stop();
  bool isActive() const { return reachability_ != nullptr; }

  static DUUReachabilityStatus statusForFlags(std::uint32_t flags);
  // The service's callback: tells the delegate when the status changed.
  void reachabilityFlagsChanged(std::uint32_t flags);

  // Refused (logged) while running.
  void setReachabilityApi(DUUReachabilityApi api);
  void setReachabilityDelegate(std::weak_ptr<DUUReachabilityDelegate> delegate);
  std::weak_ptr<DUUReachabilityDelegate> reachabilityDelegate() const;
  DUUReachabilityStatus reachabilityStatus() const { return reachabilityStatus_.load(); }
  const std::string& host() const { return host_; }

 private:
  explicit DUUReachabilityChecker(std::string host);

  std::atomic<DUUReachabilityStatus> reachabilityStatus_{kDUUReachabilityUnknown};
  DUUReachabilityApi reachabilityApi_;
  DUUReachabilityHandle reachability_;
  std::string host_;
  mutable std::mutex delegateMutex_;  // the delegate may be changed from any thread
  std::weak_ptr<DUUReachabilityDelegate> reachabilityDelegate_;
};
