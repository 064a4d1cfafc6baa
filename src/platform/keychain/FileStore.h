#pragma once
// The file store as the store that keeps the Secret Service's failures uses it: besides the items, the file
// keeps the removals the service refused, and a change of several steps runs under the lock that every
// process using the file takes (see FileStore.cpp).
#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/keychain/ItemTable.h"
#include "platform/keychain/Keychain.h"

namespace platform::keychain {

struct FileContent {
  ItemTable items;
  // Removals the Secret Service refused: it may still hold what they removed (see FallbackStore.cpp).
  std::vector<ItemQuery> refusedRemovals;

  bool empty() const { return items.items().empty() && refusedRemovals.empty(); }
};

// A failure to read or write the file, as an operation answers it.
Outcome fileFailure(const Error& error);

class FileStore : public Store {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::string kind() const override { return "file"; }
  Outcome copyMatching(const ItemQuery& query) override;
  Outcome add(const ItemQuery& query, const Value::Data& data) override;
  Outcome update(const ItemQuery& query, const Value::Data& data) override;
  Outcome remove(const ItemQuery& query) override;

  const std::filesystem::path& path() const { return path_; }
  // What the file holds now (nothing when there is no file).
  Result<FileContent> read();
  // Loads the content, lets the edit change it and writes it back when the edit answers true, all under
  // the exclusive lock, so that no other process changes the file in between. The edit must not use this
  // store: it would wait for its own lock.
  platform::Status change(const std::function<bool(FileContent&)>& edit);

  class Lock;
  // Held by the thread, of all processes using the file, that is asking the Secret Service again to carry
  // out the file's refused removals (see FallbackStore.cpp); nullptr while another thread holds it. Taking
  // it never waits, so that it may be held across the service's calls.
  Result<std::shared_ptr<Lock>> lockRetries() const;

 private:
  Result<Lock> lock(bool exclusive) const;
  Result<FileContent> load(Lock& held);
  Outcome changeItems(const std::function<Outcome(ItemTable&)>& operation);

  std::filesystem::path path_;
};

}  // namespace platform::keychain
