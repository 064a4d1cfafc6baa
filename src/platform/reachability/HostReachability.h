#pragma once
// Whether one host can be reached, as reachability flags, from GIO's network monitor: one answer as
// soon as watching starts and a new one after every change of the machine's network. Answers reach the
// callback on the main queue, in the order they were found.
//
// GIO answers through the process's default GLib main context, which the application iterates once
// the main queue is bound to it (dispatch::bindMainQueueToGLib). A machine whose only network is
// loopback reports nothing reachable; tests that need "reachable" inject flags instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::reachability {

// The flag bits (the numbering the telemetry's status rules are written against).
inline constexpr std::uint32_t kFlagReachable = 1u << 1;
inline constexpr std::uint32_t kFlagConnectionRequired = 1u << 2;
inline constexpr std::uint32_t kFlagConnectionOnTraffic = 1u << 3;
inline constexpr std::uint32_t kFlagInterventionRequired = 1u << 4;
inline constexpr std::uint32_t kFlagConnectionOnDemand = 1u << 5;

class HostMonitor {
 public:
  using Callback = std::function<void(std::uint32_t flags)>;

  // Empty for an empty host.
  static std::unique_ptr<HostMonitor> create(std::string host);
  ~HostMonitor();
  HostMonitor(const HostMonitor&) = delete;
  HostMonitor& operator=(const HostMonitor&) = delete;

  const std::string& host() const;
  void setCallback(Callback callback);
  // Starts watching; true when watching (also when it already was).
  bool schedule();
  // Stops watching. Once it returns the callback is not called again, and no call of it is running on
  // another thread (a call from inside the callback returns at once).
  bool unschedule();
  bool isScheduled() const;

  struct State;

 private:
  explicit HostMonitor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// From now on every monitor answers these flags instead of asking the system, and every watching
// monitor answers again at once; nullopt gives the answers back to the system.
void setInjectedFlags(std::optional<std::uint32_t> flags);
std::optional<std::uint32_t> injectedFlags();

}  // namespace platform::reachability
