#pragma once
// The one-shot timer that runs the next experiments fetch. The engine's own alarm can take its place
// later; until then a dispatch timer on a wall-clock deadline does the work.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"

class MSREAlarm {
 public:
  virtual ~MSREAlarm() = default;
  // Cancels any armed run, then runs the block once after the delay.
  virtual void runAfterDelay(double seconds, std::function<void()> block) = 0;
  virtual void cancel() = 0;
  // The wall time the armed run is due; none when nothing is armed.
  virtual std::optional<double> scheduledTimestamp() const = 0;
};

class MSREDispatchAlarm final : public MSREAlarm, public std::enable_shared_from_this<MSREDispatchAlarm> {
 public:
  MSREDispatchAlarm(platform::dispatch::Queue queue, std::string name);
  ~MSREDispatchAlarm() override;
  void runAfterDelay(double seconds, std::function<void()> block) override;
  void cancel() override;
  std::optional<double> scheduledTimestamp() const override;
  const std::string& name() const { return name_; }

 private:
  void fire(std::uint64_t generation);

  platform::dispatch::Queue queue_;
  std::string name_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::dispatch::Timer> timer_;
  std::function<void()> block_;
  std::optional<double> scheduled_;
  std::uint64_t generation_ = 0;
};
