#pragma once
// What the settings tests share: a loopback HTTPS server with a client transport that trusts it, the
// pumping of the dispatch simulation while the transport's thread answers, and the log on stderr.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crash-reporter/settings/DZRFABNetworkClient.h"
#include "platform/dispatch/Simulation.h"
#include "platform/http/CurlTransport.h"
#include "platform-utilities/DUULogger.h"
#include "support/LoopbackHttpServer.h"

namespace settings_test {

inline std::shared_ptr<platform::http::CurlTransport> transportTrusting(const testsupport::LoopbackHttpServer& s) {
  platform::http::CurlTransport::Options options;
  options.caFile = s.caCertificatePath();
  return std::make_shared<platform::http::CurlTransport>(options);
}

inline DZRFABNetworkClient::Configuration clientConfiguration(
    std::shared_ptr<platform::http::HttpTransport> transport, std::function<double()> random = {}) {
  DZRFABNetworkClient::Configuration configuration;
  configuration.transport = std::move(transport);
  configuration.random = std::move(random);
  return configuration;
}

// Runs the simulation's ready work until the condition holds. Answers from the transport arrive on its
// own thread in real time, so this also waits (30 s at most: a safety net, never a timing rule). Virtual
// time does not move.
inline bool pumpUntil(platform::dispatch::Simulation& sim, const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    sim.runUntilIdle();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

inline void logToStandardError() {
  DUULoggerSetUpOnce();
  DUULoggerAddStandardErrorOutput();
  DUULoggerSetVersionPrefix("");
  DUULoggerSetLevel(DUULoggerLevelDebug);
}

inline bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace settings_test
