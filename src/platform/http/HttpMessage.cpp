/*
 * Stores header fields case-insensitively in an ordered vector of name/value pairs, and parses the
 * body length a response announced.
 */
#include "platform/http/HttpMessage.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace platform::http {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first so std::equal never reads past b; each byte goes through unsigned
  // char because std::tolower accepts only unsigned char values or EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) set(name, value);
}

void HttpHeaders::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  *first = Field(std::move(name), std::move(value));
  const std::string& kept = first->first;
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return equalsIgnoringCase(f.first, kept); }),
                fields_.end());
}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalsIgnoringCase(f.first, name); }),
                fields_.end());
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (equalsIgnoringCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

std::int64_t HttpResponse::expectedContentLength() const {
  auto length = headers.get("Content-Length");
  if (!length) return -1;
  std::int64_t value = -1;
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  // Only a whole non-negative decimal counts: "12" gives 12, while "12 ", "+5", "-5", an empty
  // value or one too large for int64 all give -1.
  if (error != std::errc() || end != length->data() + length->size() || value < 0) return -1;
  return value;
}

}  // namespace platform::http
