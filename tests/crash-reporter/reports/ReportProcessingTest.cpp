// Processing of a crashed run's report at the next launch: frames that point into this test binary and
// into libc are named from the ELF files on disk, checked against addr2line on the same files; the
// output line is read back by python3's json module.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>

#include "ReportsTestSupport.h"
#include "crash-reporter/capture/elf/DZRBinaryImages.h"
#include "crash-reporter/reports/DZRProcessReportOperation.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform-utilities/DUULogger.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace reports_test;
namespace fs = std::filesystem;

// Frames of the "crashed run": functions of this binary with C++ names, one of them a literal operator
// whose demangled name holds quotes.
namespace pipelinetest {
__attribute__((noinline)) int firstFrame(int x) {
  asm volatile("" ::: "memory");
  return x * 3 + 1;
}
__attribute__((noinline)) int callerFrame(int x) {
  asm volatile("" ::: "memory");
  return firstFrame(x) + 2;
}
__attribute__((noinline)) unsigned long long operator"" _quoted(unsigned long long x) {
  asm volatile("" ::: "memory");
  return x + 5;
}
}  // namespace pipelinetest

// A function whose last instruction is a call (to a function that never returns), followed at once by
// the next function: the call's return address is exactly the next function's start.
asm(".text\n"
    ".globl pipelinetest_ends_in_call\n.type pipelinetest_ends_in_call, @function\n"
    "pipelinetest_ends_in_call:\n  call abort@PLT\n"
    ".size pipelinetest_ends_in_call, .-pipelinetest_ends_in_call\n"
    ".globl pipelinetest_next\n.type pipelinetest_next, @function\n"
    "pipelinetest_next:\n  ret\n"
    ".size pipelinetest_next, .-pipelinetest_next\n");
extern "C" void pipelinetest_ends_in_call();
extern "C" void pipelinetest_next();

namespace {

using pipelinetest::operator""_quoted;

std::uint64_t addressOf(const void* function) { return reinterpret_cast<std::uint64_t>(function); }

struct Symbolicated {
  std::string symbol, rawSymbol, library;  // "<null>" for null, "<absent>" for a left-out key
  std::uint64_t offset = 0;
};

// The .symbolicated file through python3's json module, one line per frame.
std::vector<std::vector<Symbolicated>> readSymbolicated(const fs::path& path) {
  const char* script =
      "import json,sys\n"
      "lines=open(sys.argv[1]).read().split('\\n')\n"
      "assert len(lines)==2 and lines[1]=='', lines\n"
      "d=json.loads(lines[0])\n"
      "assert list(d)==['threads']\n"
      "def s(f,k):\n"
      "  return '<absent>' if k not in f else ('<null>' if f[k] is None else f[k])\n"
      "for t in d['threads']:\n"
      "  print('thread')\n"
      "  for f in t: print('\\t'.join([s(f,'symbol'),s(f,'raw_symbol'),str(f['offset']),s(f,'library')]))\n";
  auto result = testsupport::runProcess({"python3", "-c", script, path.string()});
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  std::vector<std::vector<Symbolicated>> threads;
  for (const auto& line : lines(result.out)) {
    if (line == "thread") {
      threads.emplace_back();
      continue;
    }
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
    if (parts.size() != 4 || threads.empty()) {
      ADD_FAILURE() << line;
      continue;
    }
    threads.back().push_back({parts[0], parts[1], parts[3], std::stoull(parts[2])});
  }
  return threads;
}

// addr2line's function name for a link-time address of the file (demangled or not).
std::string addr2line(const std::string& file, std::uint64_t linkAddress, bool demangle) {
  std::ostringstream hex;
  hex << "0x" << std::hex << linkAddress;
  std::vector<std::string> argv = {"addr2line", "-f", "-e", file, hex.str()};
  if (demangle) argv.insert(argv.begin() + 1, "-C");
  auto result = testsupport::runProcess(argv);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  auto out = lines(result.out);
  return out.empty() ? "" : out[0];
}

std::string loadLine(const DZRBinaryImageDetails& image, const std::string& uuid, std::uint64_t base) {
  std::ostringstream line;
  line << "{\"load\":{\"path\":\"" << image.path << "\",\"uuid\":\"" << uuid << "\",\"base\":" << base
       << ",\"size\":" << image.node.size << "}}\n";
  return line.str();
}

class ReportProcessing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& image : DZRBinaryImageScanLoaded()) {
      if (image.isMainExecutable) self = image;
      if (fs::path(image.path).filename() == "libc.so.6") libc = image;
    }
    ASSERT_FALSE(self.buildId.empty());
    ASSERT_FALSE(libc.buildId.empty());
    folder = fs::path(dir.path()) / "0123456789abcdef0123456789abcdef";
    fs::copy(fixtureReport(), folder);
  }

  testsupport::TempDir dir;
  fs::path folder;
  DZRBinaryImageDetails self, libc;
};

TEST_F(ReportProcessing, FramesAreNamedFromTheFilesOnDiskAsAddr2lineNamesThem) {
  // A copy of this binary at a base no real image uses, recorded with another build-id: the file at its
  // path is not the file that ran, so its frames must stay unnamed.
  const std::uint64_t ghostBase = 0x100000000000;
  writeText(folder / "binary_images.dzrecord",
            loadLine(self, self.buildId, self.node.baseAddress) + loadLine(libc, libc.buildId, libc.node.baseAddress) +
                loadLine(self, std::string(self.buildId.size(), '0'), ghostBase) +
                // an image unloaded before the crash no longer claims its range
                loadLine(libc, libc.buildId, 0x200000000000) + "{\"unload\":{\"base\":35184372088832}}\n");

  const std::uint64_t first = addressOf(reinterpret_cast<const void*>(&pipelinetest::firstFrame));
  const std::uint64_t caller = addressOf(reinterpret_cast<const void*>(&pipelinetest::callerFrame));
  const std::uint64_t quoted = addressOf(reinterpret_cast<const void*>(&pipelinetest::operator""_quoted));
  const std::uint64_t getpidAddress = addressOf(reinterpret_cast<const void*>(&::getpid));
  const std::uint64_t next = addressOf(reinterpret_cast<const void*>(&pipelinetest_next));
  struct Frame {
    std::uint64_t address;
    bool named;
  };
  // Thread 0 as the unwinder records it: the interrupted PC, then return addresses (one of them exactly
  // at a function's start, where a call ended the function before it).
  const std::vector<std::vector<Frame>> threads = {
      {{first + 3, true}, {caller + 4, true}, {quoted + 1, true}, {getpidAddress + 1, true}, {next, true}},
      {{ghostBase + (first - self.node.baseAddress), false}, {0, false}, {0x200000000000 + 16, false}},
      {}};
  std::ostringstream signal;
  signal << "{\"signal\":{\"number\":11,\"time\":1765000123}}\n{\"threads\":[";
  for (std::size_t t = 0; t < threads.size(); ++t) {
    signal << (t ? "," : "") << "{\"stacktrace\":[";
    for (std::size_t f = 0; f < threads[t].size(); ++f) signal << (f ? "," : "") << threads[t][f].address;
    signal << "],\"crashed\":" << (t == 0 ? "true" : "false") << "}";
  }
  signal << "]}\n";
  writeText(folder / "signal.dzrecord", signal.str());
  writeText(folder / "exception.dzrecord", "{\"exception\":{\"type\":\"c++\",\"time\":1765000123}}\n");

  DZRSymbolResolver resolver;
  DZRProcessReportOperation(DZRInternalReport::reportWithPath(folder), resolver).main();

  // Only files with stacks get a companion; the others (and missing crash files) get none.
  EXPECT_FALSE(fs::exists(folder / "exception.dzrecord.symbolicated"));
  EXPECT_FALSE(fs::exists(folder / "custom_fatal.dzrecord.symbolicated"));
  const auto result = readSymbolicated(folder / "signal.dzrecord.symbolicated");
  ASSERT_EQ(result.size(), threads.size());
  for (std::size_t t = 0; t < threads.size(); ++t) {
    ASSERT_EQ(result[t].size(), threads[t].size()) << t;
    for (std::size_t f = 0; f < threads[t].size(); ++f) {
      SCOPED_TRACE(testing::Message() << "thread " << t << " frame " << f);
      const auto& frame = threads[t][f];
      const auto& got = result[t][f];
      if (!frame.named) {
        EXPECT_EQ(got.symbol, "<null>");
        EXPECT_EQ(got.rawSymbol, "<null>");
        EXPECT_EQ(got.library, "<null>");
        EXPECT_EQ(got.offset, 0u);
        continue;
      }
      const auto& image = frame.address >= libc.node.baseAddress &&
                                  frame.address - libc.node.baseAddress < libc.node.size
                              ? libc
                              : self;
      EXPECT_EQ(got.library, fs::path(image.path).filename().string());
      if (&image == &libc) {
        // libc names one address several ways (getpid, __getpid, ...): any exported one will do.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, got.symbol.c_str()), reinterpret_cast<void*>(getpidAddress)) << got.symbol;
        continue;
      }
      const std::uint64_t lookup = (f == 0 ? frame.address : frame.address - 1) - image.node.loadBias;
      const std::string raw = addr2line(image.path, lookup, false);
      const std::string demangled = addr2line(image.path, lookup, true);
      EXPECT_EQ(got.rawSymbol, raw == demangled ? "<absent>" : raw);
      EXPECT_EQ(got.symbol, demangled);
    }
  }
  EXPECT_EQ(result[0][0].symbol, "pipelinetest::firstFrame(int)");
  EXPECT_EQ(result[0][0].rawSymbol, "_ZN12pipelinetest10firstFrameEi");
  EXPECT_EQ(result[0][0].offset, 3u);
  EXPECT_EQ(result[0][1].symbol, "pipelinetest::callerFrame(int)");
  EXPECT_EQ(result[0][1].offset, 4u);
  EXPECT_EQ(result[0][2].symbol, "pipelinetest::operator\"\" _quoted(unsigned long long)");
  EXPECT_EQ(result[0][3].library, "libc.so.6");
  EXPECT_EQ(result[0][3].offset, 1u);
  EXPECT_EQ(result[0][4].symbol, "pipelinetest_ends_in_call");
  EXPECT_EQ(result[0][4].rawSymbol, "<absent>");
  EXPECT_EQ(result[0][4].offset, 5u);
}

TEST_F(ReportProcessing, DamagedRecordsAreReportedAndNeverCrash) {
  struct Case {
    const char* name;
    std::string binaryImages;
    std::string signal;
    bool symbolicated;
    const char* logged;
  };
  const std::string images = loadLine(self, self.buildId, self.node.baseAddress);
  const std::vector<Case> cases = {
      {"no binary images", "", "{\"threads\":[{\"stacktrace\":[1]}]}\n", false, "Failed to read binary image file"},
      {"garbage images", "\x01\x02 not json\n{\"load\":{\"base\":null,\"size\":4}}\n", "{\"threads\":[]}\n", true,
       "unreadable line"},
      {"threads not a list", images, "{\"threads\":{\"stacktrace\":[1]}}\n", false, ""},
      {"hostile stack", images,
       "{\"threads\":[{\"stacktrace\":[-1,\"x\",null,18446744073709551615,1.5]},{\"registers\":{}},7]}\n", true, ""},
      {"cut-off line", images, "{\"threads\":[{\"stacktrace\":[1,2", false, "unreadable line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder / "signal.dzrecord.symbolicated");
    fs::remove(folder / "binary_images.dzrecord");
    if (!c.binaryImages.empty()) writeText(folder / "binary_images.dzrecord", c.binaryImages);
    writeText(folder / "signal.dzrecord", c.signal);
    DUULoggerAddStandardErrorOutput();
    StandardErrorCapture capture;
    DZRSymbolResolver resolver;
    DZRProcessReportOperation(DZRInternalReport::reportWithPath(folder), resolver).main();
    EXPECT_EQ(fs::exists(folder / "signal.dzrecord.symbolicated"), c.symbolicated);
    if (*c.logged) {
      EXPECT_GE(countContaining(capture.lines(), c.logged), 1) << testing::PrintToString(capture.lines());
    }
    if (c.symbolicated) readSymbolicated(folder / "signal.dzrecord.symbolicated");  // parses
  }
}

TEST(ReportDemangling, TableOfNames) {
  struct Case {
    const char* name;
    std::optional<std::string> demangled;
  };
  const std::vector<Case> cases = {
      {"_ZN12pipelinetest10firstFrameEi", "pipelinetest::firstFrame(int)"},
      {"__ZN3foo3barEv_block_invoke_2", "foo::bar()_block_invoke_2"},
      {"__Z1fv_block_invoke", "f()_block_invoke"},
      {"__Z_block_invoke", std::nullopt},  // "_block_invoke" before index 5
      {"_Zgarbage", std::nullopt},
      {"_main", std::nullopt},
      {"main", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DZRDemangleOperation::demangleSymbol(c.name), c.demangled) << c.name;
}

}  // namespace
