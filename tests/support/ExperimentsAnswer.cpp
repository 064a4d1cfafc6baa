/*
 * Builds the experiments answer by writing a protobuf text-format message, letting protoc encode
 * it to the binary form and gzip-compressing that output. A failed protoc run is recorded as a
 * test failure rather than thrown, so its output is still compressed and returned.
 */
#include "support/ExperimentsAnswer.h"

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/Gzip.h"

namespace testsupport {

std::string encodedExperimentsAnswer(std::int64_t experimentID, const std::map<std::string, bool>& flags) {
  std::string text =
      "snapshots { sdk_name: \"rov_eravaruzodo\" experiments { experiment_id: " + std::to_string(experimentID);
  for (const auto& [name, value] : flags) {
    text.append(" flags { name: \"").append(name).append("\" bool_value: ").append(value ? "true" : "false").append(" }");
  }
  ProcessOptions options;
  // The two closing braces end the experiments and snapshots blocks opened in the first line.
  options.stdinData = text + " } }";
  const auto encoded = runProcess({"protoc", "--proto_path=" TEST_SOURCE_DIR "/measurement/experiments",
                                   "--encode=experiment_service.ExperimentResponse", "experiment_service.proto"},
                                  options);
  EXPECT_TRUE(encoded.exitedWith(0)) << encoded.describe();
  return gzipCompress(encoded.out);
}

}  // namespace testsupport
