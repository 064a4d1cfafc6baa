// Unwind tables that lie, are cut short or loop: the walk ends cleanly at the frame it cannot leave. One
// valid header + CIE + FDE is built per case and then broken in one place.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CfiFixtures.h"
#include "crash-reporter/capture/unwind/DZRUnwind.h"
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

using namespace crash_unwind;
using unwindtest::Bytes;
using unwindtest::put32;

namespace {

// These are globals because the image lookup is a plain function pointer with no context. Each
// test sets them before installing findFakeImage.
DZRUnwindImage fakeImage;
std::uint64_t fakeCodeStart = 0;

// Claims only the 0x100 bytes from fakeCodeStart, which matches spec.pcRange. Any other address,
// such as a bogus return address, finds no image, so the walk ends there.
bool findFakeImage(std::uintptr_t address, DZRUnwindImage* image) {
  if (address < fakeCodeStart || address >= fakeCodeStart + 0x100) return false;
  *image = fakeImage;
  return true;
}

// Byte offsets into the built table that the breakIt callbacks use to find what they corrupt.
struct Layout {
  std::size_t header;  // the header's size; the CIE starts here
  std::size_t fde;
};

struct HostileCase {
  const char* name;
  // Changes the spec before anything is built; it is null when the defaults are used.
  std::function<void(unwindtest::CfiSpec&)> configure;
  // Corrupts the built bytes or the image record after they are set up; it is null when nothing is
  // broken.
  std::function<void(Bytes&, const Layout&, DZRUnwindImage&)> breakIt;
  std::uint32_t frames;  // the walk's length: 2 when the tables still work, 1 when they cannot be used
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

class HostileTablesTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  // Removes the lookup hook after each case, so no later test calls a lookup that describes a
  // buffer already freed.
  void TearDown() override { DZRUnwindSetFindImageFunction(nullptr); }
};

TEST_P(HostileTablesTest, WalkEndsCleanly) {
  const HostileCase& c = GetParam();
  Bytes table;
  table.reserve(4096);  // keeps the data where the relative header entries point
  // The fake code range starts 1 MiB past the buffer, so it never overlaps the table bytes. It is
  // only looked up, never executed.
  fakeCodeStart = reinterpret_cast<std::uint64_t>(table.data()) + 0x100000;
  unwindtest::CfiSpec spec;
  spec.pcStart = fakeCodeStart;
  spec.pcRange = 0x100;
  if (c.configure) c.configure(spec);
  Layout layout;
  // Returns the header's size, which is also the CIE's offset.
  layout.header = unwindtest::buildHeaderAndCfi(table, spec);
  std::uint32_t fdeOffset;
  // The FDE's offset is taken from the 32-bit word at byte 16 of the built header, the same word
  // that EntryPointsOutsideTheTables overwrites. memcpy avoids an unaligned read.
  std::memcpy(&fdeOffset, table.data() + 16, 4);
  layout.fde = fdeOffset;
  // Fails if building reallocated the buffer; fakeCodeStart and the header's relative entries
  // would then point at the old memory.
  ASSERT_EQ(reinterpret_cast<std::uint64_t>(table.data()) + 0x100000, fakeCodeStart);
  fakeImage = DZRUnwindImage{};
  fakeImage.loadAddress = fakeCodeStart;
  fakeImage.ehFrameHdr = reinterpret_cast<std::uintptr_t>(table.data());
  fakeImage.ehFrameHdrSize = layout.header;
  // The tables span the whole buffer, with the header at its start, so the bounds checks see every
  // byte that was built.
  fakeImage.tablesStart = fakeImage.ehFrameHdr;
  fakeImage.tablesEnd = fakeImage.ehFrameHdr + table.size();
  // Runs after the image is filled in, so a case can shrink the header size or overwrite bytes and
  // nothing rebuilds them.
  if (c.breakIt) c.breakIt(table, layout, fakeImage);
  DZRUnwindSetFindImageFunction(findFakeImage);

  // The first word lies inside the claimed range at offset 0x10, and the zeros after it give the
  // walk nothing further to follow.
  std::array<std::uint64_t, 4> stack = {fakeCodeStart + 0x10, 0, 0, 0};
  DZRThreadState state{};
  // Offset 4 lies inside both the image and the FDE. PcOutsideTheFdeRange shrinks the FDE to 2
  // bytes, so the same pc then falls outside it.
  state.words[kRip] = fakeCodeStart + 4;
  state.words[kRsp] = reinterpret_cast<std::uint64_t>(stack.data());
  state.words[kRbp] = 0;  // no frame-pointer fallback to hide a failed table
  DZRUnwindContext cursor;
  // Set-up must succeed even with broken tables; the damage shows only as a shorter walk.
  ASSERT_TRUE(DZRUnwindInit(&cursor, &state));
  // Counts successful steps; the loop stops at 10 so a table that keeps producing frames cannot
  // hang the test.
  std::uint32_t frames = 0;
  while (frames < 10 && DZRUnwindNextFrame(&cursor)) ++frames;
  EXPECT_EQ(frames, c.frames);
  // A two-frame walk must have crossed through the call-frame rules, not through some fallback.
  if (c.frames == 2) {
    EXPECT_EQ(DZRUnwindGetFrameMethod(&cursor), kUnwindMethodCFI);
  }
}

// Overwrites 4 bytes at the given offset, used to plant false lengths, counts and pointers.
void setU32(Bytes& b, std::size_t at, std::uint32_t v) { put32(b, at, v); }

INSTANTIATE_TEST_SUITE_P(
    Tables, HostileTablesTest,
    ::testing::Values(
        HostileCase{"Valid", nullptr, nullptr, 2},
        HostileCase{"AugmentationWithPersonalityAndLsda",
                    [](auto& s) {
                      // A valid CIE with a personality and an LSDA must still parse, with the
                      // extra augmentation data skipped, giving a two-frame walk.
                      s.augmentation = "zRPL";
                      s.extraAugmentationData = {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x1b};
                    },
                    nullptr, 2},
        HostileCase{"SignalFrameAugmentation", [](auto& s) { s.augmentation = "zRS"; }, nullptr, 2},
        HostileCase{"Version3", [](auto& s) { s.version = 3; }, nullptr, 2},
        HostileCase{"LyingEntryCountFallsBackToScanningTheTable", nullptr,
                    [](Bytes& b, const Layout&, DZRUnwindImage&) { setU32(b, 8, 0x7fffffff); }, 2},
        HostileCase{"UnsortedHeaderFallsBackToScanningTheTable", nullptr,
                    [](Bytes& b, const Layout&, DZRUnwindImage&) { b[3] = 0xff; }, 2},
        HostileCase{"HeaderCutShort", nullptr, [](Bytes&, const Layout&, DZRUnwindImage& i) { i.ehFrameHdrSize = 3; },
                    1},
        HostileCase{"HeaderVersion2", nullptr, [](Bytes& b, const Layout&, DZRUnwindImage&) { b[0] = 2; }, 1},
        HostileCase{"HeaderOutsideTheTables", nullptr,
                    [](Bytes&, const Layout&, DZRUnwindImage& i) { i.ehFrameHdrSize = 1 << 20; }, 1},
        HostileCase{"EntryPointsOutsideTheTables", nullptr,
                    [](Bytes& b, const Layout&, DZRUnwindImage&) { setU32(b, 16, 0x7ffffff0); }, 1},
        HostileCase{"FdeLengthBeyondTheTables", nullptr,
                    [](Bytes& b, const Layout& l, DZRUnwindImage&) { setU32(b, l.fde, 0x7ffffff0); }, 1},
        HostileCase{"FdeLength64BitBeyondTheTables", nullptr,
                    [](Bytes& b, const Layout& l, DZRUnwindImage&) { setU32(b, l.fde, 0xffffffff); }, 1},
        HostileCase{"FdeLengthZero", nullptr,
                    [](Bytes& b, const Layout& l, DZRUnwindImage&) { setU32(b, l.fde, 0); }, 1},
        HostileCase{"CiePointerAtTheFdeItself", nullptr,
                    [](Bytes& b, const Layout& l, DZRUnwindImage&) { setU32(b, l.fde + 4, 4); }, 1},
        HostileCase{"CiePointerBeforeTheTables", nullptr,
                    [](Bytes& b, const Layout& l, DZRUnwindImage&) { setU32(b, l.fde + 4, l.fde + 4 + 64); }, 1},
        HostileCase{"CieLengthBeyondTheTables", nullptr,
                    [](Bytes& b, const Layout& l, DZRUnwindImage&) { setU32(b, l.header, 0x7ffffff0); }, 1},
        HostileCase{"CieEndsInsideItsAugmentationString", nullptr,
                    [](Bytes& b, const Layout& l, DZRUnwindImage&) { setU32(b, l.header, 7); }, 1},
        HostileCase{"AugmentationDataLongerThanTheRecord", nullptr,
                    [](Bytes& b, const Layout& l, DZRUnwindImage&) { b[l.header + 4 + 4 + 1 + 3 + 3] = 0x7f; }, 1},
        HostileCase{"EndlessLeb128",
                    [](auto& s) { s.cieInstructions = Bytes{0x0e, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                            0x80, 0x80, 0x80, 0x80}; },
                    nullptr, 1},
        HostileCase{"CieVersion2", [](auto& s) { s.version = 2; }, nullptr, 1},
        HostileCase{"CieVersion4", [](auto& s) { s.version = 4; }, nullptr, 1},
        HostileCase{"AugmentationEh", [](auto& s) { s.augmentation = "eh"; }, nullptr, 1},
        HostileCase{"UnknownAugmentationEntry", [](auto& s) { s.augmentation = "zRX"; }, nullptr, 1},
        HostileCase{"UnreadableIndirectPersonality",
                    [](auto& s) {
                      // A personality pointer that must be read through memory that cannot be read
                      // makes the CIE unusable, so the walk stops at one frame.
                      s.augmentation = "zRP";
                      s.extraAugmentationData = {0x80, 0x10, 0, 0, 0, 0, 0, 0, 0};
                    },
                    nullptr, 1},
        HostileCase{"ExpressionBlockLongerThanTheRecord", [](auto& s) { s.fdeInstructions = {0x0f, 0x7f, 0x77}; },
                    nullptr, 1},
        HostileCase{"CfaExpressionLoops", [](auto& s) { s.fdeInstructions = {0x0f, 0x03, 0x2f, 0xfd, 0xff}; },
                    nullptr, 1},
        HostileCase{"CfaExpressionReadsLowMemory", [](auto& s) { s.fdeInstructions = {0x0f, 0x02, 0x30, 0x06}; },
                    nullptr, 1},
        HostileCase{"ReturnAddressRuleIntoNothing",
                    [](auto& s) { s.fdeInstructions = {0x10, 0x10, 0x02, 0x30, 0x06}; }, nullptr, 1},
        HostileCase{"PcOutsideTheFdeRange", [](auto& s) { s.pcRange = 2; }, nullptr, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
