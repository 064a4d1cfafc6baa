#pragma once
// One frame of a recorded stack: the address the crashed run recorded and what the next launch found
// for it. Empty strings stand for "not known".
#include <cstdint>
#include <optional>
#include <string>

struct DZOStackFrame {
  std::uint64_t address = 0;
  std::optional<std::string> symbol;     // demangled when the raw symbol could be demangled
  std::optional<std::string> rawSymbol;  // as the symbol table names it
  std::optional<std::string> library;    // last path component of the image's file
  std::uint64_t offset = 0;              // address - start of the symbol

  static DZOStackFrame frameWithAddress(std::uint64_t address) {
    DZOStackFrame frame;
    frame.address = address;
    return frame;
  }
};
