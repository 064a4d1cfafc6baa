#pragma once
// The crash reporter's settings document as the settings service sends it, and the typed values read
// from it. A value of the wrong type or out of range counts as missing: its default applies, and the
// problem is listed once, when the document is parsed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

// A settings document is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t kDZRSettingsDocumentMaxBytes = 1u << 20;
inline constexpr std::size_t kDZRSettingsDocumentMaxDepth = 32;

inline constexpr const char* kDZRSettingsErrorDomain = "DZRSettingsError";
enum DZRSettingsErrorCode : std::int64_t { DZRSettingsErrorNotAnObject = 1 };

class DZRSettingsDocument {
 public:
  enum class Type { Bool, UInt32, Double };
  // One key the crash reporter reads: its section ("" for the top level), name, type and default.
  struct Key {
    std::string_view section;
    std::string_view name;
    Type type;
    double defaultValue;
  };
  static const Key kCacheDuration;
  static const Key kCollectLoggedExceptions;
  static const Key kCollectReports;
  static const Key kCollectMetricKit;
  static const Key kLogBufferSize;
  static const Key kMaxCustomExceptionEvents;
  static const Key kMaxCustomKeyValuePairs;
  static const Key kOnDemandUploadRate;
  static const Key kOnDemandBackoffBase;
  static const Key kOnDemandBackoffStepDuration;
  static const std::vector<const Key*>& allKeys();

  // The text must be a JSON object within the size and depth limits.
  static platform::Result<DZRSettingsDocument> parse(std::string_view text);

  // The value of the key, or its default.
  bool boolValue(const Key& key) const;
  std::uint32_t uint32Value(const Key& key) const;
  double doubleValue(const Key& key) const;
  // A top-level value ("app", "session", ...), when present.
  std::optional<platform::Value> section(std::string_view name) const;

  // One line per value that was present but unusable.
  const std::vector<std::string>& problems() const { return problems_; }
  const platform::Value::Dict& dictionary() const { return root_; }

 private:
  explicit DZRSettingsDocument(platform::Value::Dict root);
  // The value of the key when it is usable, as a double (bools as 0 and 1).
  std::optional<double> usableValue(const Key& key, std::string* problem) const;

  platform::Value::Dict root_;
  std::vector<std::string> problems_;
};
