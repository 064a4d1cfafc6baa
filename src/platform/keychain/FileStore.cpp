// The keychain as one file of tagged JSON, for machines without a Secret Service. The file is written
// atomically with mode 0600 in a 0700 folder; a file that cannot be understood is moved aside, never
// overwritten.
//
// Several processes may use the file. A change holds an exclusive flock on "<file>.lock" (0600, beside the
// file) from reading the file to renaming the new one in, and a read holds a shared one: without it, a
// process could rename in its copy of the file read before another process's change, bringing back an
// item the other had removed. The lock file itself is never removed, so that all processes lock the same
// one; a reader that cannot make it (no folder yet, or one it may not write to) reads without it, as no
// process can change the file there. A damaged file is moved aside only under the exclusive lock, once
// read again there: the file a reader found damaged may since have been replaced by a writer.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/files/Files.h"
#include "platform/foundation/TaggedJson.h"
#include "platform/keychain/ItemTable.h"
#include "platform/keychain/Keychain.h"

namespace platform::keychain {
namespace {

constexpr std::int64_t kFormatVersion = 1;

std::optional<std::vector<Item>> decodeItems(const Value& root) {
  const Value* version = root.find("version");
  const Value* items = root.find("items");
  if (!version || version->integer() != kFormatVersion || !items || !items->array()) return std::nullopt;
  std::vector<Item> out;
  for (const Value& entry : *items->array()) {
    const Value* service = entry.find("service");
    const Value* account = entry.find("account");
    const Value* group = entry.find("accessGroup");
    const Value* data = entry.find("data");
    if (!service || !service->string() || !account || !account->string() || !data || !data->data()) {
      return std::nullopt;
    }
    if (group && !group->string()) return std::nullopt;
    out.push_back(Item{*service->string(), *account->string(),
                       group ? std::optional(*group->string()) : std::nullopt, *data->data()});
  }
  return out;
}

Value encodeItems(const std::vector<Item>& items) {
  Value::Array array;
  for (const Item& item : items) {
    Value entry = Value::dictionary({{"service", item.service}, {"account", item.account}, {"data", item.data}});
    if (item.accessGroup) entry["accessGroup"] = *item.accessGroup;
    array.push_back(std::move(entry));
  }
  return Value::dictionary({{"version", kFormatVersion}, {"items", std::move(array)}});
}

Outcome failure(const Error& error) { return Outcome{kStatusIO, error.localizedDescription(), {}}; }

// The flock on the lock file, held while this lives. Each holder opens the lock file itself, so that the
// threads of one process exclude each other as other processes do.
class Lock {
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

class FileStore : public Store {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::string kind() const override { return "file"; }

  Outcome copyMatching(const ItemQuery& query) override {
    auto held = lock(false);
    if (!held.ok()) return failure(held.error());
    auto table = load(*held);
    if (!table.ok()) return failure(table.error());
    return table->copyMatching(query);
  }
  Outcome add(const ItemQuery& query, const Value::Data& data) override {
    return change([&](ItemTable& table) { return table.add(query, data); });
  }
  Outcome update(const ItemQuery& query, const Value::Data& data) override {
    return change([&](ItemTable& table) { return table.update(query, data); });
  }
  Outcome remove(const ItemQuery& query) override {
    return change([&](ItemTable& table) { return table.remove(query); });
  }

 private:
  Result<Lock> lock(bool exclusive) const {
    const std::filesystem::path lockPath = path_.string() + ".lock";
    if (exclusive) {
      if (auto made = files::createDirectory(path_.has_parent_path() ? path_.parent_path() : "."); !made.ok()) {
        return made.error();
      }
    }
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (!exclusive && (errno == ENOENT || errno == EACCES || errno == EROFS)) return Lock(-1, false);
      return files::posixError(errno, "Cannot open the lock", lockPath);
    }
    Lock held(fd, false);
    if (auto taken = held.take(exclusive, lockPath); !taken.ok()) return taken.error();
    return held;
  }

  // The file is read for every operation, so that another process's changes are seen.
  Result<ItemTable> load(Lock& held) {
    for (;;) {
      auto text = files::readFile(path_);
      if (!text.ok()) {
        if (files::isNotFound(text.error())) return ItemTable();
        return text.error();
      }
      auto root = fromTaggedJson(*text);
      std::optional<std::vector<Item>> items = root.ok() ? decodeItems(*root) : std::nullopt;
      if (items) return ItemTable(std::move(*items));
      if (held.held() && !held.exclusive()) {
        // flock converts a shared lock by letting it go first: the file is read again once held.
        if (auto taken = held.take(true, path_.string() + ".lock"); !taken.ok()) return taken.error();
        continue;
      }
      auto moved = files::quarantineCorruptFile(
          path_, root.ok() ? "not a keychain file" : root.error().localizedDescription());
      if (!moved.ok()) return moved.error();
      return ItemTable();
    }
  }

  Outcome change(const std::function<Outcome(ItemTable&)>& operation) {
    auto held = lock(true);
    if (!held.ok()) return failure(held.error());
    auto table = load(*held);
    if (!table.ok()) return failure(table.error());
    Outcome outcome = operation(*table);
    if (!outcome.ok()) return outcome;
    auto text = toTaggedJson(encodeItems(table->items()), TaggedJsonOptions{.limits = {}, .pretty = true});
    if (!text.ok()) return failure(text.error());
    auto written = files::writeFileAtomically(path_, *text);
    if (!written.ok()) return failure(written.error());
    return outcome;
  }

  std::filesystem::path path_;
};

}  // namespace

std::shared_ptr<Store> makeFileStore(std::filesystem::path path) { return std::make_shared<FileStore>(std::move(path)); }

std::filesystem::path defaultFileStorePath() { return files::applicationSupportDirectory() / "keychain.json"; }

}  // namespace platform::keychain
