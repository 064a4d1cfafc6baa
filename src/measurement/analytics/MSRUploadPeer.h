#pragma once
// The engine's upload scheduling, connected to the upload library: the upload object is made on the
// worker queue the first time the engine asks for a schedule (its database and configuration exist by
// then), over the engine's own database, configuration, audience, scheduler and alarm and one network
// client for the process.
#include <functional>
#include <memory>
#include <string>

#include "measurement/engine/MSRMeasurementPeers.h"

class DUUNetwork;
class MSRMeasurementUpload;

struct MSRUploadPeerHooks {
  // The URL a request really goes to (tests point it at a local server); empty: the URL itself.
  std::function<std::string(const std::string& url)> requestURL;
  // Whether the network can be used; empty: the network client's reachability.
  std::function<bool()> isNetworkConnected;
};

class MSRUploadPeer final : public MSRMeasurementUploadScheduler {
 public:
  explicit MSRUploadPeer(MSRUploadPeerHooks hooks);
  void updateSchedule() override;
  void fetchRemoteConfig() override;
  void uploadData() override;
  bool isNetworkReadyForRequest() override;
  bool isNetworkRequestPending() override;
  // Worker queue: a request of the engine outside the upload starts (true) or ends (false).
  void setNetworkRequestPending(bool pending) override;
  void setSuspendedUploadTimestamp(double secondsSinceBoot) override;
  // Worker queue; empty until the engine has its components.
  std::shared_ptr<MSRMeasurementUpload> upload();
  const std::shared_ptr<DUUNetwork>& network() const { return network_; }

 private:
  MSRUploadPeerHooks hooks_;
  std::shared_ptr<DUUNetwork> network_;
  std::shared_ptr<MSRMeasurementUpload> upload_;
};
