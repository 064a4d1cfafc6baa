#pragma once
// Protobuf bytes read by their schema: `protoc --decode=<type>` with one of the mirror .proto files the tests
// keep. Every field prints under its name, a string or bytes field always as a string and a message field
// always as a message, whatever its bytes hold. protoc's schema-less view cannot promise that: it prints a
// string as a nested message whenever its bytes happen to parse as one, which a random ID sometimes does.
//
// Bytes that do not match the schema (protoc refuses them, they hold a field the schema does not know or knows
// with another wire type, a string that is not UTF-8, or miss a required field) fail the running test, with
// protoc's reason and text, and decode to nothing.
//
//   const auto text = testsupport::decodeMessage(bytes, testsupport::schema::kMeasurementBatch);
//   ASSERT_TRUE(text);
//   EXPECT_NE(text->find("app_instance_id: \"" + id + "\""), std::string::npos) << *text;
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct HttpRequest;

// A message type: its .proto file, relative to tests/, and its full name.
struct MessageType {
  std::string protoFile;
  std::string name;
};

namespace schema {
// A message of the measurement engine by its name ("Event", "ResultData", "Snapshot", ...): what it sends,
// stores and receives.
inline MessageType measurement(const std::string& name) {
  return {"measurement/messages/measurement_mirror.proto", "measurement_mirror." + name};
}
// The bodies the outside services receive and answer, and what more than one test folder reads.
inline const MessageType kMeasurementBatch = measurement("MeasurementBatch");
inline const MessageType kMeasurementBundle = measurement("MeasurementBundle");
inline const MessageType kMeasurementConfig = measurement("MeasurementConfig");
inline const MessageType kExperimentRequest = measurement("ExperimentRequest");
// A batch-log upload (the log, batch-log, crash-log and internal targets).
inline const MessageType kLogBatch{"VudavoDizuVuzorored/uploader/lgx_mirror.proto", "lgxmirror.BatchRequest"};
// What the transport's metrics event carries as its source extension.
inline const MessageType kMetricsReport{"VudavoDizuVuzorored/uploader/lgx_mirror.proto", "lgxmirror.MetricsReport"};
// What a log event of the crash-log target carries as its source extension.
inline const MessageType kCrashReport{"crash-reporter/reports/report_mirror.proto", "reportmirror.Report"};
// What a log event of the log target carries as its source extension.
inline const MessageType kCoreDiagnostics{"app-configuration/diagnostics/icore_mirror.proto",
                                          "icoremirror.ICoreConfiguration"};
}  // namespace schema

// protoc's text of the bytes read as the type; empty, and the test failed, when they do not match it.
std::optional<std::string> decodeMessage(const std::string& bytes, const MessageType& type);
// The request's body read as the type, inflated first when it is gzip.
std::optional<std::string> decodedProtobufBody(const HttpRequest& request, const MessageType& type);

// Every value of the string or bytes field of that name in the text, at any depth and in order, as its bytes
// (protoc's escapes undone): an ID to compare whole, or a nested payload to decode by its own schema.
std::vector<std::string> stringFields(const std::string& text, const std::string& field);

}  // namespace testsupport
