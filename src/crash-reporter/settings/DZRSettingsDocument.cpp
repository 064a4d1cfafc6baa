/*
 * Parses the settings JSON into an object, checks each known key once at construction, and reads
 * typed values with per-key defaults. Every read goes through usableValue, which finds the key at
 * the top level or inside its section and converts it to a double. The constructor passes a
 * problem string to collect messages, while the typed accessors pass none and fall back to the
 * default.
 */
#include "crash-reporter/settings/DZRSettingsDocument.h"

#include <cmath>
#include <limits>

#include "platform/foundation/Format.h"
#include "platform/foundation/ValueJson.h"

using platform::Value;

// These defaults apply whenever a key is missing or rejected; bools store 1 or 0.
const DZRSettingsDocument::Key DZRSettingsDocument::kCacheDuration{"", "cache_duration", Type::UInt32, 3600};
const DZRSettingsDocument::Key DZRSettingsDocument::kCollectLoggedExceptions{"features", "collect_logged_exceptions",
                                                                              Type::Bool, 1};
const DZRSettingsDocument::Key DZRSettingsDocument::kCollectReports{"features", "collect_reports", Type::Bool, 1};
const DZRSettingsDocument::Key DZRSettingsDocument::kCollectMetricKit{"features", "collect_metric_kit", Type::Bool, 0};
const DZRSettingsDocument::Key DZRSettingsDocument::kLogBufferSize{"session", "log_buffer_size", Type::UInt32, 64000};
const DZRSettingsDocument::Key DZRSettingsDocument::kMaxCustomExceptionEvents{
    "session", "max_custom_exception_events", Type::UInt32, 8};
const DZRSettingsDocument::Key DZRSettingsDocument::kMaxCustomKeyValuePairs{"session", "max_custom_key_value_pairs",
                                                                            Type::UInt32, 64};
const DZRSettingsDocument::Key DZRSettingsDocument::kOnDemandUploadRate{"", "on_demand_upload_rate_per_minute",
                                                                        Type::Double, 10.0};
const DZRSettingsDocument::Key DZRSettingsDocument::kOnDemandBackoffBase{"", "on_demand_backoff_base", Type::Double,
                                                                         1.5};
const DZRSettingsDocument::Key DZRSettingsDocument::kOnDemandBackoffStepDuration{
    "", "on_demand_backoff_step_duration_seconds", Type::UInt32, 6};

const std::vector<const DZRSettingsDocument::Key*>& DZRSettingsDocument::allKeys() {
  // The list is built once and never destroyed, so it stays valid even while other statics are
  // torn down at exit.
  static const auto* keys = new std::vector<const Key*>{
      &kCacheDuration,       &kCollectLoggedExceptions,  &kCollectReports,          &kCollectMetricKit,
      &kLogBufferSize,       &kMaxCustomExceptionEvents, &kMaxCustomKeyValuePairs,  &kOnDemandUploadRate,
      &kOnDemandBackoffBase, &kOnDemandBackoffStepDuration};
  return *keys;
}

platform::Result<DZRSettingsDocument> DZRSettingsDocument::parse(std::string_view text) {
  // The JSON parser enforces the depth and size limits; valid JSON whose top level is an array or
  // a number still fails with NotAnObject.
  auto parsed = platform::parseJson(text, {kDZRSettingsDocumentMaxDepth, kDZRSettingsDocumentMaxBytes});
  if (!parsed.ok()) return parsed.error();
  if (!parsed->isDictionary()) {
    return platform::Error::withDescription(kDZRSettingsErrorDomain, DZRSettingsErrorNotAnObject,
                                            "The settings document is not a JSON object");
  }
  return DZRSettingsDocument(std::move(*parsed->dict()));
}

DZRSettingsDocument::DZRSettingsDocument(Value::Dict root) : root_(std::move(root)) {
  // Only these two sections are checked for shape; a non-object section makes all of its keys
  // missing, and usableValue adds no further message for them.
  for (const auto& section : {"session", "features"}) {
    auto found = root_.find(section);
    if (found != root_.end() && !found->second.isDictionary()) {
      problems_.push_back(platform::format("Settings section \"%@\" is not an object; its defaults apply", section));
    }
  }
  for (const Key* key : allKeys()) {
    std::string problem;
    // The result is discarded; the call runs only to fill problem.
    usableValue(*key, &problem);
    if (!problem.empty()) problems_.push_back(std::move(problem));
  }
}

std::optional<double> DZRSettingsDocument::usableValue(const Key& key, std::string* problem) const {
  const Value::Dict* holder = &root_;
  if (!key.section.empty()) {
    auto section = root_.find(key.section);
    // A missing or non-object section means the key is absent, with no problem text.
    if (section == root_.end() || !section->second.isDictionary()) return std::nullopt;
    holder = section->second.dict();
  }
  auto found = holder->find(key.name);
  // An absent key is not a problem, and the caller's default applies silently.
  if (found == holder->end()) return std::nullopt;
  const Value& value = found->second;
  // Builds one line naming section.key (or the bare name at the top level), the reason, and the
  // default that will be used instead.
  auto reject = [&](const char* why) -> std::optional<double> {
    if (problem) {
      const std::string name = key.section.empty() ? std::string(key.name)
                                                   : std::string(key.section) + "." + std::string(key.name);
      *problem = platform::format("Settings value \"%@\" %@; using the default %@", name, why,
                                  Value(key.defaultValue).description());
    }
    return std::nullopt;
  };
  auto number = value.number();
  if (!number) return reject("is not a number or bool");
  switch (key.type) {
    case Type::Bool:
      // Any nonzero number counts as true, so 2 or -1 read as 1.0.
      return *number != 0 ? 1.0 : 0.0;
    case Type::UInt32:
      // NaN fails both comparisons and is rejected; 12.7 passes and truncates to 12, while 5e9 is
      // rejected.
      if (!(*number >= 0 && *number <= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
        return reject("is outside 0 to 4294967295");
      }
      return std::trunc(*number);
    case Type::Double:
      // Infinities and NaN are rejected; zero and negative values pass.
      if (!std::isfinite(*number)) return reject("is not a finite number");
      return *number;
  }
  return std::nullopt;
}

bool DZRSettingsDocument::boolValue(const Key& key) const {
  return usableValue(key, nullptr).value_or(key.defaultValue) != 0;
}

std::uint32_t DZRSettingsDocument::uint32Value(const Key& key) const {
  // The cast stays in range, because usableValue returns only truncated values from 0 to the
  // UInt32 maximum, and each UInt32 default (3600, 64000, 8, 64, 6) is in range.
  return static_cast<std::uint32_t>(usableValue(key, nullptr).value_or(key.defaultValue));
}

double DZRSettingsDocument::doubleValue(const Key& key) const {
  return usableValue(key, nullptr).value_or(key.defaultValue);
}

// Returns a copy of any JSON type, including a section that the constructor reported as not an
// object.
std::optional<Value> DZRSettingsDocument::section(std::string_view name) const {
  auto found = root_.find(name);
  if (found == root_.end()) return std::nullopt;
  return found->second;
}
