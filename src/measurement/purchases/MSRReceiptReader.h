#pragma once
// Readers of the store receipt's bytes. The receipt is not parsed as a whole: its attributes are found by
// byte patterns with wildcards (0xFF accepts any byte), each answering the bytes of the value that follows
// the pattern. Every read stays inside the bytes, whatever they hold.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/purchases/MSRInAppPurchaseItem.h"

class MSRMonitor;

inline constexpr std::uint8_t kMSRReceiptWildcard = 0xFF;

// The patterns of the receipt attributes this engine reads.
std::string_view MSRReceiptOriginalVersionPattern();
std::string_view MSRReceiptPurchaseStartPattern();
// The pattern of a purchase-record field of attribute type `type` whose inner element has tag `innerTag`.
std::string MSRReceiptPurchaseFieldPattern(std::uint16_t type, std::uint8_t innerTag);

// The value bytes of a match of the pattern at the offset, or none. The value's length is the last byte the
// wildcards took; when the pattern ends in a wildcard (a DER length) a long-form length is decoded.
// A monitor of none logs to the process's monitor.
std::optional<std::string_view> MSRReceiptMatchPattern(std::string_view pattern, std::string_view data,
                                                       std::int64_t offset, MSRMonitor* monitor = nullptr);
std::optional<std::string_view> MSRReceiptMatchPurchaseStart(std::string_view data, std::int64_t offset,
                                                             MSRMonitor* monitor = nullptr);

// The in-app purchase records of the receipt, in receipt order; none for empty data.
std::optional<std::vector<MSRInAppPurchaseItem>> MSRReceiptParsePurchaseItems(std::string_view data,
                                                                              MSRMonitor* monitor = nullptr);

// Whether the receipt's original application version equals `shortVersion`. A sandbox receipt answers YES
// without reading; a missing, empty or unreadable receipt answers NO.
bool MSRComputeVersionSameAsOriginalVersion(const std::optional<std::filesystem::path>& receiptPath,
                                            bool isSandboxReceipt, const std::string& shortVersion,
                                            MSRMonitor* monitor = nullptr);
// The same for this application's receipt and version, computed once per process.
bool MSRIsVersionSameAsOriginalVersion();

// The whole file, or none when there is no path or it cannot be read.
std::optional<std::string> MSRReadReceiptFile(const std::optional<std::filesystem::path>& path);
