/*
 * Shared helpers: hex encoding and decoding, SHA-1 and SHA-256 digests through GLib's GChecksum,
 * UUID strings, the SDK name and version, a monotonic profiling clock and delayed work. Every hex
 * encoder goes through DZRHexFromByte, so all output is lowercase, matching GLib's digest strings.
 * UUID normalization strips dashes and lowercases, and the delay helpers hand tasks to platform
 * dispatch queues.
 */
#include "crash-reporter/capture/DZRSupport.h"

#include <glib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app-configuration/DZOSDKVersion.h"
#include "platform/process/Uuid.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Lower-case hex of the digest, as the hex helpers below write it.
std::string digest(GChecksumType type, const void* bytes, std::size_t length) {
  GChecksum* checksum = g_checksum_new(type);
  if (checksum == nullptr) return {};
  // g_checksum_get_string's text belongs to the checksum, so it is copied into the std::string
  // before the checksum is freed. A failed allocation gives an empty string.
  g_checksum_update(checksum, static_cast<const guchar*>(bytes), static_cast<gssize>(length));
  std::string hex = g_checksum_get_string(checksum);
  g_checksum_free(checksum);
  return hex;
}

}  // namespace

void DZRHexFromByte(std::uint8_t byte, char out[2]) {
  // High nibble first. For example, 0xA7 gives 'a' then '7'.
  out[0] = kHexDigits[byte >> 4];
  out[1] = kHexDigits[byte & 0xF];
}

void DZRSafeHexToString(const std::uint8_t* bytes, std::size_t length, char* out) {
  if (bytes == nullptr || length == 0 || out == nullptr) return;
  // Zeroing 2 × length + 1 bytes leaves the result terminated after the last pair.
  std::memset(out, 0, 2 * length + 1);
  for (std::size_t i = 0; i < length; ++i) DZRHexFromByte(bytes[i], out + 2 * i);
}

std::string DZRNSDataToNSString(std::string_view bytes) {
  // Preallocated to twice the size, and each byte writes its two digits in place. Empty input
  // gives an empty string.
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) DZRHexFromByte(static_cast<std::uint8_t>(bytes[i]), &out[2 * i]);
  return out;
}

std::string DZRHexDecode(std::string_view hex) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  // Stops at the first pair containing a non-digit, and a trailing odd digit is dropped. For
  // example, "4a6" gives the one byte 0x4A, while "4g12" gives nothing.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = value(hex[i]);
    const int low = value(hex[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return out;
}

std::string DZRHashBytes(const void* bytes, std::size_t length) { return digest(G_CHECKSUM_SHA1, bytes, length); }
std::string DZRHashNSData(std::string_view data) { return DZRHashBytes(data.data(), data.size()); }
std::string DZR256HashBytes(const void* bytes, std::size_t length) { return digest(G_CHECKSUM_SHA256, bytes, length); }
std::string DZR256HashNSData(std::string_view data) { return DZR256HashBytes(data.data(), data.size()); }

std::string DZRGenerateUUID() { return platform::process::makeUuidString(); }

std::string DZRNormalizeUUID(std::string_view uuid) {
  std::string out;
  for (char c : uuid) {
    // The unsigned char cast keeps tolower defined for bytes above 127. For example, "A1-B2" gives
    // "a1b2".
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string DZRGenerateNormalizedUUID() { return DZRNormalizeUUID(DZRGenerateUUID()); }

std::string DZRUUIDToNSString(const std::uint8_t bytes[16]) {
  return DZRNSDataToNSString(std::string_view(reinterpret_cast<const char*>(bytes), 16));
}

std::string DZRSDKGeneratorName() { return "Dazuvazorir Linux SDK/" + DZRSDKVersion(); }

std::string DZRSDKVersion() { return DZOSDKVersionString(); }

std::uint64_t DZRProfilingStart() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds since the monotonic clock's own origin, which is useful only for differences.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

double DZRProfileEnd(std::uint64_t mark) {
  // The nanosecond difference divided by 1e6 is milliseconds. For example, 2,500,000 ns gives 2.5.
  return static_cast<double>(DZRProfilingStart() - mark) / 1e6;
}

void DZRProfileBlock(const char* label, const std::function<void()>& block) {
  std::uint64_t mark = DZRProfilingStart();
  // An empty block is skipped, but the time is still printed.
  if (block) block();
  std::fprintf(stderr, "[Profile] %s: %f ms\n", label ? label : "(null)", DZRProfileEnd(mark));
}

void DZRDispatchAfter(float seconds, const platform::dispatch::Queue& queue, platform::dispatch::Task block) {
  // The delay is computed in single precision, as callers pass it.
  queue.after(static_cast<platform::dispatch::Seconds>(seconds * 1e9f) / 1e9, std::move(block));
}

void DZRAddOperationAfter(float seconds, std::shared_ptr<platform::dispatch::OperationQueue> queue,
                          platform::dispatch::Task block) {
  // The timer runs on the global queue, and only then is the block added to the operation queue.
  // The captured shared_ptr keeps that queue alive until then, and a null queue drops the block.
  platform::dispatch::Queue::global().after(
      static_cast<platform::dispatch::Seconds>(seconds),
      [queue = std::move(queue), block = std::move(block)]() mutable {
        if (queue) queue->addOperation(std::move(block));
      });
}
