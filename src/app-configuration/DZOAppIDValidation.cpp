// App IDs have the form version ":" project number ":" platform word ":" hexadecimal fingerprint. The
// scan is strict: digits only for the numbers (no sign, no blanks) and hex digits only for the
// fingerprint (no "0x"), of any length.
#include <algorithm>
#include <cctype>
#include <vector>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOLogger.h"

namespace {

// Only this version gets the full format and fingerprint checks; validateAppID accepts any other
// version after logging it.
constexpr std::string_view kKnownVersion = "1";
constexpr std::string_view kPlatformWord = "ios";

// A forward-only cursor: scanString and scanUpTo move only when they succeed, and the digit scans
// move only over characters that match.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool atEnd() const { return position_ == text_.size(); }
  bool scanString(std::string_view expected) {
    // substr stops at the end of the text, so an expected string longer than what remains compares
    // unequal instead of throwing.
    if (text_.substr(position_, expected.size()) != expected) return false;
    position_ += expected.size();
    return true;
  }
  bool scanDigits() {
    return scanWhile([](unsigned char c) { return std::isdigit(c) != 0; });
  }
  bool scanHexDigits() {
    return scanWhile([](unsigned char c) { return std::isxdigit(c) != 0; });
  }
  // The text up to the next occurrence of the delimiter (or the end); false when it is empty.
  bool scanUpTo(char delimiter, std::string_view& scanned) {
    // find answers npos when no delimiter follows, and min turns that into the end of the text.
    const std::size_t end = std::min(text_.find(delimiter, position_), text_.size());
    if (end == position_) return false;
    scanned = text_.substr(position_, end - position_);
    position_ = end;
    return true;
  }

 private:
  template <class Predicate>
  bool scanWhile(Predicate accepts) {
    const std::size_t start = position_;
    while (position_ < text_.size() && accepts(static_cast<unsigned char>(text_[position_]))) ++position_;
    return position_ > start;
  }
  std::string_view text_;
  std::size_t position_ = 0;
};

// The whole text must be hexadecimal digits; an empty text fails because scanHexDigits needs at
// least one digit.
bool isHexNumber(std::string_view text) {
  Scanner scanner(text);
  return scanner.scanHexDigits() && scanner.atEnd();
}

}  // namespace

bool DZOApp::validateAppID(std::string_view appID) {
  if (appID.empty()) return false;
  Scanner scanner(appID);
  if (!scanner.scanDigits()) return false;
  // Because leading digits and then a colon are required, this is exactly the digit run; for
  // "12:34:ios:ab" it is "12", an unknown version that passes.
  const std::string_view version = appID.substr(0, appID.find(':'));
  if (!scanner.scanString(":")) return false;
  if (version != kKnownVersion) {
    DZOLogAtInfoLevel(kDZOLoggerServiceCore, "I-COR000010", "Unknown DUZEVA_APP_ID version: %@", version);
    return true;
  }
  return validateAppIDFormat(appID, version) && validateAppIDFingerprint(appID, version);
}

bool DZOApp::validateAppIDFormat(std::string_view appID, std::string_view version) {
  if (appID.empty() || version.empty()) return false;
  Scanner scanner(appID);
  std::string_view platformWord;
  // Tracing "1:123:ios:ab12": version, colon, "123", colon, "ios", colon, "ab12", end.
  // "1:123:ios:" fails at the hex scan, and "1:1:ios:ab:cd" fails atEnd because ':' is not a hex
  // digit.
  return scanner.scanString(version) && scanner.scanString(":") && scanner.scanDigits() && scanner.scanString(":") &&
         scanner.scanUpTo(':', platformWord) && platformWord == kPlatformWord && scanner.scanString(":") &&
         scanner.scanHexDigits() && scanner.atEnd();
}

// Splits at every colon, so "1:2:ios:ab" gives four parts and any extra colon makes more than
// four.
bool DZOApp::validateAppIDFingerprint(std::string_view appID, std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t colon; (colon = appID.find(':', start)) != std::string_view::npos; start = colon + 1) {
    parts.push_back(appID.substr(start, colon - start));
  }
  parts.push_back(appID.substr(start));
  return parts.size() == 4 && !parts[3].empty() && isHexNumber(parts[3]) && version == kKnownVersion;
}
