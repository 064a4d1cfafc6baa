/*
 * Builds the reference data for the ELF tests from the system's binutils and from the process's
 * own memory map. run starts a command through testsupport::runProcess and returns its standard
 * output, which readelfBuildId and nmFunctions then parse line by line. readFile and writeFile
 * move whole files as raw bytes. loadedObjectPath reads /proc/self/maps through readFile.
 */
#include "ElfTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"

namespace elftest {

std::string run(const std::vector<std::string>& argv) {
  auto result = testsupport::runProcess(argv);
  // EXPECT rather than ASSERT: a bad exit is recorded, but the output is still returned, so
  // callers parse whatever the command printed.
  EXPECT_TRUE(result.exitedWith(0)) << argv[0] << ": " << result.describe();
  return result.out;
}

std::string readelfBuildId(const std::string& path) {
  std::istringstream in(run({"readelf", "-n", path}));
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("Build ID: ");
    // 10 is the length of "Build ID: ", so the rest of the line is the hex id; the first such line
    // wins.
    if (at != std::string::npos) return line.substr(at + 10);
  }
  return {};
}

std::map<std::uint64_t, NmFunction> nmFunctions(const std::string& path, bool dynamic) {
  std::vector<std::string> argv{"nm", "-S", "--defined-only"};
  if (dynamic) argv.push_back("-D");
  argv.push_back(path);
  std::map<std::uint64_t, NmFunction> functions;
  std::istringstream in(run(argv));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, size, type, name;
    if (!(fields >> address >> size >> type >> name)) continue;  // symbols without a size have 3 fields
    // Only text (T/t), weak (W) and indirect-function (i) symbols count; data and other kinds are
    // dropped.
    if (type != "T" && type != "t" && type != "W" && type != "i") continue;
    // Aliases at one address share an entry: the largest size wins, and each name is kept once
    // without its "@version" suffix, so "memcpy@@GLIBC_2.14" is stored as "memcpy".
    auto& f = functions[std::stoull(address, nullptr, 16)];
    f.size = std::max<std::uint64_t>(f.size, std::stoull(size, nullptr, 16));
    f.names.insert(name.substr(0, name.find('@')));
  }
  return functions;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string loadedObjectPath(const std::string& prefix) {
  std::istringstream in(readFile("/proc/self/maps"));
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    // The pathname in a maps line starts at its first '/'; anonymous mappings and entries such as
    // [stack] have none and are skipped.
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    auto name = path.substr(path.rfind('/') + 1);
    // rfind(prefix, 0) == 0 tests whether the file name starts with prefix, so "libc.so" matches
    // "libc.so.6"; the first mapping in maps order is returned.
    if (name.rfind(prefix, 0) == 0) return path;
  }
  return {};
}

}  // namespace elftest
