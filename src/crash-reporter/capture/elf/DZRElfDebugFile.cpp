/*
 * Finds the separate debug file of an ELF file and computes the CRC-32 that .gnu_debuglink checks.
 * The build-id path is tried first and accepted only when the opened file's build-id is identical;
 * otherwise the debuglink name is tried in three folders, each candidate accepted only when its
 * whole-file CRC matches the recorded one.
 */
#include "crash-reporter/capture/elf/DZRElfDebugFile.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

std::optional<std::uint32_t> DZRElfFileCrc32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // zlib's starting value for a fresh CRC, which is the same checksum .gnu_debuglink stores.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> buffer(1 << 16);
  // The last read hits end of file with gcount holding the partial chunk, which is still added
  // before the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto n = in.gcount();
    if (n > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
  }
  // bad() marks a read error, which end of file alone does not set.
  if (in.bad()) return std::nullopt;
  return static_cast<std::uint32_t>(crc);
}

std::optional<std::string> DZRElfFindDebugFile(const DZRElfFile& file, const std::string& filePath,
                                               const std::string& debugRoot) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string id = file.buildIdHex();
  // For build-id "abcd12", the candidate is <debugRoot>/.build-id/ab/cd12.debug; ids of two or
  // fewer hex digits have no rest to name a file.
  if (id.size() > 2) {
    std::string candidate = debugRoot + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    auto debug = DZRElfFile::open(candidate);
    if (debug && (*debug)->buildIdHex() == id) return candidate;
  }
  auto link = file.debugLink();
  // A name holding a slash is refused, so the name cannot point outside the three folders below.
  if (!link || link->fileName.find('/') != std::string::npos) return std::nullopt;
  // Symlinks are resolved so the folders searched are those of the real file; on failure the path
  // is used as given.
  fs::path own = fs::weakly_canonical(fs::path(filePath), ec);
  if (ec) own = fs::path(filePath);
  const fs::path folder = own.parent_path();
  const fs::path candidates[] = {folder / link->fileName, folder / ".debug" / link->fileName,
                                 fs::path(debugRoot + folder.string()) / link->fileName};
  for (const auto& candidate : candidates) {
    // The file itself is skipped, since it carries the debuglink section and could otherwise be
    // returned as its own debug file.
    if (fs::equivalent(candidate, own, ec)) continue;
    if (!fs::is_regular_file(candidate, ec)) continue;
    auto crc = DZRElfFileCrc32(candidate.string());
    if (crc && *crc == link->crc) return candidate.string();
  }
  return std::nullopt;
}
