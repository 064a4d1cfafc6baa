// The image lines of a report folder, read back with python's json module.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "ElfTestSupport.h"
#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/elf/DZRBinaryImageRecord.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

// One record as the script prints it. section is the JSON object's only key. path holds the image
// path, or the architecture when there is no path. uuid is empty when the record has none. base
// and size read as 0 when absent.
struct Line {
  std::string section, path, uuid;
  std::uint64_t base = 0, size = 0;
};

// Each line parsed by an independent JSON parser: "<section> <base> <size> <uuid> <path>".
std::vector<Line> readLines(const std::string& file) {
  // The script splits the file on '\n' and skips empty pieces, so a trailing newline adds no
  // record. The assert stops the run if a line holds more than one top-level key. Printing '-' for
  // a missing uuid keeps the space-separated columns in place.
  const char* script =
      "import json,sys\n"
      "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n'):\n"
      "    if not line: continue\n"
      "    record = json.loads(line)\n"
      "    assert len(record) == 1\n"
      "    section, value = next(iter(record.items()))\n"
      "    print(section, value.get('base', 0), value.get('size', 0), value.get('uuid') or '-',\n"
      "          value.get('path') or value.get('architecture'))\n";
  // Each output line is read column by column. The path comes last and is taken with getline, so a
  // path containing spaces stays whole.
  std::istringstream out(elftest::run({"python3", "-c", script, file}));
  std::vector<Line> lines;
  std::string text;
  while (std::getline(out, text)) {
    std::istringstream fields(text);
    Line line;
    fields >> line.section >> line.base >> line.size >> line.uuid;
    std::getline(fields >> std::ws, line.path);
    // Undoes the '-' placeholder, so a record without an id compares equal to an empty buildId.
    if (line.uuid == "-") line.uuid.clear();
    lines.push_back(line);
  }
  return lines;
}

// The error_code overload of fs::equivalent answers false instead of throwing when a path does not
// exist. A placeholder or missing path therefore just fails the comparison.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Checks that each call to DZRBinaryImageAppendChanges writes only the loads and unloads since the
// previous call, and that the written lines match the scan.
TEST(BinaryImageRecord, LoadAndUnloadLinesFollowTheLoadedImages) {
  testsupport::TempDir dir("crash-elf-record");
  const std::string file = dir.file("binary_images.dzrecord");
  const auto scanned = DZRBinaryImageScanLoaded();
  // The first call writes one load line per scanned image. The second call, with nothing loaded in
  // between, writes and returns 0.
  ASSERT_EQ(DZRBinaryImageAppendChanges(file.c_str()), scanned.size());
  EXPECT_EQ(DZRBinaryImageAppendChanges(file.c_str()), 0u);
  auto lines = readLines(file);
  ASSERT_EQ(lines.size(), scanned.size());
  for (std::size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].section, "load");
    EXPECT_EQ(lines[i].path, scanned[i].path);
    EXPECT_EQ(lines[i].uuid, scanned[i].buildId);
    EXPECT_EQ(lines[i].base, scanned[i].node.baseAddress);
    EXPECT_EQ(lines[i].size, scanned[i].node.size);
  }

  // Opening the fixture is one change, and closing it is one more. The file ends with a load line
  // followed by an unload line.
  void* library = dlopen(CRASH_ELF_FIXTURE, RTLD_NOW);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(DZRBinaryImageAppendChanges(file.c_str()), 1u);
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_EQ(DZRBinaryImageAppendChanges(file.c_str()), 1u);
  lines = readLines(file);
  // The earlier lines stay in place: the two new lines come after the scanned.size() load lines.
  ASSERT_EQ(lines.size(), scanned.size() + 2);
  const Line& load = lines[lines.size() - 2];
  const Line& unload = lines.back();
  EXPECT_EQ(load.section, "load");
  // sameFile is used rather than string equality, because the recorded path may be spelled
  // differently from CRASH_ELF_FIXTURE while naming the same file.
  EXPECT_TRUE(sameFile(load.path, CRASH_ELF_FIXTURE));
  EXPECT_EQ(load.uuid, elftest::readelfBuildId(CRASH_ELF_FIXTURE));
  EXPECT_EQ(unload.section, "unload");
  // The unload line repeats the load line's path and base, so a reader can pair the two by base
  // address.
  EXPECT_EQ(unload.path, load.path);
  EXPECT_EQ(unload.base, load.base);
}

TEST(BinaryImageRecord, CrashTimeRecordingAddsOnlyUntrackedImages) {
  testsupport::TempDir dir("crash-elf-record");
  const std::string file = dir.file("binary_images.dzrecord");
  const auto scanned = DZRBinaryImageScanLoaded();

  // Nothing tracked yet: every image of the loader's list gets a line, the executable with its real path.
  const int written = DZRBinaryImageSafeRecordUntrackedImages(file.c_str());
  ASSERT_EQ(written, static_cast<int>(scanned.size()));
  auto lines = readLines(file);
  ASSERT_EQ(lines.size(), scanned.size());
  for (const auto& image : scanned) {
    bool seen = false;
    for (const auto& line : lines) {
      // Lines are matched to images by base address, not by position, so the order of the written
      // lines is not checked here.
      if (line.base != image.node.baseAddress) continue;
      seen = true;
      EXPECT_EQ(line.size, image.node.size);
      EXPECT_EQ(line.uuid, image.buildId);
      // The recorded path may be the exact scanned string or another spelling of the same file,
      // such as the executable's real path.
      EXPECT_TRUE(line.path == image.path || sameFile(line.path, image.path)) << line.path;
    }
    EXPECT_TRUE(seen) << image.path;
  }

  // Once the table holds them all, nothing is written and the file is not even opened.
  fs::remove(file);
  // The rescan stores every loaded image in the table, so the second crash-time call finds nothing
  // untracked and returns 0.
  DZRBinaryImageRescan();
  EXPECT_EQ(DZRBinaryImageSafeRecordUntrackedImages(file.c_str()), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST(BinaryImageRecord, ExecutableSectionDescribesTheMainProgram) {
  testsupport::TempDir dir("crash-elf-record");
  const std::string path = dir.file("metadata.dzrecord");
  DZRFile file;
  ASSERT_TRUE(DZRFileInitWithPath(&file, path.c_str(), false));
  // Writes exactly one executable line into the open file. With a null file the call returns
  // false.
  ASSERT_TRUE(DZRBinaryImageRecordDetails(&file));
  DZRFileClose(&file);
  EXPECT_FALSE(DZRBinaryImageRecordDetails(nullptr));

  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto main = DZRBinaryImageMainExecutable();
  ASSERT_TRUE(main);
  EXPECT_EQ(lines[0].section, "executable");
  // This section has no path, so the script's fallback prints the architecture in the path column.
  EXPECT_EQ(lines[0].path, "x86_64");  // the architecture
  EXPECT_EQ(lines[0].uuid, elftest::readelfBuildId(self));
  EXPECT_EQ(lines[0].base, main->node.baseAddress);
  EXPECT_EQ(lines[0].size, main->node.size);
  const std::string raw = elftest::readFile(path);
  // The raw text is searched because readLines keeps only base, size, uuid and path or
  // architecture, and drops the other fields.
  EXPECT_NE(raw.find("\"encrypted\":false"), std::string::npos) << raw;
}

TEST(BinaryImageRecord, ContextSetUpStartsTheFileAndPollsForNewImages) {
  testsupport::TempDir dir("crash-elf-context");
  // The report folder's last component is the same string as sessionId below.
  const std::string report = dir.file("root/active/0123456789abcdef0123456789abcdef");
  fs::create_directories(report);
  // A file of an earlier run in the same folder is replaced, not appended to.
  elftest::writeFile(report + "/binary_images.dzrecord", "{\"load\":{\"path\":\"stale\"}}\n");
  DZRContextInitData data;
  data.reportPath = report.c_str();
  data.sessionId = "0123456789abcdef0123456789abcdef";
  DZRContextInstallers installers;
  // The test hands the image initialiser and the executable writer to DZRContextInitialize through
  // the installers. It then checks both files they produce.
  installers.binaryImages = DZRBinaryImageInit;
  installers.recordExecutable = DZRBinaryImageRecordDetails;
  const std::string root = dir.file("root");
  data.rootPath = root.c_str();
  ASSERT_TRUE(DZRContextInitialize(data, installers));

  const std::string file = report + "/binary_images.dzrecord";
  auto lines = readLines(file);
  // One line per loaded image shows the file was started afresh. Appending to it would have left
  // the stale line as one extra line.
  ASSERT_EQ(lines.size(), DZRBinaryImageScanLoaded().size());
  for (const auto& line : lines) EXPECT_NE(line.path, "stale");
  const std::string metadata = elftest::readFile(report + "/metadata.dzrecord");
  EXPECT_NE(metadata.find("\"uuid\":\"" + elftest::readelfBuildId(fs::read_symlink("/proc/self/exe").string())),
            std::string::npos)
      << metadata;

  void* library = dlopen(CRASH_ELF_FIXTURE, RTLD_NOW);
  ASSERT_NE(library, nullptr);
  // Counts finished lines only: the poll may be writing the new one right now.
  auto finishedLines = [&] {
    const std::string text = elftest::readFile(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  // No call from the test writes the new line. It must come from the polling started by set-up,
  // checked repeatedly within waitUntil's limit of 60.
  EXPECT_TRUE(testsupport::waitUntil([&] { return finishedLines() == lines.size() + 1; }, 60))
      << "no line for the library loaded after set-up";
  lines = readLines(file);
  // The one added line is the last and names the library loaded after set-up.
  EXPECT_TRUE(sameFile(lines.back().path, CRASH_ELF_FIXTURE));
}

}  // namespace
