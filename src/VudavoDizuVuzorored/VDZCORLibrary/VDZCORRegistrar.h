#pragma once
// The process-wide table of which uploader, storage and metrics controller serve each target, and the
// fan-out of lifecycle signals to uploaders and storages.
#include <cstdint>
#include <map>
#include <memory>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsControllerProtocol.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORStorageProtocol.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploader.h"
#include "platform/dispatch/Dispatch.h"

class VDZCORRegistrar : public VDZCORLifecycleProtocol, public std::enable_shared_from_this<VDZCORRegistrar> {
 public:
  static std::shared_ptr<VDZCORRegistrar> sharedInstance();
  VDZCORRegistrar();

  // Each entry is stored asynchronously on the registrar queue, replacing an earlier one; lookups queue
  // behind it, so a lookup made after a registration sees it.
  void registerUploader(std::shared_ptr<VDZCORUploader> uploader, std::int64_t target);
  void registerStorage(std::shared_ptr<VDZCORStorageProtocol> storage, std::int64_t target);
  void registerMetricsController(std::shared_ptr<VDZCORMetricsControllerProtocol> controller, std::int64_t target);

  // Snapshots of the tables.
  std::map<std::int64_t, std::shared_ptr<VDZCORUploader>> targetToUploader() const;
  std::map<std::int64_t, std::shared_ptr<VDZCORStorageProtocol>> targetToStorage() const;
  std::map<std::int64_t, std::shared_ptr<VDZCORMetricsControllerProtocol>> targetToMetricsController() const;

  // The lookups the uploaders use; empty when nothing is registered (or, for the promise form, when the
  // registered storage has no promise operations).
  std::shared_ptr<VDZCORUploader> uploaderForTarget(std::int64_t target) const;
  std::shared_ptr<VDZCORStorageProtocol> storageForTarget(std::int64_t target) const;
  std::shared_ptr<VDZCORStoragePromiseProtocol> storagePromiseForTarget(std::int64_t target) const;
  std::shared_ptr<VDZCORMetricsControllerProtocol> metricsControllerForTarget(std::int64_t target) const;

  bool appWillBackground(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;
  bool appWillForeground(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;
  bool appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;

 private:
  // Runs on the registrar queue.
  void setMetricsControllerAsStorageDelegateForTarget(std::int64_t target);
  template <class Signal>
  void fanOut(Signal signal);

  platform::dispatch::Queue registrarQueue_;
  std::map<std::int64_t, std::shared_ptr<VDZCORUploader>> targetToUploader_;
  std::map<std::int64_t, std::shared_ptr<VDZCORStorageProtocol>> targetToStorage_;
  std::map<std::int64_t, std::shared_ptr<VDZCORMetricsControllerProtocol>> targetToMetricsController_;
};
