/*
 * Finds receipt values by sliding byte patterns over the raw receipt, then answers its purchase
 * records and whether its original version matches. MSRReceiptMatchPattern is the one matcher: it
 * compares a pattern at one offset, takes the byte under the last wildcard as the value length and
 * returns a view into the caller's data. MSRReceiptParsePurchaseItems steps through every offset,
 * opens a new item at each purchase-start match and tries the field table in between, with
 * applyField checking and storing each value. MSRIsVersionSameAsOriginalVersion caches one version
 * check per process.
 */
#include "measurement/purchases/MSRReceiptReader.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "measurement/core/MSRMonitor.h"
#include "measurement/identity/MSRAEU.h"
#include "platform/foundation/Utf8.h"
#include "platform/resources/Bundle.h"

namespace {

MSRMonitor& monitorOr(MSRMonitor* monitor) { return monitor ? *monitor : MSRMeasurementMonitor(); }

std::string bytes(std::initializer_list<std::uint8_t> values) { return std::string(values.begin(), values.end()); }

// Any byte of 0x80 or more is outside 7-bit ASCII; an empty view counts as ASCII.
bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// What a field pattern's value turned out to be: taken (with the bytes it covered) or refused.
enum class FieldOutcome { Taken, Refused };

enum class FieldKind { UTF8, IA5, FreeTrial, IntroductoryOffer, PurchaseType, WebOrderLineItemID };

struct FieldSpec {
  std::uint16_t type;
  std::uint8_t innerTag;
  FieldKind kind;
  // Points to the item's optional string that receives the value; only the UTF8 and IA5 entries
  // set it, and the other kinds leave it null and write their own members.
  std::optional<std::string> MSRInAppPurchaseItem::*text = nullptr;
};

// Built once and never freed, each spec paired with its built pattern. The parser tries the fields
// in this order at each offset and tracks them by their index here.
const std::vector<std::pair<FieldSpec, std::string>>& fieldTable() {
  static const auto* table = [] {
    using Item = MSRInAppPurchaseItem;
    const FieldSpec specs[] = {
        {1702, 0x0C, FieldKind::UTF8, &Item::productID},
        {1703, 0x0C, FieldKind::UTF8, &Item::transactionID},
        {1705, 0x0C, FieldKind::UTF8, &Item::originalTransactionID},
        {1708, 0x16, FieldKind::IA5, &Item::subscriptionExpirationDateIA5String},
        {1713, 0x02, FieldKind::FreeTrial},
        {1719, 0x02, FieldKind::IntroductoryOffer},
        {1707, 0x02, FieldKind::PurchaseType},
        {1711, 0x02, FieldKind::WebOrderLineItemID},
        {1704, 0x16, FieldKind::IA5, &Item::purchaseDateIA5String},
        {1706, 0x16, FieldKind::IA5, &Item::originalPurchaseDateIA5String},
        {1712, 0x16, FieldKind::IA5, &Item::cancellationDateIA5String},
    };
    auto* out = new std::vector<std::pair<FieldSpec, std::string>>();
    for (const auto& spec : specs) out->emplace_back(spec, MSRReceiptPurchaseFieldPattern(spec.type, spec.innerTag));
    return out;
  }();
  return *table;
}

// Refused leaves the item unchanged, and the parser goes on to the next field at the same offset;
// Taken makes the parser move past the value.
FieldOutcome applyField(const FieldSpec& spec, std::string_view value, MSRInAppPurchaseItem& item, MSRMonitor& monitor) {
  switch (spec.kind) {
    case FieldKind::UTF8:
      if (!platform::isValidUtf8(value)) return FieldOutcome::Refused;
      item.*spec.text = std::string(value);
      return FieldOutcome::Taken;
    case FieldKind::IA5:
      if (!isASCII(value)) return FieldOutcome::Refused;
      item.*spec.text = std::string(value);
      return FieldOutcome::Taken;
    case FieldKind::FreeTrial:
    case FieldKind::IntroductoryOffer: {
      // The flag is true only for byte 1; 0 and any larger byte give false, and a larger byte is
      // logged but still Taken.
      if (value.size() != 1) return FieldOutcome::Refused;
      const auto byte = static_cast<std::uint8_t>(value[0]);
      const bool freeTrial = spec.kind == FieldKind::FreeTrial;
      (freeTrial ? item.freeTrial : item.introductoryOffer) = byte == 1;
      if (byte > 1) {
        if (freeTrial) {
          monitor.logWithLevel(5, 39025, "Subdata FT unexpected value", static_cast<std::int64_t>(byte));
        } else {
          monitor.logWithLevel(5, 39028, "Subdata IO unexpected value", static_cast<std::int64_t>(byte));
        }
      }
      return FieldOutcome::Taken;
    }
    case FieldKind::PurchaseType:
      if (value.size() != 1) return FieldOutcome::Refused;
      item.purchaseType = static_cast<std::uint8_t>(value[0]);
      return FieldOutcome::Taken;
    case FieldKind::WebOrderLineItemID: {
      // Only the last eight bytes fit in 64 bits, so earlier bytes are dropped. Example: bytes 01
      // 02 give 0x0102 = 258. All-zero bytes give 0 and are refused.
      const std::string_view last = value.size() > 8 ? value.substr(value.size() - 8) : value;
      std::uint64_t number = 0;
      for (char c : last) number = (number << 8) | static_cast<std::uint8_t>(c);
      if (number == 0) return FieldOutcome::Refused;
      item.webOrderLineItemID = number;
      return FieldOutcome::Taken;
    }
  }
  return FieldOutcome::Refused;
}

}  // namespace

std::string_view MSRReceiptOriginalVersionPattern() {
  static const auto* pattern = new std::string(bytes({0x30, 0xFF, 0x02, 0x01, 0x13, 0x02, 0x01, 0xFF, 0x04, 0xFF}));
  return *pattern;
}

std::string_view MSRReceiptPurchaseStartPattern() {
  static const auto* pattern = new std::string(bytes({0x02, 0x01, 0x11, 0x02, 0x01, 0xFF, 0x04}));
  return *pattern;
}

std::string MSRReceiptPurchaseFieldPattern(std::uint16_t type, std::uint8_t innerTag) {
  return bytes({0x02, 0x02, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xFF), 0x02, 0x01,
                0xFF, 0x04, 0xFF, innerTag, 0xFF});
}

std::optional<std::string_view> MSRReceiptMatchPattern(std::string_view pattern, std::string_view data,
                                                       std::int64_t offset, MSRMonitor* monitor) {
  // A negative offset or empty input never matches.
  if (offset < 0 || data.empty() || pattern.empty()) return std::nullopt;
  const auto start = static_cast<std::uint64_t>(offset);
  // At least one byte must follow the pattern. Example: with 10 bytes of data, a 7-byte pattern
  // can match only at offsets 0 through 2.
  if (start >= data.size() || pattern.size() >= data.size() - start) return std::nullopt;  // O + P < L
  // Each wildcard overwrites this, so only the byte under the last wildcard becomes the length.
  std::optional<std::uint8_t> recorded;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto expected = static_cast<std::uint8_t>(pattern[i]);
    const auto actual = static_cast<std::uint8_t>(data[start + i]);
    if (expected == kMSRReceiptWildcard) {
      recorded = actual;
    } else if (expected != actual) {
      return std::nullopt;
    }
  }
  // A pattern without a wildcard, or a zero length byte, matches nothing.
  if (!recorded || *recorded == 0) return std::nullopt;
  std::uint64_t valueStart = start + pattern.size();
  std::uint64_t length = *recorded;
  // Example of the long form: 0x82 under the final wildcard, followed by 0x01 0x2C, gives two
  // length bytes, a length of 300, and a value that starts after those two bytes.
  if (length >= 128) {
    monitorOr(monitor).logWithLevel(5, 39027, "Data is longer than 127");
    // A long-form DER length: the low bits count the length bytes that follow. Only a pattern that ends in
    // the length byte has them; reading the count byte as the length would return the length bytes and a
    // cut value.
    const std::uint64_t lengthBytes = length & 0x7F;
    if (static_cast<std::uint8_t>(pattern.back()) == kMSRReceiptWildcard) {
      // Up to four length bytes are accepted, so the decoded length stays within 32 bits, and the
      // length bytes must lie inside the data.
      if (lengthBytes == 0 || lengthBytes > 4 || lengthBytes > data.size() - valueStart) return std::nullopt;
      length = 0;
      for (std::uint64_t k = 0; k < lengthBytes; ++k) {
        length = (length << 8) | static_cast<std::uint8_t>(data[valueStart + k]);
      }
      valueStart += lengthBytes;
      if (length == 0) return std::nullopt;
    }
  }
  // A length that runs past the end is no match, never a shortened value.
  if (length > data.size() - valueStart) return std::nullopt;
  return data.substr(valueStart, length);
}

std::optional<std::string_view> MSRReceiptMatchPurchaseStart(std::string_view data, std::int64_t offset,
                                                             MSRMonitor* monitor) {
  return MSRReceiptMatchPattern(MSRReceiptPurchaseStartPattern(), data, offset, monitor);
}

std::optional<std::vector<MSRInAppPurchaseItem>> MSRReceiptParsePurchaseItems(std::string_view data,
                                                                              MSRMonitor* monitor) {
  if (data.empty()) return std::nullopt;
  MSRMonitor& log = monitorOr(monitor);
  const auto& fields = fieldTable();
  std::vector<MSRInAppPurchaseItem> result;
  std::optional<MSRInAppPurchaseItem> current;
  // One flag per field-table entry, reset at each purchase start, so each field is taken at most
  // once per item.
  std::vector<bool> seen(fields.size(), false);
  // The offset only grows, by at least one byte a step, so the pass ends after at most L steps.
  std::uint64_t offset = 0;
  while (offset < data.size()) {
    const auto at = static_cast<std::int64_t>(offset);
    // A purchase start closes the current item, which is kept only if it got a product ID. The
    // offset then advances by the start's value length plus the step at the end of the loop.
    if (auto start = MSRReceiptMatchPurchaseStart(data, at, &log)) {
      if (current && current->productID) result.push_back(std::move(*current));
      current.emplace();
      seen.assign(fields.size(), false);
      offset += start->size();
    } else if (current) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        auto value = MSRReceiptMatchPattern(fields[i].second, data, at, &log);
        if (!value) continue;
        seen[i] = true;
        if (applyField(fields[i].first, *value, *current, log) == FieldOutcome::Taken) {
          offset += value->size();
          break;
        }
      }
    }
    offset += 1;
  }
  // The last open item is kept even without a product ID, unlike items closed by a later start.
  // With no purchase start at all, the result is an empty vector, not none.
  if (current) result.push_back(std::move(*current));
  return result;
}

std::optional<std::string> MSRReadReceiptFile(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads every byte in binary mode; an error during the read (badbit) answers none rather than
  // part of the file.
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return contents;
}

bool MSRComputeVersionSameAsOriginalVersion(const std::optional<std::filesystem::path>& receiptPath,
                                            bool isSandboxReceipt, const std::string& shortVersion,
                                            MSRMonitor* monitor) {
  // A sandbox receipt is never read.
  if (isSandboxReceipt) return true;
  MSRMonitor& log = monitorOr(monitor);
  const auto data = MSRReadReceiptFile(receiptPath);
  if (!data) {
    log.logWithLevel(5, 39002, "Version data is nil");
    return false;
  }
  if (data->empty()) {
    log.logWithLevel(5, 39004, "Version data is empty");
    return false;
  }
  // Stays empty when no offset matches, and the length check below turns that into NO.
  std::string_view value;
  for (std::size_t offset = 0; offset < data->size(); ++offset) {
    if (auto match = MSRReceiptMatchPattern(MSRReceiptOriginalVersionPattern(), *data,
                                            static_cast<std::int64_t>(offset), &log)) {
      value = *match;
      break;
    }
  }
  // Two leading bytes come before the version text, so fewer than three bytes hold no text. A
  // mismatch in the leading bytes is only logged, and the comparison still runs.
  if (value.size() < 3) {
    log.logWithLevel(5, 39006, "V data is too short. Length", static_cast<std::int64_t>(value.size()));
    return false;
  }
  const auto first = static_cast<std::uint8_t>(value[0]);
  const auto second = static_cast<std::uint8_t>(value[1]);
  if (first != 0x0C) log.logWithLevel(5, 39007, "V data byte 0 is wrong. Value", static_cast<std::int64_t>(first));
  if (second != value.size() - 2) {
    log.logWithLevel(5, 39008, "V data byte 1 is wrong. Value, expected", static_cast<std::int64_t>(second),
                     static_cast<std::int64_t>(value.size() - 2));
  }
  // Only the bytes after the first two are compared. The answer is YES just when they are valid
  // UTF-8 and equal shortVersion byte for byte.
  const std::string_view version = value.substr(2);
  return platform::isValidUtf8(version) && version == shortVersion;
}

bool MSRIsVersionSameAsOriginalVersion() {
  // A function-local static, so the receipt is read on the first call only, and every later call
  // returns that answer.
  static const bool answer = MSRComputeVersionSameAsOriginalVersion(
      MSRAEU::appStoreRURL(), MSRAEU::isASRS(), platform::resources::Bundle::main().shortVersion());
  return answer;
}
