// Property lists written as XML. The check and the writer walk the value the same way, so whatever the
// check lets through is written, and whatever is written reads back through PropertyList.cpp unchanged
// (dates to the whole second).
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Utf8.h"
#include "platform/resources/PropertyList.h"

namespace platform::resources {
namespace {

// Seconds from 1970 to 2001, where the reader's 32-bit dates count from; it refuses both ends.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// One second in from each end, so the extremes a written date can take are -2^31+1 and 2^31-1
// seconds from 2001.
constexpr double kEarliestDate = kSecondsFrom1970To2001 + std::numeric_limits<std::int32_t>::min() + 1.0;
constexpr double kLatestDate = kSecondsFrom1970To2001 + std::numeric_limits<std::int32_t>::max() - 1.0;

Error unsupported(std::string description) {
  return Error::withDescription(kPropertyListErrorDomain, kPropertyListUnsupportedValue, std::move(description));
}

// XML 1.0 has no place for C0 controls other than tab, line feed and carriage return, nor for U+FFFE and
// U+FFFF (EF BF BE, EF BF BF); readers refuse the whole document when they meet one.
bool xmlCanCarry(std::string_view text) {
  // Invalid UTF-8 is refused first, so any 0xEF byte the loop meets leads a well-formed three-byte
  // character.
  if (!isValidUtf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // Masking the low bit matches both BE and BF with one test, i.e. U+FFFE and U+FFFF.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return false;
    }
  }
  return true;
}

// Counts every value it visits in elements across the whole walk, so the limit applies to the
// total rather than per container. The count carries over between calls to check on the same Walk.
struct Walk {
  const PropertyListLimits& limits;
  std::size_t elements = 0;

  Status check(const Value& value, std::size_t depth) {
    // Counted before the kind is examined, so containers count too: an array of 3 integers makes
    // 4.
    if (++elements > limits.maxElements) {
      return Error::withDescription(kPropertyListErrorDomain, kPropertyListTooLarge,
                                    "The value holds more than " + std::to_string(limits.maxElements) + " values");
    }
    switch (value.kind()) {
      case Value::Kind::Null: return unsupported("A property list has no null value");
      case Value::Kind::String:
        if (!xmlCanCarry(*value.string())) return unsupported("The text " + value.description() + " cannot be written");
        return Status::success();
      case Value::Kind::Date: {
        const double seconds = value.date()->secondsSince1970;
        // Written as a negated range test so that NaN, which compares false both ways, is refused
        // as well.
        if (!(seconds >= kEarliestDate && seconds <= kLatestDate)) {
          return unsupported("A date outside December 1932 to January 2069 cannot be written");
        }
        return Status::success();
      }
      case Value::Kind::Array:
      case Value::Kind::Dictionary:
        // The root container is at depth 1. With the default 64, 64 nested levels pass and the
        // 65th fails, the same count the reader's nesting checks use.
        if (depth + 1 > limits.maxDepth) {
          return Error::withDescription(kPropertyListErrorDomain, kPropertyListTooDeep,
                                        "The value nests deeper than " + std::to_string(limits.maxDepth));
        }
        if (value.isArray()) {
          for (const auto& element : *value.array()) {
            if (auto status = check(element, depth + 1); !status) return status;
          }
        } else {
          for (const auto& [key, element] : *value.dict()) {
            // Keys are checked like string values but don't add to the element count.
            if (!xmlCanCarry(key)) return unsupported("The key " + Value(key).description() + " cannot be written");
            if (auto status = check(element, depth + 1); !status) return status;
          }
        }
        return Status::success();
      // Booleans, integers, reals and data need no further check.
      default: return Status::success();
    }
  }
};

// Only &, <, > and carriage return are escaped. Quotes stay as they are, since text only ever
// lands in element content.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;  // a plain one would come back as a line feed
      default: out += c;
    }
  }
}

std::string isoDate(double secondsSince1970) {
  const auto t = static_cast<std::time_t>(std::floor(secondsSince1970));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// %.17g gives enough significant digits for a double to read back as the same value. NaN and
// infinities are spelled nan, inf and -inf.
std::string realText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return platform::format("%.17g", value);
}

// Writes one value at indent tabs and ends it with a line feed. Containers recurse one tab deeper,
// and each dictionary key gets its own line one tab in. Empty containers use the self-closing
// form, which the reader's nesting check doesn't count as a level.
void append(std::string& out, const Value& value, std::size_t indent) {
  const std::string tabs(indent, '\t');
  out += tabs;
  switch (value.kind()) {
    case Value::Kind::Null: break;  // refused by the check
    case Value::Kind::Bool: out += *value.boolean() ? "<true/>" : "<false/>"; break;
    case Value::Kind::Integer: out += "<integer>" + std::to_string(*value.integer()) + "</integer>"; break;
    case Value::Kind::Double: out += "<real>" + realText(*value.number()) + "</real>"; break;
    case Value::Kind::String:
      out += "<string>";
      appendEscaped(out, *value.string());
      out += "</string>";
      break;
    case Value::Kind::Data: out += "<data>" + platform::base64Encode(*value.data()) + "</data>"; break;
    case Value::Kind::Date: out += "<date>" + isoDate(value.date()->secondsSince1970) + "</date>"; break;
    case Value::Kind::Array:
      if (value.array()->empty()) {
        out += "<array/>";
        break;
      }
      out += "<array>\n";
      for (const auto& element : *value.array()) append(out, element, indent + 1);
      out += tabs + "</array>";
      break;
    case Value::Kind::Dictionary:
      if (value.dict()->empty()) {
        out += "<dict/>";
        break;
      }
      out += "<dict>\n";
      for (const auto& [key, element] : *value.dict()) {
        out += tabs + "\t<key>";
        appendEscaped(out, key);
        out += "</key>\n";
        append(out, element, indent + 1);
      }
      out += tabs + "</dict>";
      break;
  }
  out += "\n";
}

}  // namespace

// A fresh Walk per call, so the element count starts at zero each time.
Status checkPropertyListValue(const Value& value, PropertyListLimits limits) {
  return Walk{limits}.check(value, 0);
}

Result<std::string> xmlPropertyList(const Value& root, PropertyListLimits limits) {
  // The whole value is checked first, so no text is built for a value that would fail part way;
  // the byte limit can only be tested on the finished text.
  if (auto status = checkPropertyListValue(root, limits); !status) return status.error();
  // No document type: readers of the format need none, and it would name a definition nobody fetches.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  append(out, root, 0);
  out += "</plist>\n";
  if (out.size() > limits.maxBytes) {
    return Error::withDescription(kPropertyListErrorDomain, kPropertyListTooLarge,
                                  "The property list is larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  return out;
}

Status writePropertyListFile(const std::filesystem::path& path, const Value& root, const files::WriteOptions& options,
                             PropertyListLimits limits) {
  auto text = xmlPropertyList(root, limits);
  if (!text) return text.error();
  // Nothing is written when the value is refused or too large; how the file is replaced is left to
  // writeFileAtomically.
  auto written = files::writeFileAtomically(path, *text, options);
  if (!written) return written.error();
  return Status::success();
}

}  // namespace platform::resources
