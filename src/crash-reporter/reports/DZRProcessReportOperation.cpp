/*
 * Symbolicates a report's crash files. threadArrayFromFile turns a file's first "threads" section
 * into per-thread frame lists. symbolicateFile then runs the resolver, the demangler and the
 * serializer in turn over one shared array, and each step sees what the one before left in the
 * frames. main runs this for each listed file once the resolver has loaded the crashed run's
 * binary images.
 */
#include "crash-reporter/reports/DZRProcessReportOperation.h"

#include <cxxabi.h>

#include <cstdlib>

#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;

// The flag is read after each block call, so the frame in hand is always finished. The break
// leaves only the inner loop, and the outer loop goes on to the next thread.
void DZRThreadArrayOperation::enumerateFramesWithBlock(
    const std::function<void(DZOStackFrame& frame, std::size_t index)>& block) {
  for (auto& thread : *threadArray_) {
    for (std::size_t i = 0; i < thread.size(); ++i) {
      block(thread[i], i);
      if (isCancelled()) break;
    }
  }
}

void DZRSymbolicationOperation::main() {
  // The flag is false for a thread's first frame and true for every later one, so a thread of
  // three frames gives false, true, true.
  enumerateFramesWithBlock(
      [this](DZOStackFrame& frame, std::size_t index) { resolver_.updateStackFrame(frame, index > 0); });
}

void DZRDemangleOperation::main() {
  enumerateFramesWithBlock([](DZOStackFrame& frame, std::size_t) {
    // A frame with no raw symbol, or whose raw symbol does not demangle, keeps the symbol it
    // already has.
    if (!frame.rawSymbol) return;
    if (auto demangled = demangleSymbol(*frame.rawSymbol)) frame.symbol = std::move(*demangled);
  });
}

std::optional<std::string> DZRDemangleOperation::demangleSymbol(std::string_view name) {
  // "__Z" names fail the "_Z" test because their second character is an underscore, so each prefix
  // reaches its own demangler.
  if (name.starts_with("_Z")) return demangleCppSymbol(name);
  if (name.starts_with("__Z")) return demangleBlockInvokeCppSymbol(name);
  return std::nullopt;
}

std::optional<std::string> DZRDemangleOperation::demangleCppSymbol(std::string_view name) {
  const std::string mangled(name);
  int status = 0;
  // With no buffer given, __cxa_demangle allocates the result with malloc and sets status to 0
  // only on success. The text is copied before the buffer is freed, and any nonzero status gives
  // nothing.
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (!demangled) return std::nullopt;
  std::string out = status == 0 ? std::string(demangled) : std::string();
  std::free(demangled);
  if (status != 0) return std::nullopt;
  return out;
}

std::optional<std::string> DZRDemangleOperation::demangleBlockInvokeCppSymbol(std::string_view name) {
  constexpr std::string_view kBlockInvoke = "_block_invoke";
  const auto position = name.rfind(kBlockInvoke);
  // Example: in "__Z3foov_block_invoke_2", rfind finds the last "_block_invoke" at 8. substr(1, 7)
  // is "_Z3foov", which demangles to "foo()", and the tail is appended to give
  // "foo()_block_invoke_2".
  if (position == std::string_view::npos || position < 5) return std::nullopt;
  auto function = demangleCppSymbol(name.substr(1, position - 1));
  if (!function) return std::nullopt;
  return *function + std::string(name.substr(position));
}

namespace {

std::string jsonOrNull(const std::optional<std::string>& text) { return text ? dzr::jsonString(*text) : "null"; }

}  // namespace

std::string DZRSerializeSymbolicatedFramesOperation::threadsLine(const DZRThreadArray& threads) {
  // Names are escaped: a demangled name may hold quotes (a literal operator), and one unescaped quote
  // would cost the whole line.
  std::string line = "{\"threads\":[";
  for (std::size_t t = 0; t < threads.size(); ++t) {
    if (t) line += ',';
    line += '[';
    for (std::size_t f = 0; f < threads[t].size(); ++f) {
      const DZOStackFrame& frame = threads[t][f];
      if (f) line += ',';
      line += "{\"symbol\":" + jsonOrNull(frame.symbol);
      // raw_symbol is written when it is missing (as null) or differs from the symbol. Symbol
      // "foo()" with raw "_Z3foov" writes both; an undemangled "main" writes only symbol.
      if (!(frame.rawSymbol && frame.rawSymbol == frame.symbol)) line += ",\"raw_symbol\":" + jsonOrNull(frame.rawSymbol);
      line += ",\"offset\":" + std::to_string(frame.offset);
      line += ",\"library\":" + jsonOrNull(frame.library) + "}";
    }
    line += ']';
  }
  line += "]}\n";
  return line;
}

void DZRSerializeSymbolicatedFramesOperation::main() {
  // In one step, so that a process ending mid-write never leaves half a line to be packed.
  auto written = platform::files::writeFileAtomically(outputPath_, threadsLine(*threadArray()));
  succeeded_ = written.ok();
  if (!succeeded_) dzr::errorLog("Failed to create output file: %@", written.error().description());
}

std::optional<DZRThreadArray> DZRProcessReportOperation::threadArrayFromFile(const fs::path& path) {
  auto sections = DZRInternalReport::readDZRFileAtPath(path);
  if (!sections) return std::nullopt;
  const auto* section = [&]() -> const platform::Value* {
    for (const auto& dict : *sections) {
      // Only the first section with a "threads" key counts. If its value is not an array, the file
      // yields nothing.
      if (auto it = dict.find("threads"); it != dict.end()) return &it->second;
    }
    return nullptr;
  }();
  if (!section || !section->array()) return std::nullopt;
  DZRThreadArray threads;
  for (const auto& thread : *section->array()) {
    // Every recorded thread keeps its place, so frame lists line up with the record's threads.
    auto& frames = threads.emplace_back();
    const auto* stacktrace = thread.find("stacktrace");
    if (!stacktrace || !stacktrace->array()) continue;
    for (const auto& address : *stacktrace->array()) {
      auto value = address.integer();
      // Non-integer or non-positive addresses become address 0, so frame indexes still match the
      // recorded stack.
      frames.push_back(DZOStackFrame::stackFrameWithAddress(value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0));
    }
  }
  return threads;
}

bool DZRProcessReportOperation::symbolicateFile(const fs::path& path, DZRSymbolResolver& resolver) {
  auto threads = threadArrayFromFile(path);
  if (!threads) return false;
  auto shared = std::make_shared<DZRThreadArray>(std::move(*threads));
  DZRSymbolicationOperation(shared, resolver).main();
  DZRDemangleOperation(shared).main();
  // "a.dzrecord" gets "a.dzrecord.symbolicated" beside it.
  DZRSerializeSymbolicatedFramesOperation serialize(shared, fs::path(path.string() + "." + kDZRSymbolicatedFileExtension));
  serialize.main();
  return serialize.succeeded();
}

void DZRProcessReportOperation::main() {
  if (!resolver_.loadBinaryImagesFromFile(binaryImagePath())) return;
  report_->enumerateSymbolicatableFilesInContent([this](const fs::path& path) {
    // A listed file that is gone from disk is skipped. A file that fails neither stops the rest
    // nor is reported here.
    if (platform::files::fileExists(path)) symbolicateFile(path, resolver_);
  });
}
