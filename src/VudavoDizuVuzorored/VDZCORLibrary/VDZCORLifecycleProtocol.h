#pragma once
// What the transport's components learn about the application's life, and the application's
// background-task hooks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A background task identifier; 0 names no task.
using VDZCORBackgroundIdentifier = std::int64_t;
inline constexpr VDZCORBackgroundIdentifier kVDZCORBackgroundIdentifierInvalid = 0;

class VDZCORApplicationProtocol {
 public:
  virtual ~VDZCORApplicationProtocol() = default;
  virtual VDZCORBackgroundIdentifier beginBackgroundTaskWithName(const std::string& name,
                                                                 std::function<void()> expirationHandler) = 0;
  virtual void endBackgroundTask(VDZCORBackgroundIdentifier identifier) = 0;
  virtual bool isRunningInBackground() const = 0;
};

// The three signals are optional: each answers false when the component does not handle it.
class VDZCORLifecycleProtocol {
 public:
  virtual ~VDZCORLifecycleProtocol() = default;
  virtual bool appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>&) { return false; }
  virtual bool appWillBackground(const std::shared_ptr<VDZCORApplicationProtocol>&) { return false; }
  virtual bool appWillForeground(const std::shared_ptr<VDZCORApplicationProtocol>&) { return false; }
};
