/*
 * FormatArg captures one argument as a tagged record: a kind plus a signed, unsigned, double, text
 * or pointer slot. format wraps each argument in one and hands the list to formatArgs. Constructor
 * overloads choose the conversion at compile time, so an argument type with no matching
 * constructor fails to compile.
 */
#pragma once
// A type-safe printf for the system's format strings, which are kept verbatim as constants. "%@" prints
// the description of its argument; a specifier that does not fit its argument prints the argument as
// "%@" would, never undefined behaviour. Missing arguments print as "(null)".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Double, Text, Pointer };

  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  FormatArg(I i) {
    // bool counts as signed, so under %d it formats as 0 or 1.
    if constexpr (std::is_signed_v<I> || std::is_same_v<I, bool>) {
      kind_ = Kind::Signed;
      s_ = static_cast<std::int64_t>(i);
    } else {
      kind_ = Kind::Unsigned;
      u_ = static_cast<std::uint64_t>(i);
    }
  }
  // Enums format as their underlying integer.
  template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
  FormatArg(E e) : FormatArg(static_cast<std::underlying_type_t<E>>(e)) {}
  FormatArg(double d) : kind_(Kind::Double), d_(d) {}
  FormatArg(float d) : kind_(Kind::Double), d_(d) {}
  // A null C string becomes the text "(null)" instead of being read.
  FormatArg(const char* s) : kind_(Kind::Text), text_(s ? s : "(null)") {}
  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const Value& v);
  FormatArg(const Error& e) : kind_(Kind::Text), text_(e.description()) {}
  FormatArg(const void* p) : kind_(Kind::Pointer), p_(p) {}
  FormatArg(std::nullptr_t) : kind_(Kind::Text), text_("(null)") {}
  // An empty optional or a null shared_ptr prints "(null)"; otherwise the pointee is converted by
  // whichever overload fits it.
  template <class T>
  FormatArg(const std::optional<T>& o) : FormatArg(o ? FormatArg(*o) : FormatArg(nullptr)) {}
  template <class T>
  FormatArg(const std::shared_ptr<T>& p) : FormatArg(p ? FormatArg(*p) : FormatArg(nullptr)) {}
  // Any object that describes itself.
  template <class T, class = decltype(std::declval<const T&>().description())>
  FormatArg(const T& object) : kind_(Kind::Text), text_(object.description()) {}

  Kind kind() const { return kind_; }
  std::int64_t asSigned() const;
  std::uint64_t asUnsigned() const;
  double asDouble() const;
  std::string describe() const;
  const std::string& text() const { return text_; }
  const void* pointer() const { return p_; }

 private:
  // Only the slot matching kind_ is set; the others keep their zero defaults.
  Kind kind_ = Kind::Text;
  std::int64_t s_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string text_;
  const void* p_ = nullptr;
};

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace platform
