// Symbol lookup and symbolization against nm and addr2line, and the separate debug files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ElfTestSupport.h"
#include "crash-reporter/capture/elf/DZRBinaryImages.h"
#include "crash-reporter/capture/elf/DZRElfFile.h"
#include "crash-reporter/capture/elf/DZRElfSymbolTable.h"
#include "crash-reporter/capture/elf/DZRElfSymbolizer.h"
#include "support/TempDir.h"

extern "C" {
// noinline keeps a real function at a fixed address. The empty asm that marks v as changed keeps
// the compiler from reducing the body to a constant.
__attribute__((noinline)) int crashElfTestFirst(int v) {
  asm volatile("" : "+r"(v));
  return v + 1;
}
__attribute__((noinline)) int crashElfTestSecond(int v) {
  asm volatile("" : "+r"(v));
  return crashElfTestFirst(v) * 2;
}
}

namespace {

// Gives lowercase hex without a 0x prefix, the form passed to addr2line.
std::string hex(std::uint64_t v) {
  std::ostringstream out;
  out << std::hex << v;
  return out.str();
}

// The image of the running process that holds the address, as the binary-images record would describe it.
DZRElfImageReference imageHolding(const void* address) {
  // Finds the image holding the address among the scanned images and returns its path, build-id,
  // base and size.
  const auto a = reinterpret_cast<std::uint64_t>(address);
  for (const auto& image : DZRBinaryImageScanLoaded()) {
    // Testing a − base < size holds base ≤ a < base+size without computing base+size, which could
    // overflow.
    if (a >= image.node.baseAddress && a - image.node.baseAddress < image.node.size) {
      return {image.path, image.buildId, image.node.baseAddress, image.node.size};
    }
  }
  // If no image holds the address, the test fails here but an empty reference is still returned,
  // so the caller goes on.
  ADD_FAILURE() << "no image holds " << address;
  return {};
}

TEST(ElfSymbols, LookupAgreesWithNmForEveryFunction) {
  struct Case {
    std::string path;
    bool dynamic;
  };
  const Case cases[] = {{std::filesystem::read_symlink("/proc/self/exe").string(), false},
                        {elftest::loadedObjectPath("libc.so"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = DZRElfFile::open(c.path);
    ASSERT_TRUE(file);
    DZRElfSymbolTable table(**file);
    // The test executable has its full symbol table, while libc has only its dynamic table.
    EXPECT_EQ(table.fromFullTable(), !c.dynamic);
    auto functions = elftest::nmFunctions(c.path, c.dynamic);
    // Requiring more than 100 functions keeps the comparison from passing on an almost empty list.
    ASSERT_GT(functions.size(), 100u);
    int checked = 0;
    for (const auto& [start, function] : functions) {
      if (function.size == 0) continue;
      // Checks the first, middle and last byte of each function. Start 0x1000 with size 0x40 gives
      // 0x1000, 0x1020 and 0x103f.
      for (std::uint64_t address : {start, start + function.size / 2, start + function.size - 1}) {
        auto match = table.lookup(address);
        ASSERT_TRUE(match) << std::hex << address;
        // A function nested in this one may hold the middle address; the ends belong to it.
        if (address != start + function.size / 2 || match->symbol->address == start) {
          ASSERT_EQ(match->symbol->address, start) << *function.names.begin() << " at " << std::hex << address;
          // names holds every name nm lists at that address, so any alias is accepted.
          EXPECT_EQ(function.names.count(match->symbol->name), 1u) << match->symbol->name;
          EXPECT_EQ(match->offset, address - start);
        }
      }
      checked++;
    }
    EXPECT_GT(checked, 100);
  }
}

TEST(ElfSymbols, SymbolizerAgreesWithAddr2lineAndNm) {
  DZRElfSymbolizer symbolizer;
  for (const void* function : {reinterpret_cast<const void*>(&crashElfTestFirst),
                               reinterpret_cast<const void*>(&crashElfTestSecond)}) {
    auto image = imageHolding(function);
    auto file = DZRElfFile::open(image.path);
    ASSERT_TRUE(file);
    // Three bytes into the function, so the lookup must cover interior addresses and report offset
    // 3.
    const auto runtime = reinterpret_cast<std::uint64_t>(function) + 3;
    // Turns a runtime address into the link-time address addr2line expects. Base 0x7f0000000000,
    // load address 0 and runtime 0x7f0000001234 give 0x1234.
    const auto linkTime = runtime - image.base + (*file)->loadAddress();
    std::istringstream reference(elftest::run({"addr2line", "-f", "-e", image.path, hex(linkTime)}));
    std::string expectedName;
    // With -f, the first line addr2line prints is the function name.
    std::getline(reference, expectedName);
    auto frame = symbolizer.symbolize(image, runtime);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->symbol, expectedName);
    EXPECT_EQ(frame->offset, 3u);
    EXPECT_EQ(frame->symbolAddress, reinterpret_cast<std::uint64_t>(function));
    // library is the image's file name only, without its folder.
    EXPECT_EQ(frame->library, std::filesystem::path(image.path).filename().string());
  }

  // libc has only its dynamic table here: exported names, as nm -D lists them.
  void* getpidAddress = dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(getpidAddress, nullptr);
  auto libc = imageHolding(getpidAddress);
  auto libcFile = DZRElfFile::open(libc.path);
  ASSERT_TRUE(libcFile);
  // getpid's link-time address must be the start of a function in nm -D, so that the offset of 1
  // is measured from it.
  const auto start = reinterpret_cast<std::uint64_t>(getpidAddress) - libc.base + (*libcFile)->loadAddress();
  auto functions = elftest::nmFunctions(libc.path, true);
  ASSERT_EQ(functions.count(start), 1u);
  auto frame = symbolizer.symbolize(libc, reinterpret_cast<std::uint64_t>(getpidAddress) + 1);
  ASSERT_TRUE(frame);
  // Several names may share getpid's address, and any of them is accepted.
  EXPECT_EQ(functions[start].names.count(frame->symbol), 1u) << frame->symbol;
  EXPECT_EQ(frame->offset, 1u);
}

TEST(ElfSymbols, FixedAddressExecutablesMapOntoTheirLinkAddresses) {
  // A non-PIE executable runs at its link-time addresses: its recorded base is its first load page.
  const std::string path = CRASH_ELF_WALK_CHILD_NO_PIE;
  auto file = DZRElfFile::open(path);
  ASSERT_TRUE(file);
  ASSERT_EQ((*file)->type(), 2 /* ET_EXEC */);
  std::uint64_t mainAddress = 0;
  for (const auto& [address, function] : elftest::nmFunctions(path, false)) {
    if (function.names.count("main")) mainAddress = address;
  }
  ASSERT_NE(mainAddress, 0u);
  DZRElfSymbolizer symbolizer;
  // The base is the file's own load address, so runtime and link-time addresses are equal and
  // mainAddress+5 is used directly.
  const DZRElfImageReference image{path, (*file)->buildIdHex(), (*file)->loadAddress(), (*file)->loadSize()};
  auto frame = symbolizer.symbolize(image, mainAddress + 5);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->symbol, "main");
  EXPECT_EQ(frame->symbolAddress, mainAddress);
  EXPECT_EQ(frame->offset, 5u);
}

TEST(ElfSymbols, RefusesImagesItCannotProve) {
  auto image = imageHolding(reinterpret_cast<const void*>(&crashElfTestFirst));
  const auto address = reinterpret_cast<std::uint64_t>(&crashElfTestFirst);
  DZRElfSymbolizer symbolizer;
  // The unchanged reference does symbolize, so each refusal below comes from the one change its
  // copy makes.
  ASSERT_TRUE(symbolizer.symbolize(image, address));

  auto rebuilt = image;
  // The copies have a 40-character id that differs from the file's, an empty id, and a path that
  // does not exist.
  rebuilt.buildId = std::string(40, '0');
  auto noId = image;
  noId.buildId.clear();
  auto moved = image;
  moved.path += ".missing";
  for (const auto& other : {rebuilt, noId, moved}) {
    EXPECT_FALSE(symbolizer.symbolize(other, address)) << other.path << " " << other.buildId;
  }
  // base+size is one past the image and base−1 is just before it; both are refused.
  EXPECT_FALSE(symbolizer.symbolize(image, image.base + image.size));
  EXPECT_FALSE(symbolizer.symbolize(image, image.base - 1));
}

TEST(ElfSymbols, FindsNamesInSeparateDebugFiles) {
  testsupport::TempDir dir("crash-elf-debug");
  auto original = DZRElfFile::open(CRASH_ELF_FIXTURE);
  ASSERT_TRUE(original);
  const std::string buildId = (*original)->buildIdHex();
  // The helper's address is taken from nm on the unstripped fixture.
  std::uint64_t helper = 0;
  for (const auto& [address, function] : elftest::nmFunctions(CRASH_ELF_FIXTURE, false)) {
    if (function.names.count("crashElfFixtureLocalHelper")) helper = address;
  }
  ASSERT_NE(helper, 0u);

  // By debug link: the stripped library names its debug file, which sits next to it.
  const std::string linked = dir.file("linked/libfixture.so");
  std::filesystem::create_directories(dir.file("linked"));
  // Keeps only the debug sections in a separate file and strips a copy of the library.
  // --add-gnu-debuglink then records the debug file's name and CRC in the stripped copy.
  elftest::run({"objcopy", "--only-keep-debug", CRASH_ELF_FIXTURE, dir.file("linked/libfixture.debug")});
  elftest::run({"strip", "--strip-all", "-o", linked, CRASH_ELF_FIXTURE});
  elftest::run({"objcopy", "--add-gnu-debuglink=" + dir.file("linked/libfixture.debug"), linked});

  // By build-id: a stripped library and a debug tree of its own.
  const std::string bare = dir.file("bare/libfixture.so");
  std::filesystem::create_directories(dir.file("bare"));
  elftest::run({"strip", "--strip-all", "-o", bare, CRASH_ELF_FIXTURE});
  const std::string root = dir.file("debug-root");
  // Builds the .build-id layout of <first two hex characters>/<rest>.debug. An id "ab12…" becomes
  // ".build-id/ab/12….debug".
  std::filesystem::create_directories(root + "/.build-id/" + buildId.substr(0, 2));
  std::filesystem::copy_file(dir.file("linked/libfixture.debug"),
                             root + "/.build-id/" + buildId.substr(0, 2) + "/" + buildId.substr(2) + ".debug");

  // Nothing is mapped at this base. The address is base + (helper − loadAddress) + 2, so the frame
  // must show the helper with offset 2.
  const std::uint64_t base = 0x10000000;
  const std::uint64_t address = base + helper - (*original)->loadAddress() + 2;
  struct Case {
    std::string path;
    std::string debugRoot;
    bool named;
  };
  const Case cases[] = {
      {linked, dir.file("empty-root"), true},
      {bare, root, true},
      {bare, dir.file("empty-root"), false},  // only the exported names are left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + c.debugRoot);
    auto stripped = DZRElfFile::open(c.path);
    ASSERT_TRUE(stripped);
    ASSERT_EQ((*stripped)->buildIdHex(), buildId);
    // Neither stripped copy has its full table, so the helper's name can only come from a debug
    // file.
    EXPECT_FALSE(DZRElfSymbolTable(**stripped).fromFullTable());
    // The symbolizer is given its debug root. "empty-root" is never created, so a build-id search
    // there finds nothing.
    DZRElfSymbolizer symbolizer(c.debugRoot);
    auto frame = symbolizer.symbolize({c.path, buildId, base, (*original)->loadSize()}, address);
    if (c.named) {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->symbol, "crashElfFixtureLocalHelper");
      EXPECT_EQ(frame->offset, 2u);
    } else {
      // Without debug info the frame may be absent or carry an exported name, but never the local
      // helper.
      EXPECT_FALSE(frame && frame->symbol == "crashElfFixtureLocalHelper");
    }
  }

  // A debug link whose CRC does not match is not used.
  elftest::writeFile(dir.file("linked/libfixture.debug"), elftest::readFile(CRASH_ELF_FIXTURE_MD5));
  auto stripped = DZRElfFile::open(linked);
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(DZRElfFindDebugFile(**stripped, linked, dir.file("empty-root")));
}

}  // namespace
