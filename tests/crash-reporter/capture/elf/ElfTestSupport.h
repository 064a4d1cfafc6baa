#pragma once
// Helpers of the ELF tests: the system's binutils as the reference, and hostile copies of real files.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace elftest {

// Standard output of the command; the test fails when it does not exit with 0.
std::string run(const std::vector<std::string>& argv);

// The build-id that `readelf -n` shows for the file; empty when it shows none.
std::string readelfBuildId(const std::string& path);

// Defined function symbols with a size, from `nm -S --defined-only` (dynamic: `nm -D`): address -> names.
struct NmFunction {
  std::uint64_t size = 0;
  std::set<std::string> names;
};
std::map<std::uint64_t, NmFunction> nmFunctions(const std::string& path, bool dynamic);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// The path of the loaded object whose file name starts with prefix (e.g. "libc.so"), from /proc/self/maps.
std::string loadedObjectPath(const std::string& prefix);

}  // namespace elftest
