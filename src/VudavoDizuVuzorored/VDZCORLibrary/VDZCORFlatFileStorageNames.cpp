// How the flat-file storage names its folders and files, and reads the names back.
#include <cinttypes>
#include <cmath>
#include <cstdlib>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;

namespace {

// The folder under the storage root that holds the three storage subfolders.
constexpr const char* kStorageClassName = "VDZCORFlatFileStorage";

// Empty parts are kept. For example, "a--b" gives "a", "", "b", and a trailing separator gives an
// empty last part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Decimal digits only, within range: names written by anyone else do not parse.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // Eighteen digits at most, so the value stays below INT64_MAX: 999,999,999,999,999,999 is about
  // 1e18, while INT64_MAX is about 9.2e18. Signs are rejected.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Only digits and '.' are allowed, so signs, exponents and words such as "inf" never reach strtod.
// Any text left unparsed fails.
std::optional<double> parseSeconds(std::string_view text) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::uint64_t wholeSeconds(double secondsSince1970) {
  // Zero, negative and NaN expiries all become 0.
  if (!(secondsSince1970 > 0)) return 0;
  // Values at or above 1.8e19 are clamped, since UINT64_MAX is about 1.845e19 and a cast beyond it
  // would be undefined.
  if (secondsSince1970 >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(secondsSince1970);
}

// The folder is made on every call. A failure goes to VDZCORAssert, and the path is still
// returned.
fs::path storageSubdirectory(const char* name, const char* assertion) {
  const fs::path path = VDZCORStorageRootDirectory() / kStorageClassName / name;
  if (auto made = platform::files::createDirectory(path); !made.ok()) {
    VDZCORAssert(false, assertion, made.error());
  }
  return path;
}

}  // namespace

fs::path VDZCORFlatFileStorage::eventDataStoragePath() { return storageSubdirectory("vdz_event_data", "%@"); }

fs::path VDZCORFlatFileStorage::batchDataStoragePath() {
  return storageSubdirectory("vdz_batch_data", "Creating the batch data path failed: %@");
}

fs::path VDZCORFlatFileStorage::libraryDataStoragePath() {
  return storageSubdirectory("vdz_library_data", "Creating the library data path failed: %@");
}

std::string VDZCORFlatFileStorage::encodeMappingID(std::string_view mappingID) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : mappingID) {
    // '-' stays as it is, so a mapping ID may hold the name separator; eventComponentsFromFilename
    // keeps everything after the third '-' for this reason.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (allowed) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

// Accepts both hex letter cases, and any character other than '%' passes through unchanged.
std::optional<std::string> VDZCORFlatFileStorage::decodeMappingID(std::string_view encoded) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    // A '%' needs two more characters after it: "%4" at the end fails, while "%41" at index 0 of a
    // 3-character string passes.
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = hexValue(encoded[i + 1]);
    const int low = hexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

fs::path VDZCORFlatFileStorage::pathForTarget(std::int64_t target, const std::string& eventID, std::int64_t qosTier,
                                              double expirationDate, const std::string& mappingID) {
  // Expiry is truncated to whole seconds. Example: target 4, ID "e7", tier 2, expiry 500.9 and
  // mapping "a-b" give 4/e7-2-500-a-b.
  return eventDataStoragePath() / std::to_string(target) /
         (eventID + "-" + std::to_string(qosTier) + "-" + std::to_string(wholeSeconds(expirationDate)) + "-" +
          encodeMappingID(mappingID));
}

// Example: target 4, batch 17 and expiry 900.5 give the folder name "4-17-900".
fs::path VDZCORFlatFileStorage::batchPathForTarget(std::int64_t target, std::int64_t batchID, double expirationDate) {
  return batchDataStoragePath() /
         (std::to_string(target) + "-" + std::to_string(batchID) + "-" + std::to_string(wholeSeconds(expirationDate)));
}

std::optional<VDZCOREventComponents> VDZCORFlatFileStorage::eventComponentsFromFilename(std::string_view fileName) {
  const auto parts = split(fileName, '-');
  if (parts.size() < 4) {
    VDZCORLogDebug("The event filename could not be split: %@", fileName);
    return std::nullopt;
  }
  VDZCOREventComponents components;
  components.eventID = std::string(parts[0]);
  const auto tier = parseInteger(parts[1]);
  const auto expiration = parseInteger(parts[2]);
  // The mapping ID is everything after the third '-', found by adding the lengths of the first
  // three parts plus their three separators. The event ID is everything before the first '-'.
  const std::string_view mappingID = fileName.substr(parts[0].size() + parts[1].size() + parts[2].size() + 3);
  if (components.eventID.empty() || !tier || !expiration) {
    VDZCORLogDebug("There was an error parsing the event filename components: %@", fileName);
    return std::nullopt;
  }
  components.qosTier = *tier;
  components.expiration = static_cast<double>(*expiration);
  components.mappingID = std::string(mappingID);
  return components;
}

std::optional<VDZCORBatchComponents> VDZCORFlatFileStorage::batchComponentsFromFilename(std::string_view fileName) {
  const auto parts = split(fileName, '-');
  // A batch name needs exactly three parts. Its expiry is read with parseSeconds, so a fractional
  // value also parses.
  if (parts.size() != 3) {
    VDZCORLogDebug("The batch filename could not be split: %@", fileName);
    return std::nullopt;
  }
  const auto target = parseInteger(parts[0]);
  const auto batchID = parseInteger(parts[1]);
  const auto expiration = parseSeconds(parts[2]);
  if (!target || !batchID || !expiration) {
    VDZCORLogDebug("There was an error parsing the batch filename components: %@", fileName);
    return std::nullopt;
  }
  return VDZCORBatchComponents{*target, *batchID, *expiration};
}
