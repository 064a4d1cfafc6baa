#pragma once
// Random (version 4) UUIDs.
#include <array>
#include <cstdint>
#include <string>

namespace platform::process {

using UuidBytes = std::array<std::uint8_t, 16>;

UuidBytes makeUuidBytes();
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F": upper-case hexadecimal in 8-4-4-4-12 groups.
std::string uuidString(const UuidBytes& bytes);
std::string makeUuidString();

}  // namespace platform::process
