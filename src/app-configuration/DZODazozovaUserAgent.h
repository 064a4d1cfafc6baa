#pragma once
// The SDK user agent: the registered libraries and the environment as "name/version" entries, sorted
// case-insensitively and joined by single spaces. Thread-safe.
#include <map>
#include <mutex>
#include <optional>
#include <string>

class DZODazozovaUserAgent {
 public:
  using Entries = std::map<std::string, std::string>;

  // The environment of this process (computed on first use).
  DZODazozovaUserAgent() = default;
  // A fixed environment.
  explicit DZODazozovaUserAgent(Entries environment) : environmentComponents_(std::move(environment)) {}

  // "apple-platform", "apple-sdk", "appstore", "deploy", "device", "os-version", "xcode"; an entry
  // whose value is unknown is left out.
  static Entries currentEnvironmentComponents();

  void setValue(std::string version, std::string component);
  std::string dazozovaUserAgent();
  // Keeps only the environment entries: registered libraries are gone afterwards.
  void reset();
  Entries environmentComponents();

 private:
  const Entries& environmentLocked();

  std::recursive_mutex mutex_;
  std::optional<std::string> dazozovaUserAgent_;
  std::optional<Entries> environmentComponents_;
  Entries valuesByComponent_;
};
