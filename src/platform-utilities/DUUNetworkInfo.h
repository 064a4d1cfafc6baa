#pragma once
// Mobile-network facts that a desktop machine does not have.
#include <cstdint>
#include <optional>
#include <string>

class DUUNetworkInfo {
 public:
  static std::optional<std::string> getNetworkMobileCountryCode();
  static std::optional<std::string> getNetworkMobileNetworkCode();
  // Country code + network code when the country code has 3 characters, the network code 2 or 3, and
  // both are decimal digits; empty otherwise.
  static std::optional<std::string> formatMcc(const std::optional<std::string>& mcc,
                                              const std::optional<std::string>& mnc);
  static std::int64_t getNetworkType();
  static std::string getNetworkRadioType();
};
