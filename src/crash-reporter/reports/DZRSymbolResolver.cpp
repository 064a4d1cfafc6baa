/*
 * Reads the crashed run's image list from its binary-images record, keeps it sorted by base, and
 * names a stack address by finding the image whose range holds it and asking the ELF symbolizer
 * about that image. loadBinaryImagesFromFile must run first, because the lookups and
 * updateStackFrame only search the list it builds; frameForAddress is updateStackFrame applied to
 * a fresh frame.
 */
#include "crash-reporter/reports/DZRSymbolResolver.h"

#include <algorithm>
#include <optional>

#include "crash-reporter/reports/DZRInternalReport.h"
#include "crash-reporter/reports/DZRReportsLog.h"

namespace fs = std::filesystem;

namespace {

// A missing key, a value that is not an integer, or a negative integer all give nullopt, so the
// caller skips the line.
std::optional<std::uint64_t> unsignedField(const platform::Value::Dict& dict, std::string_view key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  auto value = it->second.integer();
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::string stringField(const platform::Value::Dict& dict, std::string_view key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->second.string()) return {};
  return *it->second.string();
}

}  // namespace

DZRSymbolResolver::DZRSymbolResolver(std::string debugRoot) : symbolizer_(std::move(debugRoot)) {}

bool DZRSymbolResolver::loadBinaryImagesFromFile(const fs::path& path) {
  // Cleared before anything else, so an empty path or an unreadable file leaves no images from an
  // earlier call.
  binaryImages_.clear();
  if (path.empty()) return false;
  auto sections = DZRInternalReport::readDZRFileAtPath(path);
  if (!sections) {
    dzr::errorLog("Failed to read binary image file %@", path.string());
    return false;
  }
  for (const auto& section : *sections) {
    for (const auto& [name, value] : section) {
      const auto* dict = value.dict();
      if (!dict) continue;
      auto base = unsignedField(*dict, "base");
      if (!base) continue;
      if (name == "unload") {
        // Removes every image with the same base, so a later load at that base replaces the
        // earlier one.
        std::erase_if(binaryImages_, [&](const DZRSymbolResolverImage& image) { return image.base == *base; });
        continue;
      }
      if (name != "load") continue;
      auto size = unsignedField(*dict, "size");
      if (!size) continue;
      binaryImages_.push_back({*base, *size, stringField(*dict, "uuid"), stringField(*dict, "path")});
    }
  }
  // A stable sort keeps record order among images with equal bases, and the early break in
  // loadedBinaryImageForPC depends on this order.
  std::stable_sort(binaryImages_.begin(), binaryImages_.end(),
                   [](const auto& a, const auto& b) { return a.base < b.base; });
  return true;
}

const DZRSymbolResolverImage* DZRSymbolResolver::loadedBinaryImageForPC(std::uint64_t address) const {
  for (const auto& image : binaryImages_) {
    if (image.base > address) break;
    // Subtracting instead of comparing with base + size cannot overflow: with base 4096 and size
    // 512, address 4607 matches and 4608 does not.
    if (address - image.base < image.size) return &image;
  }
  return nullptr;
}

bool DZRSymbolResolver::updateStackFrame(DZOStackFrame& frame, bool isReturnAddress) {
  if (frame.address == 0) return false;
  const std::uint64_t lookup = isReturnAddress ? frame.address - 1 : frame.address;
  const auto* image = loadedBinaryImageForPC(lookup);
  if (!image) return false;
  auto resolved = symbolizer_.symbolize({image->path, image->uuid, image->base, image->size}, lookup);
  if (!resolved || resolved->symbol.empty()) return false;
  frame.symbol = resolved->symbol;
  frame.rawSymbol = resolved->symbol;
  // The offset is measured from the frame's own address, not the one-byte-back lookup, and is 0
  // when the symbol starts above it.
  frame.offset = frame.address > resolved->symbolAddress ? frame.address - resolved->symbolAddress : 0;
  frame.library = resolved->library;
  return true;
}

DZOStackFrame DZRSymbolResolver::frameForAddress(std::uint64_t address, bool isReturnAddress) {
  auto frame = DZOStackFrame::stackFrameWithAddress(address);
  updateStackFrame(frame, isReturnAddress);
  return frame;
}
