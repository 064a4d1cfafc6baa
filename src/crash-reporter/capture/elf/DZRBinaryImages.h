#pragma once
// The table of images loaded in this process. Normal-time code keeps it current from dl_iterate_phdr
// scans (glibc has no load/unload callbacks, so a rescan runs whenever the loader's add/remove counters
// moved); crash-time code looks addresses up in it without locks or allocation and, for an image the
// last scan has not seen yet, falls back to the loader's own list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the unwinder needs of the image that holds an address.
struct DZRBinaryImageNode {
  std::uint64_t baseAddress = 0;  // 0: none
  std::uint64_t size = 0;
  std::uint64_t ehFrameHdr = 0;  // runtime address of the image's .eh_frame_hdr, 0 when absent
  std::uint64_t loadBias = 0;    // runtime address - link-time address
};

inline constexpr int kDZRBinaryImageTableCapacity = 1024;

// One image as a scan sees it.
struct DZRBinaryImageDetails {
  std::string path;     // the executable's real path for the main program; the loader's name otherwise
  std::string buildId;  // lower-case hex of the GNU build-id note; empty when the image has none
  DZRBinaryImageNode node;
  bool isMainExecutable = false;
};

struct DZRBinaryImageEvent {
  bool added = false;  // false: the image was unloaded
  DZRBinaryImageDetails details;
  bool tracked = true;  // false: the table could not take (or did not hold) the image's node
};

// Every image loaded right now, in the loader's order (normal time only: takes the loader lock).
std::vector<DZRBinaryImageDetails> DZRBinaryImageScanLoaded();

// Brings the table up to date and answers what changed since the last call: unloads first, then loads.
// The first call reports every loaded image. Cheap when nothing was loaded or unloaded. Normal time only;
// calls are serialised internally.
std::vector<DZRBinaryImageEvent> DZRBinaryImageRescan();

// The loaded image whose build-id equals the given hex text in full; normal time only.
std::optional<DZRBinaryImageDetails> DZRBinaryImageFindImageForBuildId(const std::string& buildId);

// The main executable's details, for the "executable" metadata section.
std::optional<DZRBinaryImageDetails> DZRBinaryImageMainExecutable();

// Async-signal-safe: the image holding address (base <= address < base + size), from the table, else from
// the loader's list. False for a null out or a zero address.
bool DZRBinaryImageSafeFindImageForAddress(std::uint64_t address, DZRBinaryImageNode* out);

// Async-signal-safe: the table only.
bool DZRBinaryImageSafeFindTrackedImageForAddress(std::uint64_t address, DZRBinaryImageNode* out);

// Async-signal-safe: the image has an unwind table the unwinder can search.
inline bool DZRBinaryImageSafeHasUnwindInfo(const DZRBinaryImageNode& node) { return node.ehFrameHdr >= 4096; }

// Async-signal-safe: whether the table holds an image at this base address.
bool DZRBinaryImageSafeIsTracked(std::uint64_t baseAddress);

// Storing and removing single nodes; the scans use these. Answers false when no slot took the node (a
// full table, or an unload of an image the table does not hold).
bool DZRBinaryImageStoreNode(const DZRBinaryImageNode& node);
bool DZRBinaryImageRemoveNode(std::uint64_t baseAddress);

// Empties the table and forgets the last scan (tests only).
void DZRBinaryImageResetForTesting();
