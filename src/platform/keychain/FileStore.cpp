// The keychain as one file of tagged JSON, for machines without a Secret Service, and behind one that fails.
// The file is written atomically with mode 0600 in a 0700 folder; a file that cannot be understood is moved
// aside, never overwritten. Besides the items, it keeps the removals the Secret Service refused (see
// FallbackStore.cpp), under a key of their own that earlier versions pass over.
//
// Several processes may use the file. A change holds an exclusive flock on "<file>.lock" (0600, beside the
// file) from reading the file to renaming the new one in, and a read holds a shared one: without it, a
// process could rename in its copy of the file read before another process's change, bringing back an
// item the other had removed. The lock file itself is never removed, so that all processes lock the same
// one; a reader that cannot make it (no folder yet, or one it may not write to) reads without it, as no
// process can change the file there. A damaged file is moved aside only under the exclusive lock, once
// read again there: the file a reader found damaged may since have been replaced by a writer.
// A second lock file, "<file>.retry.lock", is only ever tried, never waited for (see lockRetries).
#include "platform/keychain/FileStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/Files.h"
#include "platform/foundation/TaggedJson.h"

namespace platform::keychain {
namespace {

constexpr std::int64_t kFormatVersion = 1;

std::optional<ItemQuery> decodeAttributes(const Value& entry) {
  const Value* service = entry.find("service");
  const Value* account = entry.find("account");
  const Value* group = entry.find("accessGroup");
  if (!service || !service->string() || !account || !account->string() || (group && !group->string())) {
    return std::nullopt;
  }
  return ItemQuery{*service->string(), *account->string(), group ? std::optional(*group->string()) : std::nullopt};
}

std::optional<FileContent> decodeContent(const Value& root) {
  const Value* version = root.find("version");
  const Value* items = root.find("items");
  const Value* removed = root.find("refusedRemovals");
  if (!version || version->integer() != kFormatVersion || !items || !items->array()) return std::nullopt;
  if (removed && !removed->array()) return std::nullopt;
  std::vector<Item> out;
  for (const Value& entry : *items->array()) {
    auto attributes = decodeAttributes(entry);
    const Value* data = entry.find("data");
    if (!attributes || !data || !data->data()) return std::nullopt;
    out.push_back(Item{attributes->service, attributes->account, attributes->accessGroup, *data->data()});
  }
  FileContent content{ItemTable(std::move(out)), {}};
  if (!removed) return content;
  for (const Value& entry : *removed->array()) {
    auto attributes = decodeAttributes(entry);
    if (!attributes) return std::nullopt;
    content.refusedRemovals.push_back(std::move(*attributes));
  }
  return content;
}

Value encodeAttributes(const std::string& service, const std::string& account,
                       const std::optional<std::string>& group) {
  Value entry = Value::dictionary({{"service", service}, {"account", account}});
  if (group) entry["accessGroup"] = *group;
  return entry;
}

Value encodeContent(const FileContent& content) {
  Value::Array items;
  for (const Item& item : content.items.items()) {
    Value entry = encodeAttributes(item.service, item.account, item.accessGroup);
    entry["data"] = item.data;
    items.push_back(std::move(entry));
  }
  Value root = Value::dictionary({{"version", kFormatVersion}, {"items", std::move(items)}});
  if (!content.refusedRemovals.empty()) {
    Value::Array removed;
    for (const ItemQuery& removal : content.refusedRemovals) {
      removed.push_back(encodeAttributes(removal.service, removal.account, removal.accessGroup));
    }
    root["refusedRemovals"] = std::move(removed);
  }
  return root;
}

}  // namespace

Outcome fileFailure(const Error& error) { return Outcome{kStatusIO, error.localizedDescription(), {}}; }

// The flock on the lock file, held while this lives. Each holder opens the lock file itself, so that the
// threads of one process exclude each other as other processes do.
class FileStore::Lock {
 public:
  Lock(int fd, bool exclusive) : fd_(fd), exclusive_(exclusive) {}
  Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), exclusive_(other.exclusive_) {}
  Lock& operator=(Lock&&) = delete;
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False for a reader that could not make the lock file: no process can change the file there.
  bool held() const { return fd_ >= 0; }
  bool exclusive() const { return exclusive_; }

  platform::Status take(bool exclusive, const std::filesystem::path& lockPath) {
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return files::posixError(errno, "Cannot lock", lockPath);
    }
    exclusive_ = exclusive;
    return {};
  }

 private:
  int fd_;
  bool exclusive_;
};

namespace {

int openLockFile(const std::filesystem::path& lockPath) {
  return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

Result<FileStore::Lock> FileStore::lock(bool exclusive) const {
  const std::filesystem::path lockPath = path_.string() + ".lock";
  if (exclusive) {
    if (auto made = files::createDirectory(path_.has_parent_path() ? path_.parent_path() : "."); !made.ok()) {
      return made.error();
    }
  }
  const int fd = openLockFile(lockPath);
  if (fd < 0) {
    if (!exclusive && (errno == ENOENT || errno == EACCES || errno == EROFS)) return Lock(-1, false);
    return files::posixError(errno, "Cannot open the lock", lockPath);
  }
  Lock held(fd, false);
  if (auto taken = held.take(exclusive, lockPath); !taken.ok()) return taken.error();
  return held;
}

// Its own lock file: the file's lock is never held across a call to the service.
Result<std::shared_ptr<FileStore::Lock>> FileStore::lockRetries() const {
  const std::filesystem::path lockPath = path_.string() + ".retry.lock";
  const int fd = openLockFile(lockPath);
  if (fd < 0) return files::posixError(errno, "Cannot open the lock", lockPath);
  auto held = std::make_shared<Lock>(fd, true);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
  if (errno == EWOULDBLOCK) return std::shared_ptr<Lock>();
  return files::posixError(errno, "Cannot lock", lockPath);
}

// The file is read for every operation, so that another process's changes are seen.
Result<FileContent> FileStore::load(Lock& held) {
  for (;;) {
    auto text = files::readFile(path_);
    if (!text.ok()) {
      if (files::isNotFound(text.error())) return FileContent{};
      return text.error();
    }
    auto root = fromTaggedJson(*text);
    if (auto content = root.ok() ? decodeContent(*root) : std::nullopt) return std::move(*content);
    if (held.held() && !held.exclusive()) {
      // flock converts a shared lock by letting it go first: the file is read again once held.
      if (auto taken = held.take(true, path_.string() + ".lock"); !taken.ok()) return taken.error();
      continue;
    }
    auto moved =
        files::quarantineCorruptFile(path_, root.ok() ? "not a keychain file" : root.error().localizedDescription());
    if (!moved.ok()) return moved.error();
    return FileContent{};
  }
}

Result<FileContent> FileStore::read() {
  auto held = lock(false);
  if (!held.ok()) return held.error();
  return load(*held);
}

platform::Status FileStore::change(const std::function<bool(FileContent&)>& edit) {
  auto held = lock(true);
  if (!held.ok()) return held.error();
  auto content = load(*held);
  if (!content.ok()) return content.error();
  if (!edit(*content)) return {};
  auto text = toTaggedJson(encodeContent(*content), TaggedJsonOptions{.limits = {}, .pretty = true});
  if (!text.ok()) return text.error();
  auto written = files::writeFileAtomically(path_, *text);
  if (written.ok()) return {};
  // A full disk refuses even a rewrite that makes the file smaller. A keychain left with nothing needs no
  // file, and unlinking it takes no room.
  if (content->empty()) {
    auto removed = files::removeItem(path_);
    if (removed.ok() || files::isNotFound(removed.error())) return {};
  }
  return written.error();
}

Outcome FileStore::changeItems(const std::function<Outcome(ItemTable&)>& operation) {
  Outcome outcome;
  auto changed = change([&](FileContent& content) {
    outcome = operation(content.items);
    return outcome.ok();
  });
  return changed.ok() ? outcome : fileFailure(changed.error());
}

Outcome FileStore::copyMatching(const ItemQuery& query) {
  auto content = read();
  if (!content.ok()) return fileFailure(content.error());
  return content->items.copyMatching(query);
}

Outcome FileStore::add(const ItemQuery& query, const Value::Data& data) {
  return changeItems([&](ItemTable& items) { return items.add(query, data); });
}

Outcome FileStore::update(const ItemQuery& query, const Value::Data& data) {
  return changeItems([&](ItemTable& items) { return items.update(query, data); });
}

Outcome FileStore::remove(const ItemQuery& query) {
  return changeItems([&](ItemTable& items) { return items.remove(query); });
}

std::shared_ptr<Store> makeFileStore(std::filesystem::path path) { return std::make_shared<FileStore>(std::move(path)); }

std::filesystem::path defaultFileStorePath() { return files::applicationSupportDirectory() / "keychain.json"; }

}  // namespace platform::keychain
