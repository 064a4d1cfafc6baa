/*
 * Keeps a fixed table of loaded images that crash-time code can read without locks or allocation.
 * A normal-time rescan, serialised by the ScanState mutex, compares the loader's add and remove
 * counters with those seen last time; only when they moved does it walk dl_iterate_phdr again,
 * diff the result against the stored list, and store or remove nodes in the slots. Each slot is
 * claimed by compare-and-swap of its base from 0 or a known base to kBusy, filled, then published
 * by storing the final base; readers load the base, copy the fields and check the base again.
 * Addresses the table misses fall back to a signal-safe walk of the loader's list.
 */
#include "crash-reporter/capture/elf/DZRBinaryImages.h"

#include <link.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "crash-reporter/capture/elf/DZRElfLoadedImage.h"
#include "crash-reporter/capture/elf/DZRElfLoaderImages.h"
#include "crash-reporter/capture/elf/DZRElfMemoryImage.h"
#include "crash-reporter/capture/safe/SafeMemory.h"

using crash_capture::SafeMemory;

namespace {

// A slot is published by its base address. While a slot is being filled or cleared its base holds kBusy,
// which no reader takes for an image, so a reader never sees a base with another image's size.
constexpr std::uint64_t kBusy = 1;

// The other fields are atomics too (relaxed, no cost on x86-64), so that a reader racing a writer copies
// some value rather than having undefined behaviour; the base check after the copy throws such a copy away.
struct Slot {
  std::atomic<std::uint64_t> base{0};
  std::atomic<std::uint64_t> size{0};
  std::atomic<std::uint64_t> ehFrameHdr{0};
  std::atomic<std::uint64_t> loadBias{0};

  void setFields(std::uint64_t newSize, std::uint64_t newEhFrameHdr, std::uint64_t newLoadBias) {
    // The busy marker must be visible before any field changes.
    std::atomic_thread_fence(std::memory_order_release);
    size.store(newSize, std::memory_order_relaxed);
    ehFrameHdr.store(newEhFrameHdr, std::memory_order_relaxed);
    loadBias.store(newLoadBias, std::memory_order_relaxed);
  }
};

// Static storage starts zeroed, so every slot begins free (base 0); the array is never resized, so
// crash-time readers only scan it.
Slot slots[kDZRBinaryImageTableCapacity];

// The result of the last rescan: its image list, the loader counters read at that time, and
// whether any scan has happened. Only touched with mutex held.
struct ScanState {
  std::mutex mutex;
  bool scanned = false;
  unsigned long long adds = 0, subs = 0;
  std::vector<DZRBinaryImageDetails> images;
};

// Allocated once and never deleted, so it stays usable from threads still running while static
// objects are destroyed.
ScanState& scanState() {
  static auto* state = new ScanState;
  return *state;
}

std::string executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Empty when /proc/self/exe cannot be read.
  return ec ? std::string() : path.string();
}

struct Counters {
  unsigned long long adds = 0, subs = 0;
};

// dlpi_adds and dlpi_subs count loads and unloads for the whole process, so the first entry is
// enough; returning 1 stops the walk there. The size check keeps an older loader's shorter
// dl_phdr_info from being read past its end, leaving both counters 0.
Counters loaderCounters() {
  Counters counters;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) -> int {
        auto* c = static_cast<Counters*>(data);
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          c->adds = info->dlpi_adds;
          c->subs = info->dlpi_subs;
        }
        return 1;
      },
      &counters);
  return counters;
}

// All four fields must match, so an image at a reused base with a different path or build-id
// counts as a different image.
bool sameImage(const DZRBinaryImageDetails& a, const DZRBinaryImageDetails& b) {
  return a.node.baseAddress == b.node.baseAddress && a.node.size == b.node.size && a.buildId == b.buildId &&
         a.path == b.path;
}

// The caller has already loaded base with acquire; the fence orders the field copies before the
// second load of base. For example, if the slot was cleared to kBusy or 0 in between, the second
// load differs and the copy is rejected.
bool readSlot(const Slot& slot, std::uint64_t base, DZRBinaryImageNode* out) {
  out->baseAddress = base;
  out->size = slot.size.load(std::memory_order_relaxed);
  out->ehFrameHdr = slot.ehFrameHdr.load(std::memory_order_relaxed);
  out->loadBias = slot.loadBias.load(std::memory_order_relaxed);
  // The slot may have been cleared or reused while we copied it; then its base no longer matches.
  std::atomic_thread_fence(std::memory_order_acquire);
  return slot.base.load(std::memory_order_relaxed) == base;
}

// Passed to the loader-list walk: the address sought, where to write the match, and whether one
// was found.
struct AddressSearch {
  std::uint64_t address;
  DZRBinaryImageNode* out;
  bool found;
};

}  // namespace

namespace {

// The loaded images in the loader's order, the first `limit` of them. The loader lock held during
// dl_iterate_phdr keeps every image mapped while it is read.
std::vector<DZRBinaryImageDetails> scanLoaded(std::size_t limit) {
  // Dropped elements of the scan would leave the main program unnamed, so the executable is
  // remembered before any walk.
  DZRElfRememberMainExecutable();
  struct Scan {
    std::vector<DZRBinaryImageDetails> images;
    std::size_t limit;
    bool first = true;
  } scan;
  scan.limit = limit;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Scan*>(data);
        // The first entry dl_iterate_phdr gives is taken as the main program; if it cannot be
        // read, no image in this scan is marked main.
        bool isMain = s->first;
        s->first = false;
        DZRElfMemoryImage image;
        if (!DZRElfReadLoadedImage(info->dlpi_addr, reinterpret_cast<std::uint64_t>(info->dlpi_phdr),
                                   info->dlpi_phnum, &image)) {
          // Returning 0 skips an unreadable image and continues the walk.
          return 0;
        }
        DZRBinaryImageDetails details;
        details.isMainExecutable = isMain;
        details.path = isMain ? executablePath() : std::string(info->dlpi_name ? info->dlpi_name : "");
        char hex[2 * kDZRElfMaxBuildIdLength + 1];
        DZRElfMemoryImageBuildIdHex(image, hex);
        details.buildId = hex;
        details.node = {image.base, image.size, image.ehFrameHdr, image.loadBias};
        s->images.push_back(std::move(details));
        // A nonzero return stops dl_iterate_phdr once limit images are collected; with limit 1
        // only the first readable entry is read.
        return s->images.size() >= s->limit ? 1 : 0;
      },
      &scan);
  return std::move(scan.images);
}

}  // namespace

// SIZE_MAX as the limit means the walk never stops early.
std::vector<DZRBinaryImageDetails> DZRBinaryImageScanLoaded() { return scanLoaded(SIZE_MAX); }

std::vector<DZRBinaryImageEvent> DZRBinaryImageRescan() {
  auto& state = scanState();
  std::lock_guard lock(state.mutex);
  Counters counters = loaderCounters();
  // Unchanged counters mean nothing was loaded or unloaded, so the cost is one dl_iterate_phdr
  // call that stops at its first entry.
  if (state.scanned && counters.adds == state.adds && counters.subs == state.subs) return {};
  auto current = DZRBinaryImageScanLoaded();
  std::vector<DZRBinaryImageEvent> events;
  // Unloads are handled before loads: removal clears the first slot holding a base, so an image
  // reloaded at the same base must be stored after the old node is gone, or the removal could
  // clear the new node; it also frees slots before a full table takes new ones.
  for (const auto& old : state.images) {
    bool still = false;
    // Each comparison pass is quadratic in the image count, which is bounded by the small size of
    // a process's library list.
    for (const auto& now : current) still = still || sameImage(old, now);
    if (!still) {
      // False means the table never held this base, typically because an earlier store found it
      // full.
      bool tracked = DZRBinaryImageRemoveNode(old.node.baseAddress);
      events.push_back({false, old, tracked});
    }
  }
  for (const auto& now : current) {
    bool known = false;
    for (const auto& old : state.images) known = known || sameImage(old, now);
    if (!known) {
      bool tracked = DZRBinaryImageStoreNode(now.node);
      events.push_back({true, now, tracked});
    }
  }
  state.images = std::move(current);
  state.adds = counters.adds;
  state.subs = counters.subs;
  state.scanned = true;
  return events;
}

// Scans all loaded images on every call; an empty build-id is refused so images without one never
// match each other.
std::optional<DZRBinaryImageDetails> DZRBinaryImageFindImageForBuildId(const std::string& buildId) {
  if (buildId.empty()) return std::nullopt;
  for (auto& image : DZRBinaryImageScanLoaded()) {
    if (image.buildId == buildId) return std::move(image);
  }
  return std::nullopt;
}

std::optional<DZRBinaryImageDetails> DZRBinaryImageMainExecutable() {
  // Only the first readable loader entry is read; it counts only when it was the loader's very
  // first entry.
  auto images = scanLoaded(1);
  if (images.empty() || !images.front().isMainExecutable) return std::nullopt;
  return std::move(images.front());
}

bool DZRBinaryImageStoreNode(const DZRBinaryImageNode& node) {
  // The threshold keeps a stored base from ever equalling 0 (free) or kBusy, which the slot
  // protocol relies on.
  if (node.baseAddress < SafeMemory::kMinimumValidAddress) return false;
  for (auto& slot : slots) {
    std::uint64_t expected = 0;
    // The compare-and-swap from 0 lets only one storer claim a free slot, even when two store at
    // once.
    if (!slot.base.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) continue;
    slot.setFields(node.size, node.ehFrameHdr, node.loadBias);
    // The release store publishes the fields written by setFields with the final base, so a reader
    // that sees this base also sees them.
    slot.base.store(node.baseAddress, std::memory_order_release);
    return true;
  }
  return false;
}

bool DZRBinaryImageRemoveNode(std::uint64_t baseAddress) {
  if (baseAddress < SafeMemory::kMinimumValidAddress) return false;
  for (auto& slot : slots) {
    std::uint64_t expected = baseAddress;
    // Only a slot whose base equals baseAddress is claimed; if the same base was stored twice, one
    // call removes just the first.
    if (!slot.base.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) continue;
    slot.setFields(0, 0, 0);
    slot.base.store(0, std::memory_order_release);
    return true;
  }
  return false;
}

bool DZRBinaryImageSafeIsTracked(std::uint64_t baseAddress) {
  if (baseAddress < SafeMemory::kMinimumValidAddress) return false;
  for (const auto& slot : slots) {
    // Compares bases only; size and other fields are not read.
    if (slot.base.load(std::memory_order_acquire) == baseAddress) return true;
  }
  return false;
}

bool DZRBinaryImageSafeFindTrackedImageForAddress(std::uint64_t address, DZRBinaryImageNode* out) {
  if (out == nullptr || address == 0) return false;
  for (const auto& slot : slots) {
    std::uint64_t base = slot.base.load(std::memory_order_acquire);
    // Skips free and busy slots and addresses below the base, so the subtraction below cannot
    // wrap.
    if (base < SafeMemory::kMinimumValidAddress || address < base) continue;
    DZRBinaryImageNode node;
    if (!readSlot(slot, base, &node)) continue;
    // Comparing the offset instead of base + size avoids overflow at the top of the address space;
    // for base 0x400000 and size 0x1000, 0x400fff matches and 0x401000 does not.
    if (address - base < node.size) {
      *out = node;
      return true;
    }
  }
  return false;
}

bool DZRBinaryImageSafeFindImageForAddress(std::uint64_t address, DZRBinaryImageNode* out) {
  if (out == nullptr || address == 0) return false;
  if (DZRBinaryImageSafeFindTrackedImageForAddress(address, out)) return true;
  // An image loaded since the last scan: ask the loader's list.
  AddressSearch search{address, out, false};
  DZRElfLoaderImage scratch;
  DZRElfSafeWalkLoaderImages(
      [](const DZRElfLoaderImage& image, void* context) {
        auto* s = static_cast<AddressSearch*>(context);
        const auto& m = image.image;
        if (s->address >= m.base && s->address - m.base < m.size) {
          *s->out = {m.base, m.size, m.ehFrameHdr, m.loadBias};
          s->found = true;
          // Returning false ends the walk at the first image that contains the address.
          return false;
        }
        return true;
      },
      &search, &scratch);
  return search.found;
}

void DZRBinaryImageResetForTesting() {
  auto& state = scanState();
  std::lock_guard lock(state.mutex);
  for (auto& slot : slots) {
    // The base is cleared before the fields, so a concurrent reader's second base check fails
    // rather than accepting zeroed fields.
    slot.base.store(0, std::memory_order_release);
    slot.setFields(0, 0, 0);
  }
  state.images.clear();
  // The counters are left as they were; with scanned false the next rescan runs anyway and reports
  // every loaded image.
  state.scanned = false;
}
