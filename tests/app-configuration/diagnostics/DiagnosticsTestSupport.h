/*
 * Reads back what the core diagnostics stored. storedEvents unarchives each file in the target's
 * folder of the flat-file event storage. payload extracts an event's serialized bytes.
 * DecodedConfiguration decodes those bytes with the wire coder and frees them when it goes away.
 * text turns a bytes field into a string.
 */
#pragma once
// Reading back what the core diagnostics put into the transport's real storage.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "app-configuration/diagnostics/ICoreConfigurationMessage.h"

namespace diagnosticstest {

// Every event stored for the target, read from its archive file.
inline std::vector<std::shared_ptr<VDZCOREvent>> storedEvents(std::int64_t target) {
  std::vector<std::shared_ptr<VDZCOREvent>> events;
  std::filesystem::path folder = VDZCORFlatFileStorage::eventDataStoragePath() / std::to_string(target);
  // If the folder is missing, nothing has been stored yet, and the result is an empty vector
  // rather than a failure.
  if (!std::filesystem::exists(folder)) return events;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    platform::Error error;
    auto event = VDZCORUnarchiveFileAs<VDZCOREvent>(kVDZCOREventClassName, file.path(), &error);
    // A file that does not unarchive fails the test, but the loop goes on and collects the rest.
    EXPECT_TRUE(event) << file.path() << ": " << error.description();
    if (event) events.push_back(event);
  }
  return events;
}

inline std::string payload(const VDZCOREvent& event) {
  const auto& bytes = event.serializedDataObjectBytes();
  // An event with no bytes gives an empty string.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Decodes with the wire coder; frees the message's heap blocks when it goes away.
struct DecodedConfiguration {
  explicit DecodedConfiguration(const std::string& bytes) {
    pb_input_stream stream =
        pb_input_stream_for_buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ok = pb_decode_message(&stream, logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &message);
    EXPECT_TRUE(ok) << pb_error_text(&stream);
  }
  ~DecodedConfiguration() { pb_free_message(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &message); }
  // Copying is deleted because both copies would free the same blocks in their destructors.
  DecodedConfiguration(const DecodedConfiguration&) = delete;
  DecodedConfiguration& operator=(const DecodedConfiguration&) = delete;

  logs_proto_mobilesdk_ios_ICoreConfiguration message{};
  bool ok = false;
};

inline std::string text(const pb_bytes_block* block) {
  // The length comes from the block, so bytes with embedded NULs survive. "(absent)" tells a
  // missing field apart from a present, empty one.
  return block ? std::string(reinterpret_cast<const char*>(pb_bytes_data(block)), block->length) : "(absent)";
}

}  // namespace diagnosticstest
