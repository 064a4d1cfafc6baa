#pragma once
// Symbolization of a crashed run's addresses from the ELF files on disk, at the next launch. An image is
// used only when the file at its recorded path still has the recorded build-id, so a rebuilt binary gives
// no names rather than wrong ones. Symbols come from the file's .symtab, else from its separate debug file,
// else from its .dynsym. Not thread-safe; one instance per processing run.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "crash-reporter/capture/elf/DZRElfDebugFile.h"
#include "crash-reporter/capture/elf/DZRElfFile.h"
#include "crash-reporter/capture/elf/DZRElfSymbolTable.h"

// An image as the binary-images record of the crashed run describes it.
struct DZRElfImageReference {
  std::string path;
  std::string buildId;  // lower-case hex
  std::uint64_t base = 0;
  std::uint64_t size = 0;
};

struct DZRElfResolvedFrame {
  std::string symbol;                // as found in the table (mangled)
  std::uint64_t symbolAddress = 0;   // runtime address of the symbol's start in the crashed run
  std::uint64_t offset = 0;          // address - symbolAddress
  std::string library;               // last path component of the image's path
};

class DZRElfSymbolizer {
 public:
  explicit DZRElfSymbolizer(std::string debugRoot = kDZRElfDefaultDebugRoot);

  // address: a runtime address of the crashed run inside image (pass return address - 1 for caller frames).
  // Empty when the image's file is missing, has another build-id, or no function holds the address.
  std::optional<DZRElfResolvedFrame> symbolize(const DZRElfImageReference& image, std::uint64_t address);

 private:
  struct Loaded {
    std::shared_ptr<const DZRElfFile> file;
    std::shared_ptr<const DZRElfFile> debugFile;
    std::unique_ptr<DZRElfSymbolTable> table;
  };
  const Loaded* load(const DZRElfImageReference& image);

  std::string debugRoot_;
  std::map<std::string, std::unique_ptr<Loaded>> cache_;  // by path and build-id; null: unusable
};
