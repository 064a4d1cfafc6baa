// The Secret Service with the file store behind it. A desktop session may run a Secret Service that answers
// but cannot keep items: no default collection, a locked one, or any other failure. Items then go to the
// file store (one warning line per process). What holds throughout: no read, in this session or a later
// one, finds an older copy of an item than one written or removed since.
//   - A copy in the file was written while the service failed, so it is newer than whatever the service
//     holds of the same item: reads prefer it, and the first write the service takes again moves the item
//     back. The file's copy takes the new bytes first and goes once the service has them: in the other
//     order, a copy the file could not let go of (a full disk refuses every rewrite) would be read instead
//     of the service's newer bytes, in this session and the next. When the file cannot take the bytes, the
//     write fails and changes nothing; only when the item's copies are all the file holds does the service
//     take the bytes, and the file goes (unlinking takes no room).
//   - A removal the service refuses is kept in the file, in place of any copy there: reads answer "not
//     found" rather than the service's copy, and the next operation on the item that finds the service
//     working again, and the item unlocked (it raises no prompt), carries the removal out there, and the
//     file forgets it. So a caller that removes an item while the keyring is locked, and writes a new one,
//     as the installations do when the server no longer knows theirs, goes on working.
//   - A file that cannot be read for another reason than not being there is an error: the service's copy
//     may be older than the one the file holds, and a write the service took could be hidden by it.
// The service is never asked while the file is locked: every reader and writer of the file, in every
// process, would wait as long as the service takes, and an unlock prompt takes as long as the user leaves
// it open. What the service did is settled in the file afterwards, under the lock, and only as far as the
// file still holds what was acted on.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/files/Files.h"
#include "platform/keychain/FileStore.h"

namespace platform::keychain {
namespace {

bool isFailure(const Outcome& outcome) {
  return !outcome.ok() && outcome.status != kStatusItemNotFound && outcome.status != kStatusDuplicateItem;
}

Outcome notFound() { return Outcome{kStatusItemNotFound, {}, {}}; }

// Whether items the removal concerned may answer the query.
bool concerns(const ItemQuery& removal, const ItemQuery& query) {
  return removal.service == query.service && removal.account == query.account &&
         (!removal.accessGroup || !query.accessGroup || removal.accessGroup == query.accessGroup);
}

// Whether the query reaches every item the removal concerned.
bool covers(const ItemQuery& query, const ItemQuery& removal) {
  return queryMatches(query, removal.service, removal.account, removal.accessGroup);
}

bool isNoRoom(const Error& error) {
  return error.is(files::kPOSIXErrorDomain, EFBIG) || error.is(files::kPOSIXErrorDomain, ENOSPC) ||
         error.is(files::kPOSIXErrorDomain, EDQUOT);
}

class FallbackStore : public Store {
 public:
  FallbackStore(std::shared_ptr<Store> primary, std::filesystem::path filePath)
      : primary_(std::move(primary)), file_(std::make_shared<FileStore>(std::move(filePath))) {}

  std::string kind() const override { return primary_->kind(); }

  Outcome copyMatching(const ItemQuery& query) override {
    auto content = file_->read();
    if (!content.ok()) return fileFailure(content.error());
    Outcome file = content->items.copyMatching(query);
    if (file.ok()) return file;
    if (hasRefusedRemoval(*content, query)) {
      Outcome refused;
      if (auto settled = settleRefusedRemovals(query, refused); !settled.ok()) return fileFailure(settled.error());
      if (!refused.ok()) return notFound();
    }
    Outcome primary = primary_->copyMatching(query);
    if (!isFailure(primary)) return primary;
    warnOnce(primary);
    return notFound();
  }

  Outcome add(const ItemQuery& query, const Value::Data& data) override { return write(query, data, true); }

  Outcome update(const ItemQuery& query, const Value::Data& data) override { return write(query, data, false); }

  Outcome remove(const ItemQuery& query) override {
    Outcome primary = primary_->remove(query);
    if (isFailure(primary)) return keepRefusedRemoval(query, primary);
    // The service holds nothing the query matches: the file's copies go. The refused removals the query
    // covers stay for a retry, which finds nothing left to remove (see settleRefusedRemovals).
    Outcome copies = file_->remove(query);
    // A copy left in the file is still read: the item is not removed.
    if (isFailure(copies)) return copies;
    return primary.ok() || copies.ok() ? Outcome{} : notFound();
  }

 private:
  Outcome write(const ItemQuery& query, const Value::Data& data, bool adding) {
    auto content = file_->read();
    if (!content.ok()) return fileFailure(content.error());
    if (hasRefusedRemoval(*content, query)) {
      Outcome refused;
      if (auto settled = settleRefusedRemovals(query, refused); !settled.ok()) return fileFailure(settled.error());
      // The service still holds what was removed and refuses to part with it: the file takes the bytes.
      if (!refused.ok()) return writeFile(query, data, adding);
    }
    if (content->items.copyMatching(query).ok()) {
      if (auto moved = moveBack(query, data, adding)) return *moved;
    }
    Outcome primary = writePrimary(query, data, adding);
    if (!isFailure(primary)) return primary;
    warnOnce(primary);
    return writeFile(query, data, adding);
  }

  Outcome writePrimary(const ItemQuery& query, const Value::Data& data, bool adding) {
    return adding ? primary_->add(query, data) : primary_->update(query, data);
  }

  Outcome writeFile(const ItemQuery& query, const Value::Data& data, bool adding) {
    return adding ? file_->add(query, data) : file_->update(query, data);
  }

  // A write of an item the file holds copies of; nothing when the copies went meanwhile.
  std::optional<Outcome> moveBack(const ItemQuery& query, const Value::Data& data, bool adding) {
    std::vector<Item> before;
    auto staged = file_->change([&](FileContent& content) {
      before = content.items.matching(query);
      return content.items.update(query, data).ok();
    });
    if (!staged.ok()) return moveBackWithoutRoom(query, data, adding, staged.error());
    if (before.empty()) return std::nullopt;
    Outcome primary = takeBack(query, data, adding);
    if (primary.ok()) {
      // Copies the file cannot let go of now (the disk filled up since) hold the service's bytes.
      (void)file_->change([&](FileContent& content) { return content.items.removeHolding(query, data); });
      return Outcome{};
    }
    if (isFailure(primary)) warnOnce(primary);
    if (!adding) return Outcome{};
    // An add must leave an item that is there as it was, unless the file can no longer go back.
    auto restored = file_->change([&](FileContent& content) { return content.items.restore(before, data); });
    if (!restored.ok()) return Outcome{};
    return file_->add(query, data);
  }

  // The file cannot take the new bytes. When the item's copies are all it holds, the service takes them and
  // the copies go: the file is left with nothing, and unlinking it takes no room. The file may change while
  // the service is asked, so only copies still as they were go; one written since is newer than these
  // bytes. When they cannot go (another process has put something else in the file, and there is still no
  // room), the write fails: reads find the copy they found before, the service's new bytes behind it.
  Outcome moveBackWithoutRoom(const ItemQuery& query, const Value::Data& data, bool adding, const Error& error) {
    if (!isNoRoom(error)) return fileFailure(error);
    auto content = file_->read();
    if (!content.ok()) return fileFailure(content.error());
    const std::vector<Item> before = content->items.matching(query);
    FileContent rest = std::move(*content);
    (void)rest.items.remove(query);
    Outcome primary = rest.empty() ? takeBack(query, data, adding) : notFound();
    if (!primary.ok()) {
      if (isFailure(primary)) warnOnce(primary);
      return writeFile(query, data, adding);
    }
    auto changed = file_->change([&](FileContent& now) { return now.items.removeUnchanged(before); });
    if (!changed.ok()) return fileFailure(changed.error());
    return Outcome{};
  }

  // A write the service takes back from the file; an update of an item the service never had adds it.
  Outcome takeBack(const ItemQuery& query, const Value::Data& data, bool adding) {
    Outcome primary = writePrimary(query, data, adding);
    if (!adding && primary.status == kStatusItemNotFound) primary = primary_->add(query, data);
    return primary;
  }

  static bool hasRefusedRemoval(const FileContent& content, const ItemQuery& query) {
    return std::any_of(content.refusedRemovals.begin(), content.refusedRemovals.end(),
                       [&](const ItemQuery& removal) { return concerns(removal, query); });
  }

  // Asks the service again for the refused removals that concern the query; the file forgets those it
  // takes, and `refused` answers its failure when it refuses again. No prompt: nobody asked for this call,
  // and the operations that unlock ask the user themselves.
  // One thread at a time retries, of all processes using the file: a removal carried out once more after
  // another retry had the file forget it would take a write the service took since. For the same reason
  // only a retry drops a removal; another process may only widen one, replacing it (keepRefusedRemoval).
  // So a removal still in the file after the service took it is the one this retry carried out. A thread
  // that finds another retrying takes the removal as still refused.
  platform::Status settleRefusedRemovals(const ItemQuery& query, Outcome& refused) {
    auto retrying = file_->lockRetries();
    if (!retrying.ok()) return retrying.error();
    if (!*retrying) {
      refused = Outcome{kStatusInteractionNotAllowed, "another thread is removing the item", {}};
      return {};
    }
    // Read again under the retry lock: a retry that held it may have carried the removals out.
    auto content = file_->read();
    if (!content.ok()) return content.error();
    std::vector<ItemQuery> settled;
    for (const ItemQuery& removal : content->refusedRemovals) {
      if (!concerns(removal, query)) continue;
      Outcome removed = primary_->removeIfUnlocked(removal);
      if (isFailure(removed)) {
        warnOnce(removed);
        refused = removed;
        break;
      }
      settled.push_back(removal);
    }
    if (settled.empty()) return {};
    return file_->change([&](FileContent& now) {
      return std::erase_if(now.refusedRemovals, [&](const ItemQuery& removal) {
               return std::find(settled.begin(), settled.end(), removal) != settled.end();
             }) > 0;
    });
  }

  // The service refused the removal and may still hold the item: the file keeps the removal.
  Outcome keepRefusedRemoval(const ItemQuery& query, const Outcome& refused) {
    warnOnce(refused);
    Outcome copies = notFound();
    bool kept = false;
    auto changed = file_->change([&](FileContent& content) {
      copies = content.items.remove(query);
      auto& removals = content.refusedRemovals;
      kept = std::any_of(removals.begin(), removals.end(),
                         [&](const ItemQuery& removal) { return covers(removal, query); });
      if (!kept) {
        std::erase_if(removals, [&](const ItemQuery& removal) { return covers(query, removal); });
        removals.push_back(query);
      }
      return copies.ok() || !kept;
    });
    if (!changed.ok()) return fileFailure(changed.error());
    return copies.ok() || !kept ? Outcome{} : notFound();
  }

  void warnOnce(const Outcome& failure) {
    if (warned_.exchange(true)) return;
    std::fprintf(stderr, "warning: the Secret Service cannot keep keychain items (%s); they are kept in %s\n",
                 failure.message.c_str(), file_->path().c_str());
  }

  std::shared_ptr<Store> primary_;
  std::shared_ptr<FileStore> file_;
  std::atomic<bool> warned_{false};
};

}  // namespace

std::shared_ptr<Store> makeStoreWithFileFallback(std::shared_ptr<Store> primary, std::filesystem::path filePath) {
  return std::make_shared<FallbackStore>(std::move(primary), std::move(filePath));
}

}  // namespace platform::keychain
