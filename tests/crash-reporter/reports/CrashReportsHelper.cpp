// Helper program of the crash-report tests: one step of a process that owns report folders, run in a
// process of its own so that restarts, kills and concurrent instances are real.
//   crash_reports_helper hammer-keys <report folder>                   set keys k<i> until killed
//   crash_reports_helper fill-disk <report folder>                     log and set keys past a full disk,
//                                                                       then print what reads back
//   crash_reports_helper create-report <caches> <bundle id> <fixture>  a new active report, copied from fixture
//   crash_reports_helper move <caches> <bundle id> <from> <to>         move every report folder not in use
//   crash_reports_helper hold-report <caches> <bundle id>              own a new active report until killed
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"

namespace fs = std::filesystem;

namespace {

std::string readWhole(const fs::path& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

fs::path stage(const DZRFileManager& files, const std::string& name) {
  if (name == "active") return files.activePath();
  if (name == "processing") return files.processingPath();
  return files.preparedPath();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  if (command == "hammer-keys") {
    DZRUserLoggingLimits limits;
    limits.maxCustomKeys = 1000000;
    DZRUserLoggingStore store(argv[2], limits);
    for (int i = 0; i < 1000000; ++i) {
      store.recordUserKeyValue("k" + std::to_string(i), platform::Value("v" + std::to_string(i)));
      std::printf("set %d\n", i);
      std::fflush(stdout);
    }
    return 0;
  }
  if (command == "fill-disk") {
    DZRUserLoggingLimits limits;
    limits.logBufferSize = 1u << 20;
    limits.maxCustomKeys = 100000;
    DZRUserLoggingStore store(argv[2], limits);
    const std::string padding(150, 'p');
    for (int i = 0; i < 2000; ++i) {
      store.log(padding + " line " + std::to_string(i));
      store.recordUserKeyValue("key" + std::to_string(i), platform::Value(padding));
    }
    const auto logOutcome = dzr::parseRecordText(readWhole(fs::path(argv[2]) / "log_a.dzrecord"));
    const auto keyOutcome = dzr::parseRecordText(readWhole(fs::path(argv[2]) / "user_incremental_kv.dzrecord"));
    std::printf("log lines=%zu skipped=%zu\n", logOutcome.sections.size(), logOutcome.skippedLines);
    std::printf("kv lines=%zu skipped=%zu\n", keyOutcome.sections.size(), keyOutcome.skippedLines);
    return 0;
  }
  if (argc < 4) return 2;
  DZRFileManager files(argv[3], argv[2]);
  if (command == "create-report" && argc > 4) {
    if (!files.createReportDirectories()) return 1;
    DZRExecutionIdentifierModel execution;
    auto folder = files.setupNewPathForExecutionIdentifier(execution.executionID());
    if (!folder) return 1;
    for (const auto& entry : fs::directory_iterator(argv[4])) {
      fs::copy_file(entry.path(), *folder / entry.path().filename());
    }
    std::printf("%s\n", execution.executionID().c_str());
    return 0;
  }
  if (command == "move" && argc > 5) {
    const fs::path to = stage(files, argv[5]);
    for (const fs::path& report : files.contentsOfDirectory(stage(files, argv[4]))) {
      if (DZRFileManager::isReportFolderInUse(report)) {
        std::printf("in use %s\n", report.filename().c_str());
        continue;
      }
      std::printf("%s %s\n", files.moveItemAtPath(report, to) ? "moved" : "failed", report.filename().c_str());
    }
    return 0;
  }
  if (command == "hold-report") {
    if (!files.createReportDirectories()) return 1;
    DZRExecutionIdentifierModel execution;
    auto folder = files.setupNewPathForExecutionIdentifier(execution.executionID());
    if (!folder) return 1;
    std::printf("holding %s\n", folder->c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 2;
}
