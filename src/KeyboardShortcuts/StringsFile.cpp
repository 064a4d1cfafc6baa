/*
 * Parses the text of a strings table into a sorted map in one forward pass. Parser keeps a view of
 * the text and a byte position; parse reads entry after entry, calling skipSpaceAndComments
 * between tokens and token for each key or value, and quoted decodes escapes through hex4 and
 * appendUtf8. The first fault makes the whole result empty, and a key that appears again replaces
 * its earlier value. The view is only read during the single parseStringsFile call that owns the
 * Parser.
 */
#include "KeyboardShortcuts/StringsFile.h"

#include <cstdint>

namespace KeyboardShortcuts {
namespace {

// Encodes one code point as one to four UTF-8 bytes. Values above 0x10FFFF and lone surrogates
// become U+FFFD. For example, 0xE9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    // Skipping these three bytes before parsing means the first key is read after them, not glued
    // to them.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  // Empty text, or text that is only space and comments, reaches end of text at once and gives an
  // empty table.
  std::optional<StringsTable> parse() {
    StringsTable table;
    for (;;) {
      if (!skipSpaceAndComments()) return std::nullopt;
      if (pos_ == text_.size()) return table;
      auto key = token();
      // The entry must still have its terminating ';', so a key at end of text is a fault.
      if (!key || !skipSpaceAndComments() || pos_ == text_.size()) return std::nullopt;
      // With no '=', the value stays a copy of the key, so a "key"; entry maps the key to itself.
      std::string value = *key;
      if (text_[pos_] == '=') {
        ++pos_;
        if (!skipSpaceAndComments()) return std::nullopt;
        auto v = token();
        if (!v || !skipSpaceAndComments() || pos_ == text_.size()) return std::nullopt;
        value = std::move(*v);
      }
      if (text_[pos_] != ';') return std::nullopt;
      ++pos_;
      // Assigning through operator[] lets a later entry with the same key win over an earlier one.
      table[std::move(*key)] = std::move(value);
    }
  }

 private:
  // Bare tokens may use only these characters; anything else ends the token.
  static bool isBareChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '$' || c == ':' || c == '/';
  }

  // False for a comment that never ends.
  bool skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        // A line comment with no newline after it runs to the end of the text.
        const auto end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  std::optional<std::string> token() {
    if (pos_ == text_.size()) return std::nullopt;  // a table that ends after "="
    if (text_[pos_] == '"') return quoted();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isBareChar(text_[pos_])) ++pos_;
    // A character that is neither a quote nor a bare character (for example '=' where a key
    // belongs) gives an empty token, which is a fault.
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<std::uint32_t> hex4() {
    // Exactly four hex digits are required. For example, "00e9" builds up to 0xE9. The position
    // moves even when a digit is bad, but that fault ends the whole parse.
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> quoted() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ == text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        // The NUL is kept inside the std::string; it does not end the value.
        case '0': out += '\0'; break;
        case 'u':
        case 'U': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          std::uint32_t cp = *unit;
          if (cp >= 0xD800 && cp <= 0xDBFF && (text_.substr(pos_, 2) == "\\U" || text_.substr(pos_, 2) == "\\u")) {
            const std::size_t mark = pos_;
            pos_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              // The second escape is not a low surrogate, so parsing goes back to it and reads it
              // on its own. The lone high surrogate is then written as U+FFFD by appendUtf8.
              pos_ = mark;
            }
          }
          appendUtf8(out, cp);
          break;
        }
        // A backslash followed by a quote does not close the string here, because the closing
        // check only looks at unescaped characters.
        default: out += e;  // \" \\ \' and any other character stand for themselves
      }
    }
    return std::nullopt;  // no closing quote
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<StringsTable> parseStringsFile(std::string_view text) { return Parser(text).parse(); }

}  // namespace KeyboardShortcuts
