#pragma once
// The in-memory handle of one report folder: its path, the execution identifier of the run that wrote
// it, and the facts of its metadata and crash files, read only as far as each question needs.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

inline constexpr const char* kDZRMetadataFileName = "metadata.dzrecord";
inline constexpr const char* kDZRBinaryImagesFileName = "binary_images.dzrecord";

class DZRInternalReport {
 public:
  // The identifier comes from the metadata's identity "session_id"; when the metadata cannot tell it,
  // the folder's own name is used if it is an execution identifier. Null when neither gives one.
  static std::shared_ptr<DZRInternalReport> reportWithPath(const std::filesystem::path& path);
  // Null when the path or the identifier is empty.
  static std::shared_ptr<DZRInternalReport> reportWithPath(const std::filesystem::path& path,
                                                          const std::string& executionIdentifier);

  DZRInternalReport(std::filesystem::path path, std::string identifier);

  static const std::vector<std::string>& crashFileNames();
  static const std::vector<std::string>& eventFileNames();
  // The sections of a record file; nothing when it cannot be read or holds none.
  static std::optional<std::vector<platform::Value::Dict>> readDZRFileAtPath(const std::filesystem::path& path);

  std::filesystem::path path() const;
  void setPath(std::filesystem::path path);
  const std::string& identifier() const { return identifier_; }
  std::string directoryName() const;
  std::filesystem::path pathForContentFile(std::string_view name) const;
  std::filesystem::path metadataPath() const { return pathForContentFile(kDZRMetadataFileName); }
  std::filesystem::path binaryImagePath() const { return pathForContentFile(kDZRBinaryImagesFileName); }

  bool hasAnyEvents() const;
  bool isCrash() const;
  bool checkExistenceOfAtLeastOneFileInArray(const std::vector<std::string>& names) const;
  // Called with path/name for every crash file name, whether the file exists or not.
  void enumerateSymbolicatableFilesInContent(const std::function<void(const std::filesystem::path&)>& block) const;

  // Read once and kept, even when the folder moves afterwards.
  const std::vector<platform::Value::Dict>& metadataSections() const;
  // The metadata's sections merged by name ("identity", "host", "application", ...).
  platform::Value::Dict metadata() const;

  std::optional<std::string> orgID() const;
  std::optional<std::string> bundleVersion() const;
  std::optional<std::string> bundleShortVersionString() const;
  std::optional<std::string> OSVersion() const;
  std::optional<std::string> OSBuildVersion() const;
  // Seconds since 1970.
  std::optional<double> dateCreated() const;
  std::optional<double> crashedOnDate() const;
  std::optional<double> timeFromCrashContentFile(std::string_view fileName, std::string_view sectionName) const;

 private:
  std::optional<platform::Value> metadataValue(std::string_view section, std::string_view key) const;
  std::optional<std::string> metadataString(std::string_view section, std::string_view key) const;

  mutable std::mutex lock_;
  std::filesystem::path path_;
  const std::string identifier_;
  mutable std::optional<std::vector<platform::Value::Dict>> metadataSections_;
};

// Typed views of metadata sections. A missing key leaves the property empty; a JSON null stays a null
// Value, so a reader can tell "absent" from "null".
class DZRRecordBase {
 public:
  explicit DZRRecordBase(const platform::Value::Dict&) {}
  DZRRecordBase() = default;
  virtual ~DZRRecordBase() = default;

 protected:
  static std::optional<platform::Value> take(const platform::Value::Dict& dict, std::string_view key);
};

class DZRRecordIdentity : public DZRRecordBase {
 public:
  DZRRecordIdentity() = default;
  explicit DZRRecordIdentity(const platform::Value::Dict& dict) : build_version(take(dict, "build_version")) {}
  std::optional<platform::Value> build_version;
};

class DZRRecordHost : public DZRRecordBase {
 public:
  DZRRecordHost() = default;
  explicit DZRRecordHost(const platform::Value::Dict& dict) : platform(take(dict, "platform")) {}
  std::optional<platform::Value> platform;
};

class DZRRecordApplication : public DZRRecordBase {
 public:
  DZRRecordApplication() = default;
  explicit DZRRecordApplication(const platform::Value::Dict& dict)
      : display_version(take(dict, "display_version")), build_version(take(dict, "build_version")) {}
  std::optional<platform::Value> display_version;
  std::optional<platform::Value> build_version;
};
