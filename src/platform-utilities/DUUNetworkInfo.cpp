/*
 * Reports no mobile network: both code getters are empty, the network type is -1 and the radio
 * type is an empty string, while formatMcc only checks and joins codes it is given.
 */
#include "platform-utilities/DUUNetworkInfo.h"

#include <algorithm>

std::optional<std::string> DUUNetworkInfo::getNetworkMobileCountryCode() { return std::nullopt; }

std::optional<std::string> DUUNetworkInfo::getNetworkMobileNetworkCode() { return std::nullopt; }

std::optional<std::string> DUUNetworkInfo::formatMcc(const std::optional<std::string>& mcc,
                                                     const std::optional<std::string>& mnc) {
  if (!mcc || !mnc) return std::nullopt;
  // For example, "310" and "26" give "31026", while a two-character country code or a
  // four-character network code gives empty.
  if (mcc->size() != 3 || mnc->size() < 2 || mnc->size() > 3) return std::nullopt;
  std::string code = *mcc + *mnc;
  // Checked on the joined string, so one pass covers both parts.
  bool digitsOnly = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digitsOnly) return std::nullopt;
  return code;
}

std::int64_t DUUNetworkInfo::getNetworkType() { return -1; }

std::string DUUNetworkInfo::getNetworkRadioType() { return ""; }
