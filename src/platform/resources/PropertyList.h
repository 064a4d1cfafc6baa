#pragma once
// Reads the property lists the application ships (XML or binary) into Values. Bad input — malformed,
// too large, nested too deeply, cyclic or exploding through shared references — gets an Error, never a
// crash. Only for our own bundled files: nothing the system receives or writes goes through here.
//
// Integers come out as 64-bit signed numbers (a stored value above 2^63-1 reads as negative); dates
// count from 1970 and must lie between December 1932 and January 2069 (outside that range: an Error).
#include <cstddef>
#include <filesystem>
#include <string_view>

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

}  // namespace platform::resources
