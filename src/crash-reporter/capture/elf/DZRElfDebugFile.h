#pragma once
// Separate debug files: the full symbol table of a stripped library often lives under /usr/lib/debug.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crash-reporter/capture/elf/DZRElfFile.h"

inline constexpr const char* kDZRElfDefaultDebugRoot = "/usr/lib/debug";

// The debug file of the ELF file at filePath: first <debugRoot>/.build-id/<2 hex>/<rest>.debug with the same
// build-id, then the .gnu_debuglink name next to the file, in its .debug folder, or under debugRoot plus the
// file's folder, whose CRC must match. Empty when none is found.
std::optional<std::string> DZRElfFindDebugFile(const DZRElfFile& file, const std::string& filePath,
                                               const std::string& debugRoot = kDZRElfDefaultDebugRoot);

// The CRC-32 that .gnu_debuglink records, of the whole file at path; empty when it cannot be read.
std::optional<std::uint32_t> DZRElfFileCrc32(const std::string& path);
