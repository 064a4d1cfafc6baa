// The step machine over fabricated stacks: the captured frame first, the frame cap, corrupt frame-pointer
// chains, the thread's stack bounds, and the log lines the failures leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crash-reporter/capture/unwind/DZRUnwind.h"
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

using namespace crash_unwind;

namespace {

// One entry per unwinder log call, keeping only the function name and the unformatted format
// string, so a test can check which failure path fired without rendering its arguments.
struct LogLine {
  std::string function;
  std::string format;
};
// Shared by every test in the file; SetUp clears it, so each test sees only the lines its own walk
// produced.
std::vector<LogLine> logLines;

// Installed as the unwinder's log hook; the level and argument array are ignored, and every call
// must report a positive source line.
void collectLog(std::uint32_t, const char* function, int line, const char* format, const std::uint64_t*,
                std::size_t) {
  EXPECT_GT(line, 0);
  logLines.push_back({function, format});
}

// Exact match on both strings, in any order of logging; a repeated line still counts once.
bool logged(const std::string& function, const std::string& format) {
  for (const LogLine& l : logLines) {
    if (l.function == function && l.format == format) return true;
  }
  return false;
}

// A fabricated stack read with plain copies, so long walks stay quick.
std::vector<std::uint64_t>* fakeStack = nullptr;

// Bounded copy over fakeStack: a read must start inside the buffer and end at or before its end.
// With 64 words (512 bytes), an 8-byte read at byte 508 fails because 8 > 4.
bool readFakeStack(const void* source, void* destination, std::size_t length) {
  const auto begin = reinterpret_cast<std::uintptr_t>(fakeStack->data());
  const auto end = begin + fakeStack->size() * 8;
  const auto from = reinterpret_cast<std::uintptr_t>(source);
  if (from < begin || from > end || length > end - from) return false;
  std::memcpy(destination, source, length);
  return true;
}

// Frames are built in `stack`, and every stack or frame pointer is the host address of one of its
// words, so plain reads of those addresses see the fabricated records.
class UnwindWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logLines.clear();
    DZRUnwindSetLogFunction(collectLog);
  }
  // Resetting the read hook and fakeStack keeps a later test from reading through a vector owned
  // by a test that has ended.
  void TearDown() override {
    DZRUnwindSetLogFunction(nullptr);
    DZRUnwindSetReadMemoryFunction(nullptr);
    fakeStack = nullptr;
  }
  // Word index to address: index i is 8*i bytes past stack[0].
  std::uint64_t address(std::size_t index) const { return reinterpret_cast<std::uint64_t>(&stack[index]); }
  // Frame records [saved rbp, return address] at the given word indexes, chained upward.
  void chain(const std::vector<std::size_t>& records, std::uint64_t returnAddress) {
    // The last record's saved rbp is 0, which ends the chain. For chain({4, 10}, r): stack[4] =
    // address(10), stack[5] = r, stack[10] = 0, stack[11] = r.
    for (std::size_t i = 0; i < records.size(); ++i) {
      stack[records[i]] = i + 1 < records.size() ? address(records[i + 1]) : 0;
      stack[records[i] + 1] = returnAddress;
    }
  }
  // Only rip, rsp and rbp are set; rsp is a word index, while fp is passed as a raw value so tests
  // can hand in 0 or an arbitrary address.
  DZRThreadState state(std::uint64_t pc, std::size_t sp, std::uint64_t fp) const {
    DZRThreadState s{};
    s.words[kRip] = pc;
    s.words[kRsp] = address(sp);
    s.words[kRbp] = fp;
    return s;
  }
  std::vector<std::uint64_t> stack = std::vector<std::uint64_t>(64, 0);
};

constexpr std::uint64_t kPc = 0x10000;  // no known image holds it: every step falls back to the frame pointer

// After the captured frame, the step from record 4 gives pc = stack[5] and sp = address(6), two
// words past the record. The step from record 10 gives sp = address(12), and its saved rbp of 0
// ends the walk. The DWARF log line shows that each step tried DWARF before falling back.
TEST_F(UnwindWalkTest, FirstStepGivesTheCapturedFrameThenFollowsTheChain) {
  chain({4, 10}, kPc + 0x40);
  const DZRThreadState captured = state(kPc, 0, address(4));
  DZRUnwindContext cursor;
  ASSERT_TRUE(DZRUnwindInit(&cursor, &captured));
  ASSERT_TRUE(DZRUnwindNextFrame(&cursor));
  // The first frame is the captured register set itself, byte for byte.
  EXPECT_EQ(0, std::memcmp(&cursor.registers, &captured, sizeof captured));
  EXPECT_EQ(DZRUnwindGetFrameMethod(&cursor), kUnwindMethodContext);
  ASSERT_TRUE(DZRUnwindNextFrame(&cursor));
  EXPECT_EQ(DZRUnwindGetPC(&cursor), kPc + 0x40);
  EXPECT_EQ(DZRUnwindGetStackPointer(&cursor), address(6));
  EXPECT_EQ(DZRUnwindGetFrameMethod(&cursor), kUnwindMethodFramePointer);
  EXPECT_EQ(DZRUnwindGetFrameRepeatCount(&cursor), 0u);
  ASSERT_TRUE(DZRUnwindNextFrame(&cursor));
  EXPECT_EQ(DZRUnwindGetStackPointer(&cursor), address(12));
  EXPECT_EQ(DZRUnwindGetFrameRepeatCount(&cursor), 1u);  // the same return address again
  EXPECT_FALSE(DZRUnwindNextFrame(&cursor));  // rbp is now 0
  EXPECT_TRUE(logged("DZRUnwindNextFrameUsingAllStrategies", "FP is zero, aborting unwind"));
  EXPECT_TRUE(logged("DZRUnwindWithDwarf", "Unable to find binary for %p"));
}

// Null or low-address cursors give false or 0 from each call. A PC and SP of 0x800 pass Init and
// are refused only at the first step, with the cancel line logged.
TEST_F(UnwindWalkTest, InvalidInputsFailWithoutReading) {
  DZRThreadState registers{};
  EXPECT_FALSE(DZRUnwindInit(nullptr, &registers));
  EXPECT_FALSE(DZRUnwindNextFrame(nullptr));
  EXPECT_FALSE(DZRUnwindNextFrame(reinterpret_cast<DZRUnwindContext*>(0x800)));
  EXPECT_EQ(DZRUnwindGetPC(reinterpret_cast<DZRUnwindContext*>(0x800)), 0u);
  EXPECT_EQ(DZRUnwindGetStackPointer(nullptr), 0u);
  EXPECT_EQ(DZRUnwindGetFrameRepeatCount(nullptr), 0u);
  DZRUnwindContext cursor;
  registers = state(0x800, 0, 0);
  registers.words[kRsp] = 0x800;
  ASSERT_TRUE(DZRUnwindInit(&cursor, &registers));
  EXPECT_FALSE(DZRUnwindNextFrame(&cursor));
  EXPECT_TRUE(logged("DZRUnwindNextFrame", "Cancelling unwind for thread with invalid PC/SP"));
}

// A pc of 0 gives the captured frame, then a scan step that takes the word at rsp (stack[0]) as
// the return address, then a frame-pointer step from record 4 that leaves sp at address(6).
TEST_F(UnwindWalkTest, ACallThroughANullPointerGoesOnFromTheReturnAddress) {
  // The call pushed its return address and jumped to 0: the caller's frame record is untouched above.
  fakeStack = &stack;
  DZRUnwindSetReadMemoryFunction(readFakeStack);
  constexpr std::uint64_t kReturnAddress = 0x1234560, kCallersReturnAddress = 0x1234980;
  stack[0] = kReturnAddress;
  chain({4}, kCallersReturnAddress);
  DZRUnwindContext cursor;
  const DZRThreadState registers = state(0, 0, address(4));
  ASSERT_TRUE(DZRUnwindInit(&cursor, &registers));
  std::vector<std::uint64_t> pcs;
  std::vector<DZRUnwindMethod> methods;
  while (DZRUnwindNextFrame(&cursor)) {
    pcs.push_back(DZRUnwindGetPC(&cursor));
    methods.push_back(DZRUnwindGetFrameMethod(&cursor));
  }
  EXPECT_EQ(pcs, (std::vector<std::uint64_t>{0, kReturnAddress, kCallersReturnAddress}));
  EXPECT_EQ(methods, (std::vector<DZRUnwindMethod>{kUnwindMethodContext, kUnwindMethodStackScan,
                                                   kUnwindMethodFramePointer}));
  EXPECT_EQ(DZRUnwindGetStackPointer(&cursor), address(6));

  // Only the crashed frame may have such a pc: further up it ends the walk.
  stack[0] = 0;
  // With stack[0] cleared, the scanned return address is 0, so only the captured frame comes out.
  const DZRThreadState again = state(0, 0, address(4));
  ASSERT_TRUE(DZRUnwindInit(&cursor, &again));
  EXPECT_TRUE(DZRUnwindNextFrame(&cursor));
  EXPECT_FALSE(DZRUnwindNextFrame(&cursor));
}

// For each case, the test caps the loop at 100 so that a cycle cannot hang it; the walk may give
// the captured frame plus each record at most once.
TEST_F(UnwindWalkTest, CorruptFramePointerChainsEndTheWalk) {
  struct Case {
    const char* name;
    std::vector<std::size_t> records;
    std::size_t fpRecord;
    std::size_t sp;
  };
  // A record pointing at itself, records pointing back down the stack, and a frame pointer below rsp.
  for (const Case& c : {Case{"self loop", {20}, 20, 8}, Case{"loop back down", {20, 30}, 20, 8},
                        Case{"fp below sp", {4}, 4, 8}}) {
    // The cases share `stack`, so it is cleared before each chain is laid out.
    std::fill(stack.begin(), stack.end(), 0);
    chain(c.records, kPc + 8);
    // The last record's saved rbp points back to the first: 30 leads back down to 20.
    if (c.records.size() > 1) stack[c.records.back()] = address(c.records.front());
    // A single record whose saved rbp is its own address.
    if (c.records.size() == 1) stack[c.records[0]] = address(c.records[0]);
    const DZRThreadState captured = state(kPc, c.sp, address(c.fpRecord));
    DZRUnwindContext cursor;
    ASSERT_TRUE(DZRUnwindInit(&cursor, &captured));
    std::uint32_t frames = 0;
    while (frames < 100 && DZRUnwindNextFrame(&cursor)) ++frames;
    EXPECT_LE(frames, c.records.size() + 1) << c.name;
  }
}

// The bounds admit record 20 but not record 30, so the walk yields the captured frame and one
// frame-pointer frame.
TEST_F(UnwindWalkTest, FramePointerOutsideTheThreadsStackIsNotFollowed) {
  chain({20, 30}, kPc + 8);
  const DZRThreadState captured = state(kPc, 8, address(20));
  DZRUnwindContext cursor;
  ASSERT_TRUE(DZRUnwindInit(&cursor, &captured));
  DZRUnwindSetStackBounds(&cursor, address(0), address(25));  // the second record lies above it
  std::uint32_t frames = 0;
  while (frames < 10 && DZRUnwindNextFrame(&cursor)) ++frames;
  EXPECT_EQ(frames, 2u);
}

// The links reach kUnwindMaximumFrames + 1 records; the pair after the last one is all zeros.
// Every return address is kPc, so each frame after the first repeats the one before it.
TEST_F(UnwindWalkTest, WalkStopsAtTheFrameCap) {
  // kUnwindMaximumFrames + 1 chained records of two words each.
  std::vector<std::uint64_t> big(2 * (kUnwindMaximumFrames + 2), 0);
  // Reads go through readFakeStack, bounded to `big`.
  fakeStack = &big;
  DZRUnwindSetReadMemoryFunction(readFakeStack);
  for (std::size_t i = 0; i + 2 < big.size(); i += 2) {
    big[i] = reinterpret_cast<std::uint64_t>(&big[i + 2]);
    big[i + 1] = kPc;
  }
  DZRThreadState captured{};
  captured.words[kRip] = kPc;
  captured.words[kRsp] = reinterpret_cast<std::uint64_t>(&big[0]);
  captured.words[kRbp] = reinterpret_cast<std::uint64_t>(&big[0]);
  DZRUnwindContext cursor;
  ASSERT_TRUE(DZRUnwindInit(&cursor, &captured));
  DZRUnwindSetLogFunction(nullptr);  // a line per frame otherwise
  std::uint32_t frames = 0;
  while (DZRUnwindNextFrame(&cursor)) ++frames;
  EXPECT_EQ(frames, kUnwindMaximumFrames);
  EXPECT_EQ(DZRUnwindGetFrameRepeatCount(&cursor), kUnwindMaximumFrames - 1);
  // Logging is back on, so the step past the cap leaves both lines in logLines.
  DZRUnwindSetLogFunction(collectLog);
  EXPECT_FALSE(DZRUnwindNextFrame(&cursor));
  EXPECT_TRUE(logged("DZRUnwindNextFrame", "Exceeded maximum number of frames"));
  EXPECT_TRUE(logged("DZRUnwindNextFrame", "Failed to advance to the next frame"));
}

}  // namespace
