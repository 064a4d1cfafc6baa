#pragma once
// Whether bytes are well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF. Text that leaves the process in a format that requires UTF-8 is checked first.
#include <string_view>

namespace platform {

bool isValidUtf8(std::string_view s);

}  // namespace platform
