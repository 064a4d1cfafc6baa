#pragma once
// The assembled engine started by the app configuration (registerAllComponents' classes, the default app's
// configure) against one HTTPS server on 127.0.0.1 that stands in for the measurement service: the
// configuration, the bundles ("/a") and the experiments ("/sdk-exp"). The real curl transport trusts the
// server's throw-away certificate. Time is the simulation's; real time only bounds the waits for the network.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "AnalyticsFixture.h"
#include "app-configuration/DZOApp.h"
#include "measurement/core/RIZOderozuri.h"
#include "platform/http/CurlTransport.h"
#include "support/LoopbackHttpServer.h"

namespace analyticstest {

class TlsServiceFixture : public AnalyticsFixture {
 protected:
  TlsServiceFixture() {
    platform::http::CurlTransport::Options options;
    options.caFile = server_.caCertificatePath();
    platform::http::HttpTransport::setShared(std::make_shared<platform::http::CurlTransport>(options));
  }

  // Points every request of the engine (configuration, bundles, experiments) at the server, then
  // configures the default app, which starts the engine.
  void configureApp() {
    useAssembledEngineAt(server_.origin());
    DZOApp::configureWithOptions(appOptions());
    simulation_.runUntilIdle();
  }

  std::vector<testsupport::HttpRequest> requestsTo(const std::string& path) const {
    std::vector<testsupport::HttpRequest> matching;
    for (const auto& request : server_.requests()) {
      if (request.path == path || (path.back() == '/' && request.path.rfind(path, 0) == 0)) matching.push_back(request);
    }
    return matching;
  }

  // Every bundle batch uploaded so far, read by its schema (each batch once, one after the other).
  std::string uploadedBatches() {
    const auto batches = requestsTo("/a");
    for (std::size_t i = decodedBatchCount_; i < batches.size(); ++i) {
      decodedBatches_ +=
          testsupport::decodedProtobufBody(batches[i], testsupport::schema::kMeasurementBatch).value_or("");
    }
    decodedBatchCount_ = batches.size();
    return decodedBatches_;
  }
  // Waits until the uploaded batches hold an event of each name; answers every batch decoded so far.
  std::string batchesWithEvents(const std::vector<std::string>& names) {
    std::string batches;
    waitUntil([&] {
      batches = uploadedBatches();
      const auto uploaded = eventNames(batches);
      return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::find(uploaded.begin(), uploaded.end(), name) != uploaded.end();
      });
    });
    return batches;
  }

  testsupport::LoopbackHttpServer server_{testsupport::LoopbackHttpServer::Scheme::Https};
  std::size_t decodedBatchCount_ = 0;
  std::string decodedBatches_;
};

}  // namespace analyticstest
