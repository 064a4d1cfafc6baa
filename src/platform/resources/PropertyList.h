#pragma once
// Property lists (XML or binary) as Values: the ones the application ships, and the few files it keeps in
// that format itself. Bad input — malformed, too large, nested too deeply, cyclic or exploding through
// shared references — gets an Error, never a crash.
//
// Integers come out as 64-bit signed numbers (a stored value above 2^63-1 reads as negative); dates
// count from 1970 and must lie between December 1932 and January 2069 (outside that range: an Error).
//
// Writing produces XML, the form every property-list tool reads, and refuses what reading would not give
// back: null, a date outside the range above, text that is not UTF-8 or holds a character XML cannot
// carry (control characters other than tab, line feed and carriage return; U+FFFE, U+FFFF), and anything
// past the limits. Dates are written in whole seconds, as the XML form holds them.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/files/Files.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace platform::resources {

inline constexpr const char* kPropertyListErrorDomain = "com.orvendal.platform.PropertyList";
enum PropertyListErrorCode : int {
  kPropertyListSyntax = 1,
  kPropertyListTooDeep = 2,
  kPropertyListTooLarge = 3,
  kPropertyListUnsupportedValue = 4,
  kPropertyListUnreadable = 5,
};

struct PropertyListLimits {
  std::size_t maxDepth = 64;          // nested arrays and dictionaries
  std::size_t maxBytes = 16u << 20;   // of the file
  std::size_t maxElements = 1u << 20; // values after shared references are expanded
};

Result<Value> parsePropertyList(std::string_view bytes, PropertyListLimits limits = {});
Result<Value> readPropertyListFile(const std::filesystem::path& path, PropertyListLimits limits = {});

// Whether the value can be written (kPropertyListUnsupportedValue, kPropertyListTooDeep otherwise).
Status checkPropertyListValue(const Value& value, PropertyListLimits limits = {});
// The XML property list of the value.
Result<std::string> xmlPropertyList(const Value& root, PropertyListLimits limits = {});
// Writes the XML property list of the value in one step (files::writeFileAtomically).
Status writePropertyListFile(const std::filesystem::path& path, const Value& root,
                             const files::WriteOptions& options = {}, PropertyListLimits limits = {});

}  // namespace platform::resources
