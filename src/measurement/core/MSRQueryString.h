#pragma once
// The query-string coder of the configuration URL and of deep-link arguments, and the character
// measures of the validator (Unicode scalar values of UTF-8 text).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// key=value pairs joined by "&" in the dictionary's order; keys and values as text ("%@"),
// percent-encoded with the URL-query character set ("&", "=" and "+" stay as they are).
std::string msr_queryString(const platform::Value::Dict& dictionary);
// Arguments of a query; for a repeated key the first occurrence wins; a part without "=" maps to "".
std::map<std::string, std::string> msr_dictionaryWithHttpArgumentsString(std::string_view text);
// "+" → blank, then percent-decoding; empty when a sequence is malformed or the result is not UTF-8.
std::optional<std::string> msr_stringByUnescapingFromURLArgument(std::string_view text);
// Percent-encoding with the URL-query allowed character set.
std::string MSRPercentEncodeQueryComponent(std::string_view text);
// Percent-encoding for one path segment: "/", "?", "#" and "%" are escaped too.
std::string MSRPercentEncodePathSegment(std::string_view text);

// Number of Unicode scalar values of the UTF-8 text (invalid sequences count one each).
std::uint64_t msr_UTF32Length(std::string_view text);
// Copies whole UTF-32 little-endian characters from the start into the buffer, at most maxBytes; answers
// the number of bytes written.
std::size_t msr_getUTF32Bytes(std::string_view text, std::uint8_t* buffer, std::uint64_t maxBytes);
