// The normal-time image reader: the same answer as the safe reader for every loaded image, and for a note
// segment that cannot be read whole.
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crash-reporter/capture/elf/DZRElfLoadedImage.h"

namespace {

// dl_iterate_phdr gives each loaded object's load bias, program header address and count; both
// readers get exactly these inputs and must agree on success and on every result field.
TEST(LoadedImage, EveryLoadedImageReadsAsTheSafeReaderReadsIt) {
  struct Context {
    int images = 0;
    int withBuildId = 0;
  } context;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* c = static_cast<Context*>(data);
        const auto phdr = reinterpret_cast<std::uint64_t>(info->dlpi_phdr);
        DZRElfMemoryImage safe, loaded;
        const bool safeOk = DZRElfReadMemoryImage(info->dlpi_addr, phdr, info->dlpi_phnum, &safe);
        EXPECT_EQ(DZRElfReadLoadedImage(info->dlpi_addr, phdr, info->dlpi_phnum, &loaded), safeOk);
        EXPECT_EQ(loaded.base, safe.base) << info->dlpi_name;
        EXPECT_EQ(loaded.size, safe.size) << info->dlpi_name;
        EXPECT_EQ(loaded.loadBias, safe.loadBias) << info->dlpi_name;
        EXPECT_EQ(loaded.ehFrameHdr, safe.ehFrameHdr) << info->dlpi_name;
        EXPECT_EQ(loaded.buildIdLength, safe.buildIdLength) << info->dlpi_name;
        // The whole buffer is compared, not just buildIdLength bytes, so both readers must also
        // leave the unused tail identical.
        EXPECT_EQ(std::memcmp(loaded.buildId, safe.buildId, sizeof safe.buildId), 0) << info->dlpi_name;
        c->images++;
        if (safe.buildIdLength > 0) c->withBuildId++;
        // Returning 0 keeps dl_iterate_phdr going through every object.
        return 0;
      },
      &context);
  // Minimum counts, so the test cannot pass with no images or no build-ids compared.
  EXPECT_GE(context.images, 3);
  EXPECT_GE(context.withBuildId, 2);
}

// A made-up image of two pages: program headers at the start of the first, the same build-id note at the end
// of the first and at the start of the second; its note segment points at one of them.
struct TwoPageImage {
  static constexpr std::uint8_t kId[4] = {0xde, 0xad, 0xbe, 0xef};
  static constexpr std::uint64_t kNoteSize = 20;
  std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Mapped in the member initialiser; the constructor and the test both check MAP_FAILED before
  // using it.
  char* memory = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));

  TwoPageImage() {
    if (memory == MAP_FAILED) return;
    // One PT_LOAD at offset and vaddr 0 spanning both pages, so with the bias at the mapping's
    // start the image is exactly the two pages the test expects as base and size.
    reinterpret_cast<Elf64_Phdr*>(memory)[0] = Elf64_Phdr{PT_LOAD, PF_R, 0, 0, 0, 2 * page, 2 * page, page};
    // Note header: namesz 4 for "GNU\0", descsz 4, type; 12 header bytes + 4 name + 4 descriptor =
    // 20 = kNoteSize.
    const std::uint32_t header[3] = {4, sizeof kId, NT_GNU_BUILD_ID};
    // One copy ends exactly at the page boundary (at page - 20) and one starts exactly on it.
    for (std::uint64_t at : {page - kNoteSize, page}) {
      std::memcpy(memory + at, header, sizeof header);
      std::memcpy(memory + at + 12, "GNU", 4);
      std::memcpy(memory + at + 16, kId, sizeof kId);
    }
  }
  ~TwoPageImage() {
    if (memory != MAP_FAILED) ::munmap(memory, 2 * page);
  }
  std::uint64_t bias() const { return reinterpret_cast<std::uint64_t>(memory); }
  void setNoteSegment(std::uint64_t at, std::uint64_t size) {
    // Slot 1 follows the PT_LOAD; the readers are called with phnum 2, so this must be set before
    // each read.
    reinterpret_cast<Elf64_Phdr*>(memory)[1] = Elf64_Phdr{PT_NOTE, PF_R, at, at, at, size, size, 4};
  }
};

TEST(LoadedImage, NoteSegmentThatCannotBeReadWholeAnswersAsTheSafeReader) {
  TwoPageImage image;
  ASSERT_NE(image.memory, MAP_FAILED);
  const std::uint64_t endOfFirst = image.page - TwoPageImage::kNoteSize;
  struct Case {
    std::uint64_t noteAt, segmentSize;
    bool secondPageReadable, buildIdFound;
  } cases[] = {
      {endOfFirst, TwoPageImage::kNoteSize, true, true},
      {endOfFirst, TwoPageImage::kNoteSize, false, true},
      {endOfFirst, 2 * TwoPageImage::kNoteSize, false, true},  // runs onto the unreadable page: read piecewise
      {image.page, TwoPageImage::kNoteSize, false, false},     // the note itself is unreadable
  };
  for (const auto& c : cases) {
    image.setNoteSegment(c.noteAt, c.segmentSize);
    // Each case sets the second page's protection, and the end of the loop restores read/write for
    // the next case.
    ASSERT_EQ(::mprotect(image.memory + image.page, image.page, c.secondPageReadable ? PROT_READ : PROT_NONE), 0);
    DZRElfMemoryImage safe, loaded;
    // Bias and program header address are both the mapping's start, because the headers sit at
    // offset 0.
    ASSERT_TRUE(DZRElfReadMemoryImage(image.bias(), image.bias(), 2, &safe));
    ASSERT_TRUE(DZRElfReadLoadedImage(image.bias(), image.bias(), 2, &loaded));
    EXPECT_EQ(loaded.base, image.bias());
    EXPECT_EQ(loaded.size, 2 * image.page);
    // Third case: the note sits at page - 20, but the 40-byte segment ends on the PROT_NONE page,
    // so the segment cannot be read in one piece; the note lies wholly in the first page, so the
    // id is still found. Fourth case: the note starts on the unreadable page, so no id is found.
    EXPECT_EQ(loaded.buildIdLength, c.buildIdFound ? sizeof TwoPageImage::kId : 0u) << c.noteAt << " " << c.segmentSize;
    EXPECT_EQ(safe.buildIdLength, loaded.buildIdLength);
    EXPECT_EQ(std::memcmp(loaded.buildId, safe.buildId, sizeof safe.buildId), 0);
    ASSERT_EQ(::mprotect(image.memory + image.page, image.page, PROT_READ | PROT_WRITE), 0);
  }
}

}  // namespace
