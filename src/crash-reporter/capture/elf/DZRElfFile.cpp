/*
 * Parses a 64-bit little-endian ELF file, from a read-only mapping of a path or from an owned copy
 * of bytes, into lists of segments and named sections, the page-rounded extent of its loadable
 * segments, and its build-id. Both constructors hand a unique_ptr to parse, which runs
 * parseHeaders and converts it to a shared pointer to const on success. All later lookups (section
 * data, debuglink, needed libraries, soname) read from bytes_ through fits, which keeps every
 * offset and size inside the file.
 */
#include "crash-reporter/capture/elf/DZRElfFile.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crash-reporter/capture/elf/DZRElfNotes.h"

namespace {

platform::Error elfError(DZRElfErrorCode code, const std::string& description) {
  return platform::Error::withDescription(kDZRElfErrorDomain, code, description);
}

// Subtracts instead of adding offset and size, so a huge size from a malformed header cannot wrap
// around and pass.
bool fits(std::string_view bytes, std::uint64_t offset, std::uint64_t size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
}

// memcpy copies from any alignment; callers must have checked with fits that sizeof(T) bytes exist
// at offset.
template <class T>
T readAt(std::string_view bytes, std::uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A NUL-terminated string at offset inside table; empty when it runs past the table's end.
std::string stringAt(std::string_view table, std::uint64_t offset) {
  if (offset >= table.size()) return {};
  auto rest = table.substr(offset);
  auto end = rest.find('\0');
  if (end == std::string_view::npos) return {};
  return std::string(rest.substr(0, end));
}

}  // namespace

DZRElfFile::~DZRElfFile() {
  // Only files from open have a mapping; fromBytes files own their bytes and leave mapping_ null.
  if (mapping_ != nullptr) munmap(mapping_, mappingSize_);
}

platform::Result<std::shared_ptr<const DZRElfFile>> DZRElfFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return elfError(DZRElfErrorCannotOpen, "Unable to open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return elfError(DZRElfErrorCannotOpen, "Unable to stat " + path + ": " + std::strerror(e));
  }
  // Requiring a header's worth of bytes lets parseHeaders read the ELF header at offset 0 without
  // another check, and excludes empty files, which cannot be mapped.
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return elfError(DZRElfErrorNotAFile, path + " is not a regular file of at least an ELF header's size");
  }
  void* mapping = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  int e = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) return elfError(DZRElfErrorCannotOpen, "Unable to map " + path + ": " + std::strerror(e));
  std::unique_ptr<DZRElfFile> file(new DZRElfFile);
  file->mapping_ = mapping;
  file->mappingSize_ = static_cast<std::size_t>(st.st_size);
  file->bytes_ = std::string_view(static_cast<const char*>(mapping), file->mappingSize_);
  return parse(std::move(file));
}

platform::Result<std::shared_ptr<const DZRElfFile>> DZRElfFile::fromBytes(std::string_view bytes) {
  std::unique_ptr<DZRElfFile> file(new DZRElfFile);
  file->ownedBytes_ = std::string(bytes);
  // bytes_ views the owned copy, so the caller's buffer may be freed once this returns.
  file->bytes_ = file->ownedBytes_;
  if (file->bytes_.size() < sizeof(Elf64_Ehdr)) {
    return elfError(DZRElfErrorNotAFile, "shorter than an ELF header");
  }
  return parse(std::move(file));
}

platform::Result<std::shared_ptr<const DZRElfFile>> DZRElfFile::parse(std::unique_ptr<DZRElfFile> file) {
  auto status = file->parseHeaders();
  if (!status) return status.error();
  return std::shared_ptr<const DZRElfFile>(std::move(file));
}

platform::Status DZRElfFile::parseHeaders() {
  const auto eh = readAt<Elf64_Ehdr>(bytes_, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return elfError(DZRElfErrorNotElf, "no ELF magic");
  // Other classes or byte orders are refused, since every read below assumes Elf64 structures in
  // host little-endian order.
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return elfError(DZRElfErrorUnsupported, "not a 64-bit little-endian ELF file");
  }
  type_ = eh.e_type;
  machine_ = eh.e_machine;

  // Section header table; the real count and string-table index may live in section 0.
  std::uint64_t shnum = eh.e_shnum;
  std::uint64_t shstrndx = eh.e_shstrndx;
  if (eh.e_shoff != 0) {
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(bytes_, eh.e_shoff, sizeof(Elf64_Shdr))) {
      return elfError(DZRElfErrorMalformed, "section header table lies outside the file");
    }
    const auto first = readAt<Elf64_Shdr>(bytes_, eh.e_shoff);
    // With a section count too large for e_shnum, the header stores 0 and section 0's sh_size
    // holds the real count; SHN_XINDEX likewise moves the string-table index to sh_link.
    if (shnum == 0) shnum = first.sh_size;
    if (shstrndx == SHN_XINDEX) shstrndx = first.sh_link;
    // Capping shnum by the file size first keeps shnum * sizeof(Elf64_Shdr) from overflowing
    // before fits checks it.
    if (shnum > bytes_.size() / sizeof(Elf64_Shdr) || !fits(bytes_, eh.e_shoff, shnum * sizeof(Elf64_Shdr))) {
      return elfError(DZRElfErrorMalformed, "section header table lies outside the file");
    }
  } else {
    shnum = 0;
  }
  std::vector<Elf64_Shdr> raw;
  raw.reserve(shnum);
  for (std::uint64_t i = 0; i < shnum; i++) raw.push_back(readAt<Elf64_Shdr>(bytes_, eh.e_shoff + i * sizeof(Elf64_Shdr)));

  // Program header table; PN_XNUM defers the count to section 0.
  std::uint64_t phnum = eh.e_phnum;
  // PN_XNUM works the same way for program headers; without a section 0 the count becomes 0.
  if (phnum == PN_XNUM) phnum = raw.empty() ? 0 : raw[0].sh_info;
  if (phnum > 0) {
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || phnum > bytes_.size() / sizeof(Elf64_Phdr) ||
        !fits(bytes_, eh.e_phoff, phnum * sizeof(Elf64_Phdr))) {
      return elfError(DZRElfErrorMalformed, "program header table lies outside the file");
    }
  }
  std::uint64_t low = UINT64_MAX, high = 0;
  for (std::uint64_t i = 0; i < phnum; i++) {
    const auto ph = readAt<Elf64_Phdr>(bytes_, eh.e_phoff + i * sizeof(Elf64_Phdr));
    segments_.push_back({ph.p_type, ph.p_flags, ph.p_offset, ph.p_vaddr, ph.p_filesz, ph.p_memsz, ph.p_align});
    // Empty segments and ones whose end would wrap past 2^64 are left out of the extent.
    if (ph.p_type == PT_LOAD && ph.p_memsz > 0 && ph.p_vaddr + ph.p_memsz > ph.p_vaddr) {
      low = std::min<std::uint64_t>(low, ph.p_vaddr);
      high = std::max<std::uint64_t>(high, ph.p_vaddr + ph.p_memsz);
    }
  }
  if (low != UINT64_MAX) {
    // The extent is widened to whole 4 KiB pages: a single segment at 0x1234 of size 0x100 gives
    // loadAddress 0x1000 and loadSize 0x1000.
    loadAddress_ = low & ~std::uint64_t(4095);
    loadSize_ = ((high + 4095) & ~std::uint64_t(4095)) - loadAddress_;
  }

  std::string_view names;
  // Without a usable name table every section keeps an empty name, and sectionNamed finds none.
  if (shstrndx < raw.size() && raw[shstrndx].sh_type != SHT_NOBITS &&
      fits(bytes_, raw[shstrndx].sh_offset, raw[shstrndx].sh_size)) {
    names = bytes_.substr(raw[shstrndx].sh_offset, raw[shstrndx].sh_size);
  }
  for (const auto& sh : raw) {
    sections_.push_back({stringAt(names, sh.sh_name), sh.sh_type, sh.sh_flags, sh.sh_addr, sh.sh_offset, sh.sh_size,
                         sh.sh_link, sh.sh_info, sh.sh_addralign, sh.sh_entsize});
  }

  // Build-id: note segments first (what the loader maps), else note sections (debug files).
  std::uint8_t id[kDZRElfMaxBuildIdLength];
  std::size_t idLength = 0;
  auto findIn = [&](std::uint64_t offset, std::uint64_t size, std::uint64_t align) {
    // A found id ends the search, so the first note with a build-id wins, segments before
    // sections.
    if (idLength != 0 || !fits(bytes_, offset, size)) return;
    std::string_view area = bytes_.substr(offset, size);
    // Every read the note parser makes is checked against the note area, so a bad note length
    // cannot read past it.
    auto read = [area](std::uint64_t at, void* out, std::size_t n) {
      if (!fits(area, at, n)) return false;
      std::memcpy(out, area.data() + at, n);
      return true;
    };
    idLength = DZRElfFindBuildIdNote(read, size, align, id, sizeof id);
  };
  for (const auto& s : segments_) {
    if (s.type == PT_NOTE) findIn(s.offset, s.filesz, s.align);
  }
  for (const auto& s : sections_) {
    if (s.type == SHT_NOTE) findIn(s.offset, s.size, s.addralign);
  }
  buildId_.assign(id, id + idLength);
  return platform::Status::success();
}

std::string DZRElfFile::architectureName() const {
  switch (machine_) {
    case EM_X86_64:
      return "x86_64";
    case EM_AARCH64:
      return "aarch64";
    case EM_386:
      return "i386";
    default:
      return "unknown";
  }
}

const DZRElfSection* DZRElfFile::sectionNamed(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// NOBITS sections such as .bss occupy no file bytes, so their data is empty rather than whatever
// lies at their offset.
std::string_view DZRElfFile::sectionData(const DZRElfSection& section) const {
  if (section.type == SHT_NOBITS || !fits(bytes_, section.offset, section.size)) return {};
  return bytes_.substr(section.offset, section.size);
}

std::string DZRElfFile::buildIdHex() const {
  // One spare byte leaves room for a terminator, which pop_back removes; an image without a
  // build-id gives an empty string.
  std::string hex(buildId_.size() * 2 + 1, '\0');
  DZRElfHexEncode(buildId_.data(), buildId_.size(), hex.data());
  hex.pop_back();
  return hex;
}

std::optional<DZRElfDebugLink> DZRElfFile::debugLink() const {
  const auto* section = sectionNamed(".gnu_debuglink");
  if (section == nullptr) return std::nullopt;
  auto data = sectionData(*section);
  auto end = data.find('\0');
  // An empty name or one with no terminator yields no debuglink.
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  // The CRC follows the name, padded to a multiple of four bytes.
  std::uint64_t crcAt = (end + 1 + 3) & ~std::uint64_t(3);
  if (!fits(data, crcAt, 4)) return std::nullopt;
  return DZRElfDebugLink{std::string(data.substr(0, end)), readAt<std::uint32_t>(data, crcAt)};
}

namespace {

// Values of one tag of the dynamic section, as strings of the section it links to.
std::vector<std::string> dynamicStrings(const DZRElfFile& file, std::int64_t tag) {
  std::vector<std::string> values;
  for (const auto& section : file.sections()) {
    // Only the first dynamic section with a valid string-table link is read; the break below stops
    // after it.
    if (section.type != SHT_DYNAMIC || section.link >= file.sections().size()) continue;
    const auto entries = file.sectionData(section);
    const auto strings = file.sectionData(file.sections()[section.link]);
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= entries.size(); at += sizeof(Elf64_Dyn)) {
      const auto entry = readAt<Elf64_Dyn>(entries, at);
      // DT_NULL ends the array, so padding entries after it are not read.
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == tag) values.push_back(stringAt(strings, entry.d_un.d_val));
    }
    break;
  }
  return values;
}

}  // namespace

std::vector<std::string> DZRElfFile::neededLibraries() const { return dynamicStrings(*this, DT_NEEDED); }

std::string DZRElfFile::soname() const {
  auto names = dynamicStrings(*this, DT_SONAME);
  // Only the first DT_SONAME entry counts; with none the result is empty.
  return names.empty() ? std::string() : names.front();
}
