/*
 * Appends URL pieces to one string, percent-escapes caller values, and numbers the query
 * parameters so the first gets ? and later ones &. URL() then checks that the result has a scheme
 * and a host and contains no spaces or control characters.
 */
#include "crash-reporter/settings/DZRURLBuilder.h"

#include "crash-reporter/capture/DZRFile.h"

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

DZRURLBuilder DZRURLBuilder::URLWithBase(std::string_view base) {
  DZRURLBuilder builder;
  builder.URLString_.append(base);
  return builder;
}

std::string DZRURLBuilder::escapeString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Example: a space becomes %20, and each byte of a multibyte UTF-8 character is escaped on its
  // own.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void DZRURLBuilder::appendComponent(std::string_view component) {
  // An empty piece is logged and skipped, so an empty value leaves name= with nothing after it.
  if (component.empty()) {
    DZRErrorLog("URLBuilder parameter component must not be empty");
    return;
  }
  URLString_.append(component);
}

void DZRURLBuilder::escapeAndAppendComponent(std::string_view component) {
  appendComponent(escapeString(component));
}

void DZRURLBuilder::appendValue(const std::optional<platform::Value>& value, std::string_view queryParam) {
  if (!value) return;
  appendComponent(queryParams_ == 0 ? "?" : "&");
  ++queryParams_;
  appendComponent(queryParam);
  appendComponent("=");
  const std::string text = value->isString() ? *value->string() : value->description();
  escapeAndAppendComponent(text);
}

std::optional<std::string> DZRURLBuilder::URL() const {
  const auto schemeEnd = URLString_.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return std::nullopt;
  for (std::size_t i = 0; i < schemeEnd; ++i) {
    const char c = URLString_[i];
    // The scheme must start with a letter; digits, +, - and . are allowed only after it.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') ||
                                                                                 c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  const auto hostStart = schemeEnd + 3;
  if (hostStart >= URLString_.size() || URLString_[hostStart] == '/') return std::nullopt;
  for (unsigned char c : URLString_) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return URLString_;
}
