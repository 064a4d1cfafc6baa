#pragma once
// Helpers the crash reporter shares: hexadecimal text, SHA-1 and SHA-256 digests as hexadecimal text,
// UUID strings, the SDK's generator name and version, a profiling clock and delayed work. Only
// DZRHexFromByte and DZRSafeHexToString are safe inside a signal handler.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/Dispatch.h"

// Two lowercase digits, high nibble first.
void DZRHexFromByte(std::uint8_t byte, char out[2]);
// out holds 2 × length + 1 bytes; it is zeroed, then filled. Nothing for null input or length 0.
void DZRSafeHexToString(const std::uint8_t* bytes, std::size_t length, char* out);
std::string DZRNSDataToNSString(std::string_view bytes);
// Pairs of digits (0-9, a-f, A-F) up to the first character that is not a digit or the last full pair.
std::string DZRHexDecode(std::string_view hex);

// SHA-1 (40 digits) and SHA-256 (64 digits) of the bytes, lowercase.
std::string DZRHashBytes(const void* bytes, std::size_t length);
std::string DZRHashNSData(std::string_view data);
std::string DZR256HashBytes(const void* bytes, std::size_t length);
std::string DZR256HashNSData(std::string_view data);

// A new random UUID, upper case with dashes.
std::string DZRGenerateUUID();
// Without "-" and in lower case.
std::string DZRNormalizeUUID(std::string_view uuid);
std::string DZRGenerateNormalizedUUID();
// 32 lowercase digits of the 16 bytes.
std::string DZRUUIDToNSString(const std::uint8_t bytes[16]);

// "Dazuvazorir Linux SDK/<SDK version>" and the SDK version.
std::string DZRSDKGeneratorName();
std::string DZRSDKVersion();

// A mark on the monotonic clock, and the milliseconds since a mark.
std::uint64_t DZRProfilingStart();
double DZRProfileEnd(std::uint64_t mark);
// Runs the block and prints "[Profile] <label>: <ms> ms" on standard error.
void DZRProfileBlock(const char* label, const std::function<void()>& block);

// Runs the block on the queue after the delay.
void DZRDispatchAfter(float seconds, const platform::dispatch::Queue& queue, platform::dispatch::Task block);
// After the delay, adds the block to the operation queue.
void DZRAddOperationAfter(float seconds, std::shared_ptr<platform::dispatch::OperationQueue> queue,
                          platform::dispatch::Task block);
