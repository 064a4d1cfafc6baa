#pragma once
// Names the addresses of a crashed run's stacks at a later launch. The images come from the report's
// binary-images record (as they were loaded in the crashed run); each address is matched to its image
// and resolved from that image's ELF file on disk, which is used only while it still carries the
// recorded build-id, so a rebuilt or replaced file gives no name rather than a wrong one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crash-reporter/capture/elf/DZRElfSymbolizer.h"
#include "crash-reporter/reports/DZOStackFrame.h"

// An image of the crashed run as its "load" line gives it.
struct DZRSymbolResolverImage {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string uuid;  // the ELF build-id in lower-case hex; empty when the line had none
  std::string path;
};

class DZRSymbolResolver {
 public:
  explicit DZRSymbolResolver(std::string debugRoot = kDZRElfDefaultDebugRoot);

  // Reads the images of the binary-images record file, keeping those with a number for "base" and
  // "size", in ascending base order. An image the record later shows as unloaded is dropped, so an
  // address range reused by a later load resolves to the later image. False when the file gives no
  // sections.
  bool loadBinaryImagesFromFile(const std::filesystem::path& path);
  const std::vector<DZRSymbolResolverImage>& binaryImages() const { return binaryImages_; }

  // The first image (in base order) with base <= address < base + size.
  const DZRSymbolResolverImage* loadedBinaryImageForPC(std::uint64_t address) const;

  // Fills symbol, raw symbol, offset and library. A return address (every frame below the first) is
  // looked up one byte back, inside the call instruction, so a call that ends a function (a call to a
  // function that never returns) is not credited to the function after it. False for address 0, an
  // address in no image, or an image whose file cannot name it; the frame is then left unchanged.
  bool updateStackFrame(DZOStackFrame& frame, bool isReturnAddress = false);
  // A new frame for the address, filled when it could be resolved.
  DZOStackFrame frameForAddress(std::uint64_t address, bool isReturnAddress = false);

 private:
  DZRElfSymbolizer symbolizer_;
  std::vector<DZRSymbolResolverImage> binaryImages_;
};
