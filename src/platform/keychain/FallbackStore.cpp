// The Secret Service with the file store behind it. A desktop session may run a Secret Service that answers
// but cannot keep items: no default collection, a locked one, or any other failure. Items then go to the
// file store (one warning line per process), and reads look in both, so that what was kept in either place
// is found again.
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
    Outcome primary = primary_->copyMatching(query);
    if (primary.ok()) return primary;
    if (isFailure(primary)) warnOnce(primary);
    Outcome file = file_->copyMatching(query);
    if (file.status == kStatusItemNotFound && !isFailure(primary)) return primary;
    return file;
  }

  Outcome add(const ItemQuery& query, const Value::Data& data) override {
    Outcome primary = primary_->add(query, data);
    if (!isFailure(primary)) return primary;
    warnOnce(primary);
    return file_->add(query, data);
  }

  Outcome update(const ItemQuery& query, const Value::Data& data) override {
    Outcome primary = primary_->update(query, data);
    if (isFailure(primary)) warnOnce(primary);
    // A copy the file store took while the service could not is kept in step, so it is never read stale.
    Outcome file = file_->update(query, data);
    return primary.ok() ? primary : file;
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
