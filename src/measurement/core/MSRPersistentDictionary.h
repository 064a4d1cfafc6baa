#pragma once
// The engine's persisted state as a property-list file: "<name>.plist" in the measurement folder
// (<Application Support>/Duzeva/Measurement), the other home of an MSRPersistedConfig beside the
// preferences suite. The content lives in memory under the instance's lock; a change makes the file be
// written (atomically, as an XML property list) once, one second after the first change of a burst, on
// the serial queue "MSRPersistentDictionary". A write still pending when the instance goes away or the
// process exits is made at once.
//
// Accepts strings, numbers, arrays, dictionaries, dates and data, as far as a property list can hold
// them (no null inside, text a property list can carry, dates between 1932 and 2069); anything else is
// refused with a warning and changes nothing. A file that cannot be read is moved aside
// ("<name>.plist.corrupt-<time>", reported once) and the dictionary starts empty.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/core/MSRConfigStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kMSRPersistentDictionaryQueueLabel = "MSRPersistentDictionary";
inline constexpr double kMSRPersistentDictionaryPersistDelay = 1.0;

class MSRPersistentDictionary : public MSRConfigStore, public std::enable_shared_from_this<MSRPersistentDictionary> {
 public:
  // Empty for an empty name or when there is no measurement folder; logs 43004 and answers empty when
  // the folder cannot be made.
  static std::shared_ptr<MSRPersistentDictionary> make(std::string_view fileName);
  ~MSRPersistentDictionary() override;

  const std::filesystem::path& fileURL() const { return fileURL_; }
  bool hasPendingPersistence() const;

  std::optional<platform::Value> objectForKey(std::string_view key) const override;
  bool setObject(std::optional<platform::Value> value, std::string_view key) override;
  void clearAllData() override;
  // The file is written by the dictionary's own schedule; nothing to do here.
  void synchronize() override {}

  // Unless a write is pending, writes the content one second from now.
  void schedulePersistToDisk();
  // Writes the content now (logs 43000 on failure; the content stays and goes out with the next change).
  void persistToDisk();

  struct Passkey {
   private:
    friend class MSRPersistentDictionary;
    Passkey() = default;
  };
  MSRPersistentDictionary(Passkey, std::filesystem::path fileURL, platform::Value::Dict content);
  MSRPersistentDictionary(const MSRPersistentDictionary&) = delete;
  MSRPersistentDictionary& operator=(const MSRPersistentDictionary&) = delete;

 private:
  const std::filesystem::path fileURL_;
  mutable std::mutex lock_;
  platform::Value::Dict content_;
  bool hasPendingPersistence_ = false;
  std::mutex writeLock_;  // one write at a time, so the last copy taken is the last one written
  platform::dispatch::Queue serialQueue_;
};
