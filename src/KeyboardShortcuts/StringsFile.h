#pragma once
// The strings tables of the package's resource bundle: text files of entries
//     "key" = "value";
// with /* … */ and // comments, the escapes \" \\ \' \n \r \t \0 and \Uxxxx / \uxxxx (UTF-16 code units,
// surrogate pairs joined), and unquoted keys or values made of letters, digits and _ . - $ : /. An entry
// "key"; maps the key to itself. A UTF-8 byte-order mark at the start is skipped.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace KeyboardShortcuts {

using StringsTable = std::map<std::string, std::string, std::less<>>;

// The table; none when the text is not a strings table (the first fault rejects the whole file, so a
// damaged file never shows half its texts).
std::optional<StringsTable> parseStringsFile(std::string_view text);

}  // namespace KeyboardShortcuts
