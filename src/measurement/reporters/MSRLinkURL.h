#pragma once
// The few things the campaign-link code needs to know about a URL: whether a string forms one (RFC 3986
// characters, well-formed percent escapes, a scheme), its absolute string and its query.
#include <optional>
#include <string>
#include <string_view>

class MSRLinkURL {
 public:
  // None when the text does not form a URL.
  static std::optional<MSRLinkURL> parse(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  // The part after the first "?" and before a "#"; empty when there is none.
  std::string query() const;

 private:
  explicit MSRLinkURL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
