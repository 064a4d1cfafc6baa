#pragma once
// Measurement configurations written as protobuf text and encoded by protoc from the mirror schema of the
// messages, so that the tests read the engine's decoding against an outside encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "measurement/core/MSRRemoteConfig.h"
#include "support/ChildProcess.h"

namespace measurementtest {

// The encoded bytes of a MeasurementConfig given in protobuf text form.
inline std::string encodeConfigText(const std::string& text) {
  testsupport::ProcessOptions options;
  options.stdinData = text;
  const auto result = testsupport::runProcess({"protoc", "--proto_path=" TEST_SOURCE_DIR "/measurement/messages",
                                               "--encode=measurement_mirror.MeasurementConfig",
                                               "measurement_mirror.proto"},
                                              options);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  return result.out;
}

inline std::shared_ptr<MSRPBMeasurementConfig> encodedConfig(const std::string& text) {
  const std::string bytes = encodeConfigText(text);
  return MSRPBMeasurementConfig::initWithBuffer(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace measurementtest
