// The on-disk reader against readelf, and against hostile copies of a real library.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "ElfTestSupport.h"
#include "crash-reporter/capture/elf/DZRElfFile.h"
#include "crash-reporter/capture/elf/DZRElfSymbolTable.h"
#include "support/TempDir.h"

namespace {

using elftest::readFile;
using elftest::writeFile;

// Maps success to 0, so success and each error code can be compared in one EXPECT_EQ.
std::int64_t errorCode(const platform::Result<std::shared_ptr<const DZRElfFile>>& result) {
  return result ? 0 : result.error().code;
}

// Reads everything a processing run would read; must not crash whatever the bytes are.
void exercise(const DZRElfFile& file) {
  // Looks up the midpoint of every symbol; for example, address 0x1000 with size 0x20 gives
  // 0x1010. The results are discarded: only that the reads complete matters.
  DZRElfSymbolTable table(file);
  for (const auto& symbol : table.symbols()) (void)table.lookup(symbol.address + symbol.size / 2);
  (void)file.debugLink();
  (void)file.buildIdHex();
  for (const auto& section : file.sections()) (void)file.sectionData(section);
  (void)file.neededLibraries();
  (void)file.soname();
}

// Writes the raw bytes of value at offset. The ASSERT_LE stops the write when offset plus the
// value's size would pass the end.
template <class T>
void patch(std::string& bytes, std::size_t offset, T value) {
  ASSERT_LE(offset + sizeof value, bytes.size());
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// memcpy copies the header out of the string's bytes, so no aligned access into string storage is
// needed. It requires at least sizeof(Elf64_Ehdr) bytes.
Elf64_Ehdr header(const std::string& bytes) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  return eh;
}

TEST(ElfFile, IdentifiesRealFilesLikeReadelf) {
  // A build-id of 20 bytes has 40 hex characters and one of 16 bytes has 32. A value of 0 means
  // the file has no build-id.
  struct Case {
    std::string path;
    std::size_t buildIdBytes;  // 0: none
  };
  const Case cases[] = {
      {std::filesystem::read_symlink("/proc/self/exe").string(), 20},
      {elftest::loadedObjectPath("libc.so"), 20},
      {CRASH_ELF_FIXTURE, 20},
      {CRASH_ELF_FIXTURE_MD5, 16},
      {CRASH_ELF_FIXTURE_NO_BUILD_ID, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = DZRElfFile::open(c.path);
    ASSERT_TRUE(file) << file.error().description();
    EXPECT_EQ((*file)->buildIdHex(), elftest::readelfBuildId(c.path));
    EXPECT_EQ((*file)->buildId().size(), c.buildIdBytes);
    // Every case expects x86_64, the architecture of the binaries built for these tests.
    EXPECT_EQ((*file)->architectureName(), "x86_64");
    EXPECT_GT((*file)->loadSize(), 0u);
    EXPECT_NE((*file)->sectionNamed(".text"), nullptr);

    // Linked libraries and the library's own name, as readelf -d shows them.
    std::vector<std::string> needed;
    std::string soname;
    // Takes the text between the first '[' and the last ']' of each NEEDED and SONAME line. A file
    // with no SONAME leaves the string empty, and the reader must also return empty.
    std::istringstream dynamic(elftest::run({"readelf", "-d", "-W", c.path}));
    std::string line;
    while (std::getline(dynamic, line)) {
      auto open = line.find('['), close = line.rfind(']');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string value = line.substr(open + 1, close - open - 1);
      if (line.find("(NEEDED)") != std::string::npos) needed.push_back(value);
      if (line.find("(SONAME)") != std::string::npos) soname = value;
    }
    EXPECT_EQ((*file)->neededLibraries(), needed);
    EXPECT_EQ((*file)->soname(), soname);
  }
}

TEST(ElfFile, RejectsWhatIsNotAnElfFile) {
  testsupport::TempDir dir("crash-elf");
  const std::string library = readFile(CRASH_ELF_FIXTURE);
  // Fifteen bytes cut the file inside the 16-byte ELF identification, and this gives NotAFile, the
  // same as a folder.
  writeFile(dir.file("short"), library.substr(0, 15));
  // A file of zeros of the same size lacks the magic and gives NotElf.
  writeFile(dir.file("zeros"), std::string(library.size(), '\0'));
  std::string elf32 = library;
  // Changing only the class byte to 32-bit gives Unsupported rather than NotElf.
  elf32[EI_CLASS] = ELFCLASS32;
  writeFile(dir.file("elf32"), elf32);
  std::filesystem::create_directory(dir.file("folder"));

  const std::pair<std::string, std::int64_t> cases[] = {
      {dir.file("short"), DZRElfErrorNotAFile},    {dir.file("folder"), DZRElfErrorNotAFile},
      {dir.file("missing"), DZRElfErrorCannotOpen}, {dir.file("zeros"), DZRElfErrorNotElf},
      {dir.file("elf32"), DZRElfErrorUnsupported},
  };
  for (const auto& [path, code] : cases) {
    auto file = DZRElfFile::open(path);
    EXPECT_EQ(errorCode(file), code) << path;
    // The domain is checked only on failures.
    if (!file) {
      EXPECT_EQ(file.error().domain, kDZRElfErrorDomain);
    }
  }
}

TEST(ElfFile, TruncatedOrLyingHeaderTablesGiveAnError) {
  const std::string library = readFile(CRASH_ELF_FIXTURE);
  const Elf64_Ehdr eh = header(library);
  // Halving the file must remove the section table, which only holds if the table sits in the
  // second half.
  ASSERT_GT(eh.e_shoff, library.size() / 2) << "the section table is expected near the end";
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"cut in half", [](std::string& b) { b.resize(b.size() / 2); }},
      {"last byte missing", [](std::string& b) { b.resize(b.size() - 1); }},
      {"section count lies", [](std::string& b) { patch<Elf64_Half>(b, offsetof(Elf64_Ehdr, e_shnum), 0xfff0); }},
      {"section table past the end",
       [](std::string& b) { patch<Elf64_Off>(b, offsetof(Elf64_Ehdr, e_shoff), b.size() - 16); }},
      {"section entry size lies", [](std::string& b) { patch<Elf64_Half>(b, offsetof(Elf64_Ehdr, e_shentsize), 8); }},
      {"extended section count lies",
       [&](std::string& b) {
         // An e_shnum of 0 means, by the ELF format, that the real count is in section 0's
         // sh_size. That count is set far beyond the file.
         patch<Elf64_Half>(b, offsetof(Elf64_Ehdr, e_shnum), 0);
         patch<Elf64_Xword>(b, eh.e_shoff + offsetof(Elf64_Shdr, sh_size), 0x7fffffffffffffffULL);
       }},
      {"program header count lies", [](std::string& b) { patch<Elf64_Half>(b, offsetof(Elf64_Ehdr, e_phnum), 0xfff0); }},
      {"program header table wraps around",
       [](std::string& b) { patch<Elf64_Off>(b, offsetof(Elf64_Ehdr, e_phoff), ~Elf64_Off(0) - 8); }},
  };
  for (const auto& c : cases) {
    std::string bytes = library;
    c.damage(bytes);
    // fromBytes reads from memory, so each damaged copy needs no file on disk.
    auto file = DZRElfFile::fromBytes(bytes);
    EXPECT_EQ(errorCode(file), DZRElfErrorMalformed) << c.name;
  }
}

TEST(ElfFile, DamagedTablesInsideAValidFileNeverCrash) {
  const std::string library = readFile(CRASH_ELF_FIXTURE);
  auto original = DZRElfFile::fromBytes(library);
  ASSERT_TRUE(original);
  const Elf64_Ehdr eh = header(library);

  // Every prefix of the file, at a step that crosses each table: an error or a usable reader.
  for (std::size_t length = 0; length < library.size(); length += 37) {
    auto file = DZRElfFile::fromBytes(library.substr(0, length));
    if (file) exercise(**file);
  }

  // Each section's offset, size, link and name pushed out of range in turn.
  const auto& sections = (*original)->sections();
  for (std::size_t i = 0; i < sections.size(); i++) {
    // Byte offset of section header i. Elf64_Shdr is 64 bytes, so i = 2 gives e_shoff + 128.
    const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
    for (int field = 0; field < 4; field++) {
      // Each of the four fields is damaged on a fresh copy, so each bad value is seen alone.
      std::string bytes = library;
      switch (field) {
        case 0: patch<Elf64_Off>(bytes, at + offsetof(Elf64_Shdr, sh_offset), ~Elf64_Off(0) - 4); break;
        case 1: patch<Elf64_Xword>(bytes, at + offsetof(Elf64_Shdr, sh_size), ~Elf64_Xword(0)); break;
        case 2: patch<Elf64_Word>(bytes, at + offsetof(Elf64_Shdr, sh_link), 0xffffffff); break;
        case 3: patch<Elf64_Word>(bytes, at + offsetof(Elf64_Shdr, sh_name), 0xfffffff0); break;
      }
      auto file = DZRElfFile::fromBytes(bytes);
      // Bad section entries, unlike bad header tables, must still open; only the later reads meet
      // them.
      ASSERT_TRUE(file) << "section " << i << " field " << field;
      exercise(**file);
    }
  }

  // Notes whose sizes run past their segment, and a section-name table index out of range.
  std::string bytes = library;
  for (const auto& segment : (*original)->segments()) {
    if (segment.type != PT_NOTE) continue;
    // The first two words of a note header are its name size and its description size, and both
    // are set near their maximum.
    patch<Elf64_Word>(bytes, segment.offset, 0xfffffff0);
    patch<Elf64_Word>(bytes, segment.offset + 4, 0xfffffff0);
  }
  // With the section-name table index out of range, no section name resolves, so .text is not
  // found.
  patch<Elf64_Half>(bytes, offsetof(Elf64_Ehdr, e_shstrndx), 0xfeff);
  auto file = DZRElfFile::fromBytes(bytes);
  ASSERT_TRUE(file);
  exercise(**file);
  EXPECT_EQ((*file)->sectionNamed(".text"), nullptr);
}

}  // namespace
