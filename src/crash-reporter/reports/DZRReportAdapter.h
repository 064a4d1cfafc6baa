#pragma once
// Turns one prepared report folder into the bytes of one transport event: the metadata's identity,
// host and application facts and every record file of the folder, whole, as named byte blocks, encoded
// as the protobuf message duzeva_dazuvazorir_Report. The message is built once, at creation, from the
// folder as it is then.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "crash-reporter/reports/DZRInternalReport.h"
#include "crash-reporter/reports/DZRReportMessages.h"
#include "platform/foundation/Value.h"

class DZRReportAdapter : public VDZCOREventDataObject {
 public:
  // What one payload may carry: the transport refuses events above 20,000,000 bytes, and a report it
  // can never store would be offered again at every launch.
  inline static constexpr std::uint64_t kMaxFileBytes = 8u << 20;
  inline static constexpr std::uint64_t kMaxFilesBytes = 16u << 20;

  DZRReportAdapter(std::filesystem::path folderPath, std::string duzevaAppID, std::string installID);
  ~DZRReportAdapter() override;
  DZRReportAdapter(const DZRReportAdapter&) = delete;
  DZRReportAdapter& operator=(const DZRReportAdapter&) = delete;

  platform::Value::Data transportBytes() const override;

  const duzeva_dazuvazorir_Report& report() const { return report_; }
  const DZRRecordIdentity& identity() const { return identity_; }
  const DZRRecordHost& host() const { return host_; }
  const DZRRecordApplication& application() const { return application_; }

  // The record files of the folder (extensions "dzrecord" and "symbolicated", in any case), sorted by
  // name without regard to ASCII case.
  static std::vector<std::filesystem::path> dzrRecordFilePaths(const std::filesystem::path& folderPath);
  // "ios" 1, "tvos" 2, "mac" 5 (in any case); anything else 0.
  static std::uint32_t protoPlatformFromString(const std::optional<platform::Value>& platformName);

 private:
  void loadMetaDataFile();
  void buildReport();

  const std::filesystem::path folderPath_;
  const std::string duzevaAppID_;
  const std::string installID_;
  DZRRecordIdentity identity_;
  DZRRecordHost host_;
  DZRRecordApplication application_;
  duzeva_dazuvazorir_Report report_{};
};

// A heap block with the text's UTF-8 bytes; a missing value is the empty text, and a null one too (with
// an error line).
pb_bytes_block* DZREncodeString(const std::optional<platform::Value>& value);
pb_bytes_block* DZREncodeData(const std::string& data);
