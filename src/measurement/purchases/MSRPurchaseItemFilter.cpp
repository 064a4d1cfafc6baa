/*
 * Parses fixed-layout receipt dates into seconds since 1970. It then selects receipt records by
 * product, by purchase date or by both, and orders the selection by parsed date. The sort is
 * stable, and undated records go first. Each field of a date has a fixed width of digits. The only
 * optional parts are the time zone's colon and the choice between 'Z' and a signed offset.
 */
#include "measurement/purchases/MSRPurchaseItemFilter.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace {

bool readNumber(const std::string& text, std::size_t& at, std::size_t digits, int& out) {
  // The field must have exactly `digits` digit characters. On failure `at` is not advanced, though
  // `out` may already be partly written.
  if (at + digits > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  at += digits;
  return true;
}

bool expect(const std::string& text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<double> MSRParseReceiptDate(const std::string& text) {
  std::size_t at = 0;
  int year, month, day, hour, minute, second;
  if (!readNumber(text, at, 4, year) || !expect(text, at, '-') || !readNumber(text, at, 2, month) ||
      !expect(text, at, '-') || !readNumber(text, at, 2, day) || !expect(text, at, 'T') ||
      !readNumber(text, at, 2, hour) || !expect(text, at, ':') || !readNumber(text, at, 2, minute) ||
      !expect(text, at, ':') || !readNumber(text, at, 2, second)) {
    return std::nullopt;
  }
  // The day is checked only against 31, and a second of 60 is allowed. timegm carries any overflow
  // into the next month or minute; for example, 2021-02-31 becomes 3 March.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int offsetSeconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int hours, minutes;
    if (!readNumber(text, at, 2, hours)) return std::nullopt;
    // The colon in the offset is optional, so "+0200" and "+02:00" parse alike.
    if (at < text.size() && text[at] == ':') ++at;
    if (!readNumber(text, at, 2, minutes) || hours > 23 || minutes > 59) return std::nullopt;
    offsetSeconds = sign * (hours * 3600 + minutes * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // The offset is subtracted to reach UTC; for example, "2021-01-01T10:00:00+02:00" gives the
  // instant of 08:00:00Z.
  return static_cast<double>(timegm(&parts)) - offsetSeconds;
}

std::optional<std::vector<MSRInAppPurchaseItem>> MSRFilterPurchaseItems(
    const std::vector<MSRInAppPurchaseItem>& items, const std::optional<std::string>& productID,
    std::optional<double> purchaseDate) {
  // An empty product ID counts as no product filter.
  const bool byProduct = productID && !productID->empty();
  if (items.empty() || (!purchaseDate && !byProduct)) return std::nullopt;
  std::vector<std::pair<std::optional<double>, const MSRInAppPurchaseItem*>> kept;
  for (const auto& item : items) {
    const auto date = item.purchaseDateIA5String ? MSRParseReceiptDate(*item.purchaseDateIA5String) : std::nullopt;
    // A record whose date cannot be read never matches a requested date, because an empty optional
    // never equals one that holds a value.
    if (purchaseDate && date != purchaseDate) continue;
    if (byProduct && item.productID != productID) continue;
    kept.emplace_back(date, &item);
  }
  // An empty optional compares less than any date, which puts undated records first. The stable
  // sort keeps receipt order among equal keys.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MSRInAppPurchaseItem> result;
  result.reserve(kept.size());
  for (const auto& [date, item] : kept) result.push_back(*item);
  return result;
}
