#pragma once
// One frame of a stack: what the application hands in with a custom exception (symbol, file and line),
// or an address a crashed run recorded and what the next launch found for it. Absent strings stand for
// "not known".
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct DZOStackFrame {
  bool isSymbolicated = false;  // made from symbol, file and line
  std::uint32_t lineNumber = 0;
  std::optional<std::string> symbol;     // demangled when the raw symbol could be demangled
  std::optional<std::string> rawSymbol;  // as the symbol table names it
  std::optional<std::string> library;    // last path component of the image's file
  std::optional<std::string> fileName;
  std::uint64_t offset = 0;              // address - start of the symbol
  std::uint64_t address = 0;

  static DZOStackFrame stackFrame() { return {}; }
  static DZOStackFrame stackFrameWithAddress(std::uint64_t address) {
    DZOStackFrame frame;
    frame.address = address;
    return frame;
  }
  static DZOStackFrame stackFrameWithSymbol(std::string symbol) {
    DZOStackFrame frame;
    frame.symbol = symbol;
    frame.rawSymbol = std::move(symbol);
    return frame;
  }
  static DZOStackFrame stackFrameWithSymbol(std::string symbol, std::string fileName, std::uint32_t line) {
    DZOStackFrame frame;
    frame.symbol = std::move(symbol);
    frame.fileName = std::move(fileName);
    frame.lineNumber = line;
    frame.isSymbolicated = true;
    return frame;
  }

  std::string description() const {
    const std::string none = "(null)";
    const std::string& sym = symbol ? *symbol : none;
    const std::string& file = fileName ? *fileName : none;
    char head[64];
    if (isSymbolicated) return "{" + file + " - " + sym + ":" + std::to_string(lineNumber) + "}";
    if (fileName) {
      std::snprintf(head, sizeof head, "{[0x%" PRIx64 "] ", address);
      return head + file + " - " + sym + ":" + std::to_string(lineNumber) + "}";
    }
    std::snprintf(head, sizeof head, "{[0x%" PRIx64 " + %u] ", address, lineNumber);
    return head + sym + "}";
  }
};
