#pragma once
// The heartbeats bundle of one identifier (an app ID), changed only by read-modify-write steps that run
// one at a time, in submission order, on the storage's serial queue. One instance per identifier lives
// while some controller holds it, so every controller of an identifier shares its file and its queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app-configuration/heartbeats/HeartbeatsBundle.h"
#include "app-configuration/heartbeats/Storage.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Result.h"

namespace DazozovaCoreInternal {

inline constexpr const char* kHeartbeatStorageQueuePrefix = "com.heartbeat.storage.";

class HeartbeatStorageProtocol {
 public:
  // Given the stored bundle (absent when there is none or it cannot be read), answers the bundle to store
  // (absent: store nothing). Runs on the storage's queue.
  using Transform = std::function<std::optional<HeartbeatsBundle>(std::optional<HeartbeatsBundle>)>;

  virtual ~HeartbeatStorageProtocol() = default;
  // Queues the step and returns at once; a failure to save is dropped.
  virtual void readAndWriteAsync(Transform transform) = 0;
  // Runs the step and waits for it; a failure to save is dropped.
  virtual void readAndWriteSync(Transform transform) = 0;
  // Runs the step and waits for it; answers the bundle as it was before, or the error of the save (the
  // stored bundle is then unchanged).
  virtual platform::Result<std::optional<HeartbeatsBundle>> getAndSet(Transform transform) = 0;
};

class HeartbeatStorage : public HeartbeatStorageProtocol, public std::enable_shared_from_this<HeartbeatStorage> {
 public:
  // The live instance for the identifier, or a new one over its file. Safe from any thread.
  static std::shared_ptr<HeartbeatStorage> getInstance(const std::string& id);

  HeartbeatStorage(std::string id, std::unique_ptr<Storage> storage);
  ~HeartbeatStorage() override;
  HeartbeatStorage(const HeartbeatStorage&) = delete;
  HeartbeatStorage& operator=(const HeartbeatStorage&) = delete;

  // The synchronous steps must not be called from the storage's own queue (they throw
  // PreconditionFailure there rather than wait for themselves).
  void readAndWriteAsync(Transform transform) override;
  void readAndWriteSync(Transform transform) override;
  platform::Result<std::optional<HeartbeatsBundle>> getAndSet(Transform transform) override;

  const std::string& id() const { return id_; }
  const platform::dispatch::Queue& queue() const { return queue_; }

 private:
  // Loads, transforms and saves; answers the loaded bundle, or the save's error.
  platform::Result<std::optional<HeartbeatsBundle>> step(const Transform& transform);
  std::optional<HeartbeatsBundle> load();
  platform::Status save(const std::optional<HeartbeatsBundle>& bundle);

  const std::string id_;
  const std::unique_ptr<Storage> storage_;
  const platform::dispatch::Queue queue_;
};

}  // namespace DazozovaCoreInternal
