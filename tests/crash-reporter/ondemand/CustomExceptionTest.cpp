// Custom exceptions recorded while the process goes on, read back from the report files on disk. Each
// case runs in a process of its own, so installing the crash capture touches no other case.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/ondemand/DZRExceptionRecord.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRInternalReport.h"
#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"
#include "crash-reporter/startup/DZRCrashCaptureInstall.h"
#include "support/TempXdg.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

// Names this run's report folder and is also passed to the capture as the session id.
constexpr const char* kCurrentID = "0000000000000000000000000000000c";

// One dict per record line; a missing or unparsable file gives an empty list, so later assertions
// fail instead of dereferencing nothing.
std::vector<Value::Dict> sections(const fs::path& path) {
  auto read = dzr::readRecordSections(path, false);
  return read ? *read : std::vector<Value::Dict>{};
}

// The first key of each line is its section name; each dict must be non-empty, because begin() is
// dereferenced.
std::vector<std::string> sectionNames(const std::vector<Value::Dict>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) names.push_back(line.begin()->first);
  return names;
}

// String fields are stored hex-encoded. "<absent>" stands for a missing or non-string field, so
// absence is checked with the same EXPECT_EQ.
std::string hexField(const Value& object, const char* key) {
  const Value* v = object.find(key);
  return v && v->string() ? DZRHexDecode(*v->string()) : std::string("<absent>");
}

// This run's report folder with the capture installed and the logging store that writes into it.
struct CurrentRun {
  // Declared first, so the temporary XDG environment is constructed before fileManager and
  // destroyed after it.
  testsupport::TempXdg xdg;
  DZRFileManager fileManager;
  fs::path report;
  std::shared_ptr<DZRUserLoggingStore> store;

  // Creates the report directories and this run's folder (an empty path if setup fails), then
  // makes a logging store over that folder the current one.
  CurrentRun() {
    EXPECT_TRUE(fileManager.createReportDirectories());
    report = fileManager.setupNewPathForExecutionIdentifier(kCurrentID).value_or(fs::path());
    store = std::make_shared<DZRUserLoggingStore>(report, DZRUserLoggingLimits{});
    DZRUserLoggingStore::setCurrent(store);
  }
  // Enables custom exceptions, limited to 8, and points the capture at this run's folder and the
  // reports root.
  void installCapture() {
    DZRCrashCaptureSetup setup;
    setup.reportPath = report.string();
    setup.rootPath = fileManager.rootPath().string();
    setup.sessionId = kCurrentID;
    setup.customExceptionsEnabled = true;
    setup.maxCustomExceptions = 8;
    ASSERT_TRUE(DZRInstallCrashCapture(setup));
  }
};

// A quote, a 0xff byte and a newline test the hex round trip. One frame is built by symbol, file
// and line, the other by address, library and offset.
DZOExceptionModel modelWithFrames() {
  auto model = DZOExceptionModel::exceptionModelWithName("Parse\"Error", "bad \xff input\n");
  auto withLibrary = DZOStackFrame::stackFrameWithAddress(0x1234);
  withLibrary.library = "libapp.so";
  withLibrary.offset = 16;
  model.stackTrace = std::vector<DZOStackFrame>{DZOStackFrame::stackFrameWithSymbol("parse()", "parser.cpp", 42),
                                                withLibrary};
  return model;
}

TEST(CustomException, IsWrittenIntoThisRunsReportOnlyOnceTheCaptureIsInstalled) {
  CurrentRun run;
  DZRExceptionRecordModel(modelWithFrames());
  // The store's pending writes must finish before the disk is checked, or the absent file would
  // prove nothing.
  run.store->waitForPendingWrites();
  EXPECT_FALSE(fs::exists(run.report / "custom_exception_a.dzrecord"));

  run.installCapture();
  DZRExceptionRecordModel(modelWithFrames());
  DZRExceptionRecordModel(DZOExceptionModel::exceptionModelWithName("Empty", ""));
  run.store->waitForPendingWrites();

  const auto lines = sections(run.report / "custom_exception_a.dzrecord");
  ASSERT_EQ(sectionNames(lines), (std::vector<std::string>{"exception", "exception"}));
  const Value first(lines[0].at("exception"));
  EXPECT_EQ(*first.find("type")->string(), "custom");
  EXPECT_EQ(hexField(first, "name"), "Parse\"Error");
  EXPECT_EQ(hexField(first, "reason"), "bad \xff input\n");
  // A Unix time in seconds, not 0 or an unset field.
  EXPECT_GT(first.find("time")->integer().value_or(0), 1'600'000'000);
  const auto& frames = *first.find("frames")->array();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(hexField(frames[0], "symbol"), "parse()");
  EXPECT_EQ(hexField(frames[0], "file"), "parser.cpp");
  EXPECT_EQ(frames[0].find("line")->integer(), 42);
  EXPECT_EQ(hexField(frames[0], "library"), "<absent>");
  EXPECT_EQ(frames[1].find("pc")->integer(), 0x1234);
  EXPECT_EQ(frames[1].find("offset")->integer(), 16);
  EXPECT_EQ(hexField(frames[1], "library"), "libapp.so");
  EXPECT_EQ(hexField(frames[1], "symbol"), "<absent>");
  // An exception with no stack trace has no frames key at all.
  EXPECT_EQ(Value(lines[1].at("exception")).find("frames"), nullptr);

  // Nothing of a crash: the report counts the exceptions as events, but not as a crash.
  auto report = DZRInternalReport::reportWithPath(run.report);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->hasAnyEvents());
  EXPECT_FALSE(report->isCrash());
  // No previously-crashed marker, so the next launch does not report a crash.
  EXPECT_FALSE(fs::exists(run.fileManager.rootPath() / "previously-crashed"));
}

// Runs a non-fatal case and then a fatal case on the same run; each first leaves a pending custom
// exception in this run's report.
TEST(CustomException, OnDemandGetsAFolderOfItsOwnThatTakesOverThePendingOnes) {
  struct Case {
    bool fatal;
    const char* exceptionFile;
  } cases[] = {{false, "custom_exception_a.dzrecord"}, {true, "exception.dzrecord"}};
  CurrentRun run;
  run.installCapture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatal);
    DZRExceptionRecordModel(DZOExceptionModel::exceptionModelWithName("Earlier", "pending"));
    run.store->waitForPendingWrites();
    auto model = modelWithFrames();
    model.isFatal = c.fatal;
    // Counts of 3 recorded and 1 dropped, read back from the folder's internal key-value entries
    // below.
    auto folder = DZRExceptionRecordOnDemandModel(model, 3, 1, run.fileManager);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->parent_path(), run.fileManager.activePath());
    EXPECT_NE(*folder, run.report);

    // The pending custom exception moved with it, and this run's report starts afresh.
    EXPECT_FALSE(fs::exists(run.report / "custom_exception_a.dzrecord"));
    EXPECT_FALSE(fs::exists(run.report / "custom_exception_b.dzrecord"));
    // The new folder is not held open by a lock file.
    EXPECT_FALSE(fs::exists(*folder / ".lock"));
    EXPECT_TRUE(fs::exists(*folder / "metadata.dzrecord"));

    const auto pending = sections(*folder / "custom_exception_a.dzrecord");
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(hexField(Value(pending[0].at("exception")), "name"), "Earlier");

    const auto lines = sections(*folder / c.exceptionFile);
    const auto names = sectionNames(lines);
    const std::vector<std::string> state = {"exception", "threads", "runtime", "dispatch_queue_names",
                                            "thread_names", "process_stats", "storage"};
    ASSERT_GE(names.size(), state.size());
    // The file ends with the exception section followed by six process-state sections, in this
    // order; earlier lines, such as the moved pending one, may come before them.
    EXPECT_EQ(std::vector<std::string>(names.end() - state.size(), names.end()), state);
    EXPECT_EQ(hexField(Value(lines[names.size() - state.size()].at("exception")), "name"), "Parse\"Error");
    EXPECT_EQ(fs::exists(*folder / kDZRCustomFatalFileName), c.fatal);
    if (c.fatal) {
      // The fatal marker is an empty file; only its presence counts.
      EXPECT_EQ(fs::file_size(*folder / kDZRCustomFatalFileName), 0u);
    }

    // A second store opened on the new folder reads the entries written there; the two counts are
    // the last internal entries.
    DZRUserLoggingStore copy(*folder, DZRUserLoggingLimits{});
    const auto internal = copy.compactedKVEntries(DZRKVStorageKind::Internal, true);
    const DZRKeyValueEntries counts = {{kDZROnDemandRecordedExceptionsKey, "3"},
                                       {kDZROnDemandDroppedExceptionsKey, "1"}};
    EXPECT_EQ(DZRKeyValueEntries(internal.end() - 2, internal.end()), counts) << testing::PrintToString(internal);

    auto report = DZRInternalReport::reportWithPath(*folder);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->hasAnyEvents());
    // Only a fatal one claims a crash for the next launch; after a non-fatal one the process goes on.
    EXPECT_EQ(fs::exists(run.fileManager.rootPath() / "previously-crashed"), c.fatal);
  }
}

// Without an installed capture, no folder is made; active/ still holds only this run's report.
TEST(CustomException, OnDemandBeforeTheCaptureIsInstalledWritesNothing) {
  CurrentRun run;
  EXPECT_FALSE(DZRExceptionRecordOnDemandModel(modelWithFrames(), 0, 0, run.fileManager));
  EXPECT_EQ(run.fileManager.activePathContents(), std::vector<fs::path>{run.report});
}

// The description layout depends on the fields set. A file and line without an address gives
// "{file - symbol:line}". An address prefixes "[0x...]". With no file, the address and offset come
// first, and a missing symbol prints "(null)".
TEST(DZOStackFrame, DescriptionsFollowHowTheFrameWasMade) {
  auto withFile = DZOStackFrame::stackFrameWithAddress(0xabc);
  withFile.fileName = "f.cpp";
  withFile.symbol = "g";
  withFile.lineNumber = 9;
  auto bySymbol = DZOStackFrame::stackFrameWithSymbol("main");
  // A frame made from a symbol alone copies it into rawSymbol and is not marked as symbolicated.
  EXPECT_EQ(bySymbol.symbol, bySymbol.rawSymbol);
  EXPECT_FALSE(bySymbol.isSymbolicated);
  struct {
    DZOStackFrame frame;
    const char* description;
  } cases[] = {
      {DZOStackFrame::stackFrameWithSymbol("run", "a.cpp", 12), "{a.cpp - run:12}"},
      {withFile, "{[0xabc] f.cpp - g:9}"},
      {bySymbol, "{[0x0 + 0] main}"},
      {DZOStackFrame::stackFrame(), "{[0x0 + 0] (null)}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame.description(), c.description);
}

}  // namespace
