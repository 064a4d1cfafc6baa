/*
 * formatArgs walks the format string once. Literal text is copied. For each specifier it parses
 * the flags, width and precision, then takes the next FormatArg. Numeric conversions go to
 * snprintf with a 64-bit length modifier, while text, pointers and mismatched arguments are padded
 * by hand. The accessors of FormatArg convert between its stored kinds, so any numeric argument
 * fits any numeric conversion.
 */
#include "platform/foundation/Format.h"

#include <cstdio>

namespace platform {

// Bools and integers keep both the integer and the Value's own description; describe prefers the
// description, so %@ prints a Value as the Value prints itself while %d still formats the number.
FormatArg::FormatArg(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Integer:
      kind_ = Kind::Signed;
      s_ = v.integerValue();
      text_ = v.description();
      break;
    case Value::Kind::Double:
      kind_ = Kind::Double;
      d_ = v.doubleValue();
      text_ = v.description();
      break;
    default:
      kind_ = Kind::Text;
      text_ = v.description();
  }
}

std::int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed: return s_;
    case Kind::Unsigned: return static_cast<std::int64_t>(u_);
    // A double is truncated toward zero, so 2.9 prints as 2 under %d.
    case Kind::Double: return static_cast<std::int64_t>(d_);
    default: return 0;
  }
}

std::uint64_t FormatArg::asUnsigned() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<std::uint64_t>(s_);
    case Kind::Unsigned: return u_;
    case Kind::Double: return static_cast<std::uint64_t>(d_);
    default: return 0;
  }
}

double FormatArg::asDouble() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<double>(s_);
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Double: return d_;
    default: return 0;
  }
}

std::string FormatArg::describe() const {
  char buf[64];
  switch (kind_) {
    case Kind::Signed:
      // text_ is empty for arguments built from plain integers, so those fall back to to_string.
      if (!text_.empty()) return text_;
      return std::to_string(s_);
    case Kind::Unsigned: return std::to_string(u_);
    case Kind::Double:
      if (!text_.empty()) return text_;
      return Value(d_).description();
    case Kind::Pointer:
      std::snprintf(buf, sizeof buf, "%p", p_);
      return buf;
    case Kind::Text: return text_;
  }
  return {};
}

namespace {

// Pads with spaces up to width, on the right when the '-' flag is present and on the left
// otherwise; for example "ab" at width 5 becomes "   ab". The '0' flag has no effect here.
std::string pad(std::string s, const std::string& flags, int width) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  std::string fill(static_cast<std::size_t>(width) - s.size(), ' ');
  return flags.find('-') != std::string::npos ? s + fill : fill + s;
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    std::size_t start = i++;
    // "%%" emits one percent sign and consumes no argument.
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::string flags;
    while (i < fmt.size() && std::string_view("-+ #0'").find(fmt[i]) != std::string_view::npos) flags += fmt[i++];
    int width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    int precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision = precision * 10 + (fmt[i++] - '0');
    }
    while (i < fmt.size() && std::string_view("hlqzjtL").find(fmt[i]) != std::string_view::npos) ++i;
    // A specifier cut off by the end of the format is copied as written.
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i++];
    if (std::string_view("@diuxXocsfFeEgGpa").find(conv) == std::string_view::npos) {
      out.append(fmt.substr(start, i - start));  // not a specifier we know: keep the text as written
      continue;
    }
    // Each specifier past the last argument prints "(null)" and consumes nothing.
    if (next >= args.size()) {
      out += "(null)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // Text and pointer arguments are not numeric; under a numeric conversion they print their
    // description, padded, instead of reaching snprintf with a mismatched type.
    bool numeric = arg.kind() != FormatArg::Kind::Text && arg.kind() != FormatArg::Kind::Pointer;
    // The spec is rebuilt from the parsed parts without the skipped length modifiers, so the
    // suffix added below matches the 64-bit value passed; for example "%-5ld" becomes "%-5lld".
    std::string spec = "%" + flags + (width ? std::to_string(width) : "") +
                       (precision >= 0 ? "." + std::to_string(precision) : "");
    char buf[512];
    switch (conv) {
      case 'd':
      case 'i':
        if (!numeric) {
          out += pad(arg.describe(), flags, width);
          break;
        }
        std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), static_cast<long long>(arg.asSigned()));
        out += buf;
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (!numeric) {
          out += pad(arg.describe(), flags, width);
          break;
        }
        std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(), static_cast<unsigned long long>(arg.asUnsigned()));
        out += buf;
        break;
      case 'c':
        if (!numeric) {
          out += pad(arg.describe(), flags, width);
          break;
        }
        // %c appends the low byte of the integer and ignores width and flags.
        out += static_cast<char>(arg.asSigned());
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
        if (!numeric) {
          out += pad(arg.describe(), flags, width);
          break;
        }
        std::snprintf(buf, sizeof buf, (spec + conv).c_str(), arg.asDouble());
        out += buf;
        break;
      case 'p':
        if (arg.kind() == FormatArg::Kind::Pointer) {
          std::snprintf(buf, sizeof buf, "%p", arg.pointer());
          out += pad(buf, flags, width);
        } else {
          out += pad(arg.describe(), flags, width);
        }
        break;
      case 's':
      case '@':
      default: {
        std::string text = arg.describe();
        // Precision truncates only %s, and it counts bytes rather than characters.
        if (precision >= 0 && conv == 's' && static_cast<std::size_t>(precision) < text.size()) text.resize(precision);
        out += pad(std::move(text), flags, width);
      }
    }
  }
  return out;
}

}  // namespace platform
