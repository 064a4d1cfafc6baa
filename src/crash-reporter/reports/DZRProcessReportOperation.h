#pragma once
// Processing of a crashed run's report at a later launch: every crash file of the folder that holds
// thread stacks gets a companion file "<name>.symbolicated" with, for each recorded frame, the function
// that holds it (demangled), the offset into it and the library. The operations run directly on the
// calling thread, one after the other, over one shared thread array.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash-reporter/reports/DZOStackFrame.h"
#include "crash-reporter/reports/DZRInternalReport.h"
#include "crash-reporter/reports/DZRSymbolResolver.h"

inline constexpr const char* kDZRSymbolicatedFileExtension = "symbolicated";

// One element per thread, each the thread's frames in stack order (the interrupted frame first).
using DZRThreadArray = std::vector<std::vector<DZOStackFrame>>;

class DZRThreadArrayOperation {
 public:
  explicit DZRThreadArrayOperation(std::shared_ptr<DZRThreadArray> threadArray) : threadArray_(std::move(threadArray)) {}
  virtual ~DZRThreadArrayOperation() = default;

  virtual void main() = 0;
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }
  const std::shared_ptr<DZRThreadArray>& threadArray() const { return threadArray_; }

  // Threads in order, frames in order, with the frame's index in its thread; a cancellation stops the
  // rest of the current thread's frames.
  void enumerateFramesWithBlock(const std::function<void(DZOStackFrame& frame, std::size_t index)>& block);

 private:
  std::shared_ptr<DZRThreadArray> threadArray_;
  std::atomic<bool> cancelled_{false};
};

class DZRSymbolicationOperation : public DZRThreadArrayOperation {
 public:
  DZRSymbolicationOperation(std::shared_ptr<DZRThreadArray> threadArray, DZRSymbolResolver& resolver)
      : DZRThreadArrayOperation(std::move(threadArray)), resolver_(resolver) {}
  // Every frame below the first of its thread holds a return address.
  void main() override;

 private:
  DZRSymbolResolver& resolver_;
};

class DZRDemangleOperation : public DZRThreadArrayOperation {
 public:
  using DZRThreadArrayOperation::DZRThreadArrayOperation;
  // Sets each frame's symbol to the demangled form of its raw symbol, when it has one.
  void main() override;

  // "_Z…" names through the C++ demangler; "__Z…_block_invoke…" names as a block inside a C++ function
  // (the function's demangled name followed by the text from "_block_invoke" on). Nothing otherwise.
  static std::optional<std::string> demangleSymbol(std::string_view name);
  static std::optional<std::string> demangleCppSymbol(std::string_view name);
  static std::optional<std::string> demangleBlockInvokeCppSymbol(std::string_view name);
};

class DZRSerializeSymbolicatedFramesOperation : public DZRThreadArrayOperation {
 public:
  DZRSerializeSymbolicatedFramesOperation(std::shared_ptr<DZRThreadArray> threadArray, std::filesystem::path outputPath)
      : DZRThreadArrayOperation(std::move(threadArray)), outputPath_(std::move(outputPath)) {}
  // Replaces the output file in one step with one "threads" line.
  void main() override;
  bool succeeded() const { return succeeded_; }

  // The line: {"threads":[[{"symbol","raw_symbol","offset","library"},…],…]}. "raw_symbol" is left out
  // when it equals the symbol; a missing string is null.
  static std::string threadsLine(const DZRThreadArray& threads);

 private:
  std::filesystem::path outputPath_;
  bool succeeded_ = false;
};

class DZRProcessReportOperation {
 public:
  DZRProcessReportOperation(std::shared_ptr<DZRInternalReport> report, DZRSymbolResolver& resolver)
      : report_(std::move(report)), resolver_(resolver) {}

  // Loads the crashed run's images, then symbolicates each crash file of the report that exists, in the
  // order of the crash file names. Nothing is written when the images cannot be read.
  void main();
  std::filesystem::path binaryImagePath() const { return report_->binaryImagePath(); }

  // The first "threads" section of the record file, each thread's "stacktrace" as frames; nothing when
  // the file is missing or holds no threads.
  static std::optional<DZRThreadArray> threadArrayFromFile(const std::filesystem::path& path);
  // Symbolication, demangling and serialisation to "<path>.symbolicated"; false without a thread array
  // or when the output could not be written.
  static bool symbolicateFile(const std::filesystem::path& path, DZRSymbolResolver& resolver);

 private:
  std::shared_ptr<DZRInternalReport> report_;
  DZRSymbolResolver& resolver_;
};
