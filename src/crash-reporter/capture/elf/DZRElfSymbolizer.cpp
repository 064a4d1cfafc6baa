/*
 * Maps a runtime address from a crashed run to a function name. It opens the image's file on disk,
 * checks its build-id, and looks the address up in that file's symbol table or in a separate debug
 * file's. Loaded files are cached by build-id and path, and failed loads are cached too.
 */
#include "crash-reporter/capture/elf/DZRElfSymbolizer.h"

DZRElfSymbolizer::DZRElfSymbolizer(std::string debugRoot) : debugRoot_(std::move(debugRoot)) {}

const DZRElfSymbolizer::Loaded* DZRElfSymbolizer::load(const DZRElfImageReference& image) {
  const std::string key = image.buildId + '\n' + image.path;
  auto found = cache_.find(key);
  if (found != cache_.end()) return found->second.get();
  // The slot is created before the checks, so a failed load stays cached as null and is never
  // retried.
  auto& slot = cache_[key];
  // Without a build-id there is nothing to prove the file is the one that ran.
  if (image.buildId.empty() || image.path.empty()) return nullptr;
  auto file = DZRElfFile::open(image.path);
  if (!file || (*file)->buildIdHex() != image.buildId) return nullptr;
  auto loaded = std::make_unique<Loaded>();
  loaded->file = *file;
  loaded->table = std::make_unique<DZRElfSymbolTable>(**file);
  if (!loaded->table->fromFullTable()) {
    if (auto debugPath = DZRElfFindDebugFile(**file, image.path, debugRoot_)) {
      auto debug = DZRElfFile::open(*debugPath);
      if (debug) {
        auto debugTable = std::make_unique<DZRElfSymbolTable>(**debug);
        if (!debugTable->empty()) {
          loaded->debugFile = *debug;
          loaded->table = std::move(debugTable);
        }
      }
    }
  }
  slot = std::move(loaded);
  return slot.get();
}

std::optional<DZRElfResolvedFrame> DZRElfSymbolizer::symbolize(const DZRElfImageReference& image,
                                                               std::uint64_t address) {
  // A size of 0 leaves the upper end unchecked.
  if (address < image.base || (image.size != 0 && address - image.base >= image.size)) return std::nullopt;
  const Loaded* loaded = load(image);
  if (loaded == nullptr) return std::nullopt;
  // For example, base 0x7f0000000000, loadAddress 0 and address 0x7f0000001234 give a link-time
  // address of 0x1234.
  const std::uint64_t linkTime = address - image.base + loaded->file->loadAddress();
  auto match = loaded->table->lookup(linkTime);
  if (!match) return std::nullopt;
  DZRElfResolvedFrame frame;
  frame.symbol = match->symbol->name;
  frame.offset = match->offset;
  frame.symbolAddress = address - match->offset;
  auto slash = image.path.rfind('/');
  frame.library = slash == std::string::npos ? image.path : image.path.substr(slash + 1);
  return frame;
}
