// The Secret Service with the file store behind it. A desktop session may run a Secret Service that answers
// but cannot keep items: no default collection, a locked one, or any other failure. Items then go to the
// file store (one warning line per process). A copy in the file store was written while the service
// failed, so it is newer than whatever the service holds of the same item: reads prefer it, and the first
// write the service takes again moves the item back (the file copy is removed), so that a later session
// never reads an older copy from the service. A file that cannot be read for another reason than not being
// there is an error: the service's copy may be older than the one the file holds, and a write the service
// took could be hidden by it.
#include <atomic>
#include <cstdio>

#include "platform/keychain/Keychain.h"

namespace platform::keychain {
namespace {

bool isFailure(const Outcome& outcome) {
  return !outcome.ok() && outcome.status != kStatusItemNotFound && outcome.status != kStatusDuplicateItem;
}

class FallbackStore : public Store {
 public:
  FallbackStore(std::shared_ptr<Store> primary, std::filesystem::path filePath)
      : primary_(std::move(primary)), filePath_(std::move(filePath)), file_(makeFileStore(filePath_)) {}

  std::string kind() const override { return primary_->kind(); }

  Outcome copyMatching(const ItemQuery& query) override {
    Outcome file = file_->copyMatching(query);
    if (file.ok() || isFailure(file)) return file;
    Outcome primary = primary_->copyMatching(query);
    if (!isFailure(primary)) return primary;
    warnOnce(primary);
    return file;
  }

  Outcome add(const ItemQuery& query, const Value::Data& data) override {
    if (Outcome file = file_->copyMatching(query); isFailure(file)) return file;
    Outcome primary = primary_->add(query, data);
    if (primary.ok()) return removeFileCopy(query);
    if (!isFailure(primary)) return primary;
    warnOnce(primary);
    return file_->add(query, data);
  }

  Outcome update(const ItemQuery& query, const Value::Data& data) override {
    if (Outcome file = file_->copyMatching(query); isFailure(file)) return file;
    Outcome primary = primary_->update(query, data);
    if (primary.ok()) return removeFileCopy(query);
    if (isFailure(primary)) {
      warnOnce(primary);
      return file_->update(query, data);
    }
    // The service has no such item; the file may hold one it took while the service failed. The service
    // takes it back when it can.
    Outcome file = file_->copyMatching(query);
    if (!file.ok()) return file.status == kStatusItemNotFound ? primary : file;
    Outcome added = primary_->add(query, data);
    if (added.ok()) return removeFileCopy(query);
    if (isFailure(added)) warnOnce(added);
    return file_->update(query, data);
  }

  Outcome remove(const ItemQuery& query) override {
    Outcome primary = primary_->remove(query);
    if (isFailure(primary)) warnOnce(primary);
    Outcome file = file_->remove(query);
    if (primary.ok() || file.ok()) return Outcome{};
    // Nothing removed: a service that could not look stays the answer, as it may still hold the item.
    return isFailure(primary) && file.status == kStatusItemNotFound ? primary : file;
  }

 private:
  // After the service took a write: a file copy left behind would be read instead of it.
  Outcome removeFileCopy(const ItemQuery& query) {
    Outcome file = file_->remove(query);
    return file.ok() || file.status == kStatusItemNotFound ? Outcome{} : file;
  }

  void warnOnce(const Outcome& failure) {
    if (warned_.exchange(true)) return;
    std::fprintf(stderr, "warning: the Secret Service cannot keep keychain items (%s); they are kept in %s\n",
                 failure.message.c_str(), filePath_.c_str());
  }

  std::shared_ptr<Store> primary_;
  std::filesystem::path filePath_;
  std::shared_ptr<Store> file_;
  std::atomic<bool> warned_{false};
};

}  // namespace

std::shared_ptr<Store> makeStoreWithFileFallback(std::shared_ptr<Store> primary, std::filesystem::path filePath) {
  return std::make_shared<FallbackStore>(std::move(primary), std::move(filePath));
}

}  // namespace platform::keychain
