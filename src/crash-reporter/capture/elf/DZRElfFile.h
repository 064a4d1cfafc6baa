#pragma once
// Reader of ELF files on disk, used at the next launch to identify and symbolize the images of a crashed
// run. Every file is treated as hostile: each table is bounds-checked against the file before it is used,
// and a truncated or inconsistent file gives an error, never a read outside the mapping.
// 64-bit little-endian files only (what this program runs as).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"

inline constexpr const char* kDZRElfErrorDomain = "com.dazuvazorir.elf";
enum DZRElfErrorCode : std::int64_t {
  DZRElfErrorCannotOpen = 1,    // open, stat or map failed
  DZRElfErrorNotAFile = 2,      // not a regular file, or shorter than an ELF header
  DZRElfErrorNotElf = 3,        // no ELF magic
  DZRElfErrorUnsupported = 4,   // not 64-bit little-endian
  DZRElfErrorMalformed = 5,     // a header table lies outside the file or is inconsistent
};

struct DZRElfSegment {
  std::uint32_t type = 0, flags = 0;
  std::uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0, align = 0;
};

struct DZRElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0, addr = 0, offset = 0, size = 0;
  std::uint32_t link = 0, info = 0;
  std::uint64_t addralign = 0, entsize = 0;
};

struct DZRElfDebugLink {
  std::string fileName;
  std::uint32_t crc = 0;
};

class DZRElfFile {
 public:
  // Maps the file read-only.
  static platform::Result<std::shared_ptr<const DZRElfFile>> open(const std::string& path);
  // Parses a copy of bytes held in memory (fixtures, fuzzing).
  static platform::Result<std::shared_ptr<const DZRElfFile>> fromBytes(std::string_view bytes);

  ~DZRElfFile();
  DZRElfFile(const DZRElfFile&) = delete;
  DZRElfFile& operator=(const DZRElfFile&) = delete;

  std::uint16_t type() const { return type_; }        // ET_EXEC, ET_DYN, ...
  std::uint16_t machine() const { return machine_; }  // EM_X86_64, ...
  // "x86_64", "aarch64", "i386", or "unknown".
  std::string architectureName() const;

  const std::vector<DZRElfSegment>& segments() const { return segments_; }
  const std::vector<DZRElfSection>& sections() const { return sections_; }
  const DZRElfSection* sectionNamed(std::string_view name) const;
  // The section's bytes; empty for SHT_NOBITS or a section that does not lie inside the file.
  std::string_view sectionData(const DZRElfSection& section) const;

  // Raw bytes of the GNU build-id note (from the note segments, else the note sections); empty when none.
  const std::vector<std::uint8_t>& buildId() const { return buildId_; }
  std::string buildIdHex() const;

  std::optional<DZRElfDebugLink> debugLink() const;

  // The DT_NEEDED names of the dynamic section, in order, and its DT_SONAME (empty when absent).
  std::vector<std::string> neededLibraries() const;
  std::string soname() const;

  // The page of the lowest PT_LOAD address and the whole-page span of all PT_LOAD segments: what the image
  // table records as an image's base and size, so runtime = link-time - loadAddress() + base.
  std::uint64_t loadAddress() const { return loadAddress_; }
  std::uint64_t loadSize() const { return loadSize_; }

  std::string_view bytes() const { return bytes_; }

 private:
  DZRElfFile() = default;
  static platform::Result<std::shared_ptr<const DZRElfFile>> parse(std::unique_ptr<DZRElfFile> file);
  platform::Status parseHeaders();

  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  std::string ownedBytes_;
  std::string_view bytes_;
  std::uint16_t type_ = 0, machine_ = 0;
  std::vector<DZRElfSegment> segments_;
  std::vector<DZRElfSection> sections_;
  std::vector<std::uint8_t> buildId_;
  std::uint64_t loadAddress_ = 0, loadSize_ = 0;
};
