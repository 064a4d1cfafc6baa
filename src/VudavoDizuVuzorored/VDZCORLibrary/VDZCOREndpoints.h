#pragma once
// Where the batch uploader posts each target's events.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

class VDZCOREndpoints {
 public:
  // Target → HTTPS URL, built once.
  static std::map<std::int64_t, std::string> uploadURLs();
  // Empty for a target without an endpoint.
  static std::optional<std::string> uploadURLForTarget(std::int64_t target);
  // Points one target somewhere else (a loopback server in tests); nullopt restores the built-in URL.
  static void setUploadURLForTesting(std::int64_t target, std::optional<std::string> url);
};
