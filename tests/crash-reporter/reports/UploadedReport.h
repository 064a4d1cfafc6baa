#pragma once
// The crash report in an uploaded crash-log batch as the tests read it: the batch by its schema, the report
// its event carries as source extension by its own, and the report's record files.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ProtobufSchema.h"

namespace crashtest {

// The source extensions of a decoded batch's events of that log source, in order.
inline std::vector<std::string> payloadsOfLogSource(const std::string& batch, std::int64_t logSource) {
  std::vector<std::string> payloads;
  const std::string lead = "log_request {\n";
  for (auto at = batch.find(lead); at != std::string::npos;) {
    const auto next = batch.find("\n" + lead, at);
    const std::string request = batch.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    if (request.find("\n  log_source: " + std::to_string(logSource) + "\n") != std::string::npos) {
      for (auto& payload : testsupport::stringFields(request, "source_extension")) payloads.push_back(payload);
    }
    at = next == std::string::npos ? next : next + 1;
  }
  return payloads;
}

// The crash report a decoded crash-log batch carries as its one event's source extension, read by its schema.
inline std::optional<std::string> crashReport(const std::string& batch) {
  const auto payloads = payloadsOfLogSource(batch, 1206);
  EXPECT_EQ(payloads.size(), 1u) << batch;
  if (payloads.size() != 1) return std::nullopt;
  return testsupport::decodeMessage(payloads[0], testsupport::schema::kCrashReport);
}

// The report's files: contents by name.
inline std::map<std::string, std::string> reportFiles(const std::string& report) {
  const auto names = testsupport::stringFields(report, "filename");
  const auto contents = testsupport::stringFields(report, "contents");
  EXPECT_EQ(names.size(), contents.size()) << report;
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < names.size() && i < contents.size(); ++i) files[names[i]] = contents[i];
  return files;
}

}  // namespace crashtest
