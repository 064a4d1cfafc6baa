#pragma once
// The keychain: generic-password items, each identified by a service, an account and an optional access
// group, holding bytes. Three stores stand behind one interface:
//   - the Secret Service (libsecret) on the session bus, what desktop sessions provide;
//   - a file under the application's data folder, mode 0600, for machines where no Secret Service
//     answers (chosen with one warning line), and behind a Secret Service that answers but cannot keep
//     items, so that identities stay stable there too;
//   - memory, for tests.
// Operations answer the keychain's status numbers, so callers keep their rules for "not found" and
// turn the rest into errors.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace platform::keychain {

using Status = std::int32_t;
inline constexpr Status kStatusSuccess = 0;
inline constexpr Status kStatusItemNotFound = -25300;
inline constexpr Status kStatusDuplicateItem = -25299;
inline constexpr Status kStatusNotAvailable = -25291;           // no keychain answers
inline constexpr Status kStatusInteractionNotAllowed = -25308;  // the keychain is locked
inline constexpr Status kStatusDecode = -26275;                 // the stored items cannot be read
inline constexpr Status kStatusIO = -36;                        // reading or writing the store failed

// Which items an operation concerns. Without an access group a query matches the items of every group;
// with one, only that group's.
struct ItemQuery {
  std::string service;
  std::string account;
  std::optional<std::string> accessGroup;

  bool operator==(const ItemQuery&) const = default;
};

struct Outcome {
  Status status = kStatusSuccess;
  std::string message;  // what the store said about a failure, for the error's description
  Value::Data data;     // copyMatching: the item's bytes
  bool ok() const { return status == kStatusSuccess; }
};

class Store {
 public:
  virtual ~Store() = default;
  // "secret-service", "file" or "memory".
  virtual std::string kind() const = 0;
  // The bytes of one matching item; kStatusItemNotFound when there is none.
  virtual Outcome copyMatching(const ItemQuery& query) = 0;
  // A new item with the query's attributes (its group only when the query has one); kStatusDuplicateItem
  // when an item with exactly these attributes exists.
  virtual Outcome add(const ItemQuery& query, const Value::Data& data) = 0;
  // Replaces the bytes of every matching item; kStatusItemNotFound when there is none.
  virtual Outcome update(const ItemQuery& query, const Value::Data& data) = 0;
  // Deletes every matching item; kStatusItemNotFound when there is none.
  virtual Outcome remove(const ItemQuery& query) = 0;
  // As remove, but never asks the user to unlock anything, so it never waits on a prompt: a matching item
  // that is locked is a failure (kStatusInteractionNotAllowed). The stores that never ask simply remove.
  virtual Outcome removeIfUnlocked(const ItemQuery& query) { return remove(query); }
};

// ---- the stores -------------------------------------------------------------------------------------

// True when the session bus can be reached: DBUS_SESSION_BUS_ADDRESS is set, or $XDG_RUNTIME_DIR/bus exists.
bool sessionBusAvailable();
// The Secret Service store, when a Secret Service answers on the session bus; else nullptr.
std::shared_ptr<Store> makeSecretServiceStore();
// A file store at the path (created 0600, its folder 0700, on the first write).
std::shared_ptr<Store> makeFileStore(std::filesystem::path path);
// The file store's place: "<application support folder>/keychain.json".
std::filesystem::path defaultFileStorePath();
// The primary store with a file store at the path behind it. When the primary fails for any reason but
// "not found" or "duplicate" (no default collection, locked, no answer), the file store takes the write,
// and the first such failure prints one warning line on stderr naming the file. A file copy is thus newer
// than the primary's copy of the item: reads answer it first, then the primary's. A write the primary
// takes moves the item back from the file (an update of an item only the file holds adds it to the
// primary); when the file cannot take the new bytes, the write fails and changes nothing, unless the
// item's copies are all the file holds (the file then goes). A removal the primary refuses is kept in the
// file, and the item reads as "not found" until the primary takes the removal. A file that cannot be read
// is an error, never an answer from the primary alone.
std::shared_ptr<Store> makeStoreWithFileFallback(std::shared_ptr<Store> primary, std::filesystem::path filePath);

class MemoryStore : public Store {
 public:
  MemoryStore();
  ~MemoryStore() override;
  std::string kind() const override { return "memory"; }
  Outcome copyMatching(const ItemQuery& query) override;
  Outcome add(const ItemQuery& query, const Value::Data& data) override;
  Outcome update(const ItemQuery& query, const Value::Data& data) override;
  Outcome remove(const ItemQuery& query) override;

  // Makes every later add and update fail with the status (nullopt: succeed again), for tests of
  // callers' failure paths.
  void failWrites(std::optional<Status> status);
  std::size_t itemCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- the process's keychain -------------------------------------------------------------------------

// Chosen once, on first use: the Secret Service when one answers, with the file store behind it, else
// the file store alone (with one warning line on stderr naming the file).
std::shared_ptr<Store> defaultStore();
// Replaces the process's keychain (tests and tools); nullptr makes the next defaultStore() choose again.
void setDefaultStore(std::shared_ptr<Store> store);

}  // namespace platform::keychain
